// Auto-refresh costs: one organization refresh of 100,000 devices against the fake API peer (page pacing
// off), and one scheduler tick's due test and guardrail limits over 1,000 scheduled organizations.
//
// The peer runs in a child process forked before anything else starts, so the process's CPU time and peak
// memory hold only the application side: reading the pages, decoding, and the index and cache rewrite.
#include "ForkedDevicePeer.h"
#include "api/MSPService.h"
#include "common/Clock.h"
#include "refresh/AutoRefreshScheduler.h"
#include "refresh/OrganizationRefresh.h"
#include "refresh/RefreshNotifier.h"
#include "refresh/RefreshRun.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {
constexpr int kDevices = 100'000;
constexpr int kServers = 20;
const char* const kClientID = "BUSINESSAPI.bench-client";

TestKeyPair g_key;
int g_port = 0;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The whole refresh twice (rows created, then rows rewritten), and the index and cache rewrite of the
// second on its own. Own time = the process's CPU time during the refresh (the peer is another process).
void BM_OrganizationRefresh100k(benchmark::State& state) {
    QTemporaryDir dir;
    auto store = Store::openFile(QDir(dir.path()).filePath(QStringLiteral("bench.store")));
    Settings settings(QDir(dir.path()).filePath(QStringLiteral("settings.ini")));
    MemorySecretStore secrets;
    AppContext context;
    context.store = store.get();
    context.settings = &settings;
    context.secrets = &secrets;
    context.clock = &Clock::system();
    context.sleeper = &Sleeper::real();
    context.endpoints = ForkedDevicePeer::endpointsAt(g_port);
    const Item item = ForkedDevicePeer::addOrganization(*store, secrets, g_key, kClientID);
    OrganizationRefreshOptions options;
    options.pagePacing = false;

    for (auto _ : state) {
        QElapsedTimer wall;
        double cpu = cpuSeconds();
        wall.start();
        if (!runTask(refreshOrganization(context, item, options))) {
            state.SkipWithError("the first refresh failed");
            return;
        }
        state.counters["first_wall_s"] = wall.elapsed() / 1000.0;
        state.counters["first_own_cpu_s"] = cpuSeconds() - cpu;

        cpu = cpuSeconds();
        wall.restart();
        if (!runTask(refreshOrganization(context, item, options))) {
            state.SkipWithError("the second refresh failed");
            return;
        }
        state.counters["again_wall_s"] = wall.elapsed() / 1000.0;
        state.counters["again_own_cpu_s"] = cpuSeconds() - cpu;
    }
    state.counters["index_rows"] = double(store->indexDeviceAPIIDs(item.id).value_or(QStringList()).size());
    state.counters["cache_rows"] =
        double(store->dmsCacheEntries(item.id).value_or(QList<DeviceDMSCacheEntry>()).size());

    // The rewrite alone, over rows that exist (the steady state), with the lists as the API gave them.
    MSPService service(*runTask(OrganizationCredentialStore(secrets, *store).credentials(item)), context.endpoints);
    service.setPagePacing(false);
    const QList<MSPDevice> devices = runTask(service.fetchAllDevices());
    const QList<MDMServer> servers = runTask(service.fetchMDMServers());
    // Three times, the best kept: other work on the machine only ever adds to a run.
    double best = 1e9;
    double bestCpu = 1e9;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer rewrite;
        const double cpu = cpuSeconds();
        rewrite.start();
        const std::optional<QString> error =
            indexOrganizationDevices(*store, item, devices, servers, QDateTime::currentDateTimeUtc());
        best = std::min(best, rewrite.elapsed() / 1000.0);
        bestCpu = std::min(bestCpu, cpuSeconds() - cpu);
        if (error)
            state.SkipWithError("the rewrite failed");
    }
    state.counters["rewrite_s"] = best;
    state.counters["rewrite_cpu_s"] = bestCpu;
    state.counters["peak_rss_MB"] = peakRssMB();
}

// One tick's due test and guardrails over 1,000 scheduled organizations, all due (every tick then also
// writes its deferral event), with cadence overrides and profiles stored for a third of them.
void BM_SchedulerTick1000(benchmark::State& state) {
    QTemporaryDir dir;
    auto store = Store::openInMemory();
    Settings settings(QDir(dir.path()).filePath(QStringLiteral("settings.ini")));
    ManualClock clock;
    VirtualSleeper sleeper(clock);
    AppContext context;
    context.store = store.get();
    context.settings = &settings;
    context.clock = &clock;
    context.sleeper = &sleeper;
    QList<Item> items;
    for (int i = 0; i < 1000; ++i) {
        Item it;
        it.id = QUuid::createUuid();
        it.name = QStringLiteral("Organization %1").arg(i);
        it.type = i % 2 ? OrgType::School : OrgType::Business;
        it.addedDate = clock.now();
        store->insertItem(it);
        items << it;
    }
    AutoRefreshSettings ar(settings);
    ar.setCadence(AutoRefreshCadence::Every15m);
    const QList<QUuid> ids = AutoRefreshSettings::idsOf(items);
    QHash<QUuid, OrganizationCadenceOverride> overrides;
    QHash<QUuid, TenantGuardrailProfile> profiles;
    for (int i = 0; i < 1000; i += 3) {
        overrides.insert(items[i].id, OrganizationCadenceOverride::Every5m);
        profiles.insert(items[i].id, TenantGuardrailProfile::Aggressive);
    }
    ar.saveCadenceOverrides(overrides, ids);
    ar.saveGuardrailProfiles(profiles, ids);

    AutoRefreshWindowState windowState;
    AutoRefreshScheduler scheduler(
        context, &windowState, [&items] { return items; }, nullptr, nullptr);
    const QDateTime now = clock.now();
    qsizetype admitted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const Item& it : items)
            windowState.nextRunByOrgID.insert(it.id, now.addSecs(-60));
        state.ResumeTiming();
        const QList<Item> due = scheduler.dueAutoRefreshOrganizations(now);
        admitted = scheduler.applyTenantGuardrails(due).size();
        benchmark::DoNotOptimize(admitted);
    }
    state.counters["admitted"] = double(admitted);
}
} // namespace

BENCHMARK(BM_OrganizationRefresh100k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SchedulerTick1000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g_key = generateP256Key();
    ForkedDevicePeer peer;
    if (!peer.start(g_key, kClientID, kDevices, kServers))
        return 1;
    g_port = peer.port;

    {
        QCoreApplication app(argc, argv);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    peer.stop();
    return 0;
}
