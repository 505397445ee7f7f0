// Device operations at 100,000 devices: the local update of an assignment of 10,000 selected devices (the
// device list, "mapping" cache rows and index rows, read and written as the operation does) and the
// refetch's fold-in of 1,000 answers (finding each device, folding the answer in, the cache and index
// write at the end).
#include "BenchMain.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DeviceIndex.h"
#include "operations/DeviceListUpdate.h"
#include "operations/RefetchAfterAssignment.h"
#include "store/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {
constexpr int kDevices = 100'000;
constexpr int kSelected = 10'000;
constexpr int kAnswers = 1'000;
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC);

struct Data {
    Item org;
    QList<MSPDevice> devices;
    QList<MDMServer> servers;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Store> store;
};

// An organization after a sync: its devices, a cache row for every device of a listed server and an index
// row for every device, in a store file.
Data& data() {
    static Data d = [] {
        Data x;
        x.org.id = QUuid::createUuid();
        x.org.name = QStringLiteral("Bench Org");
        for (int s = 0; s < 20; ++s)
            x.servers.append({QStringLiteral("S%1").arg(s), QStringLiteral("MDM %1").arg(s)});
        x.devices.reserve(kDevices);
        for (int i = 0; i < kDevices; ++i) {
            MSPDevice d;
            d.apiID = QStringLiteral("DEV%1").arg(i);
            d.serialNumber = QStringLiteral("C02X%1Q").arg((i * 7919) % kDevices, 6, 10, QLatin1Char('0'));
            d.model = QStringLiteral("Model %1").arg(i % 37);
            d.storage = QStringLiteral("%1GB").arg(64 << (i % 4));
            d.mdmStatus = i % 10 == 0 ? QStringLiteral("UNASSIGNED") : QStringLiteral("ASSIGNED");
            if (i % 10 != 0)
                d.assignedServerId = QStringLiteral("S%1").arg(i % 20);
            d.orderNumber = QStringLiteral("ORD-%1").arg(i % 500);
            d.imei = QStringLiteral("35%1").arg(i, 13, 10, QLatin1Char('0'));
            d.addedDate = kNow.addSecs(-i * 60);
            x.devices.append(d);
        }
        x.dir = std::make_unique<QTemporaryDir>();
        x.store = Store::openFile(QDir(x.dir->path()).filePath(QStringLiteral("bench.store")));
        x.store->insertItem(x.org);
        CacheReconcilePlan plan = reconcileDMSCacheAfterSync(*x.store, x.org.id, x.devices, x.servers, kNow);
        x.devices = std::move(plan.devices);
        updateGlobalDeviceIndex(*x.store, x.org, x.devices, x.servers, true, kNow);
        return x;
    }();
    return d;
}

// 10,000 devices spread over the list, in list order, assigned to another server each round.
void BM_AssignmentLocalUpdate(benchmark::State& state) {
    Data& d = data();
    QList<MSPDevice> selected;
    PositionHints positions;
    for (int i = 0; i < kDevices; i += kDevices / kSelected) {
        selected.append(d.devices.at(i));
        positions.append(i);
    }
    const QSet<QString> stale;
    QList<MSPDevice> list = d.devices;
    list.detach();
    int round = 0;
    for (auto _ : state) {
        const MDMServer& server = d.servers.at(++round % d.servers.size());
        const QDateTime now = kNow.addSecs(round);
        // A named server: the rows are written by key without being read first.
        const DMSCache cache;
        const LocalDeviceUpdate update = planAssignmentUpdate(list, selected, server, cache, d.org.id, now, positions);
        writeDeviceChanges(*d.store, d.org, d.servers, update.cache, update.changed, now);
        benchmark::DoNotOptimize(applyChangedDevices(list, update.changed));
        benchmark::DoNotOptimize(restaleChangedDevices(stale, update.changed, rowAfter(cache, update.cache), now));
    }
    state.counters["changed"] = kSelected;
}

// 1,000 answers folded in one by one as they arrive, then the one write of their rows.
void BM_RefetchFoldIn(benchmark::State& state) {
    Data& d = data();
    QList<MSPDevice> list = d.devices;
    list.detach();
    QList<std::pair<QString, MSPDeviceAttributes>> answers;
    for (int i = 0; i < kAnswers; ++i) {
        MSPDeviceAttributes a;
        a.status = QStringLiteral("ASSIGNED");
        a.mdmServerId = QStringLiteral("S%1").arg(i % 20);
        a.deviceCapacity = QStringLiteral(" 256GB ");
        answers.append({d.devices.at(i * (kDevices / kAnswers) + 1).apiID, a});
    }
    QStringList ids;
    for (const auto& answer : answers)
        ids.append(answer.first);
    int round = 0;
    for (auto _ : state) {
        const QDateTime now = kNow.addSecs(++round);
        RefetchFold fold(d.org.id, loadCacheRows(*d.store, d.org.id, ids).value_or(DMSCache()));
        // The refetch knows where its devices stood when it started.
        DeviceLocator locator;
        for (int i = 0; i < kAnswers; ++i)
            locator.remember(answers.at(i).first, i * (kDevices / kAnswers) + 1);
        for (const auto& [id, attributes] : answers) {
            const MSPDevice* listed = locator.find(list, id);
            if (!listed)
                continue;
            if (std::optional<MSPDevice> copy = fold.applyRefreshedDevice(*listed, attributes, d.servers, now))
                list[listed - list.constData()] = std::move(*copy);
        }
        writeDeviceChanges(*d.store, d.org, d.servers, fold.cacheChanges(), fold.refreshed(), now);
        benchmark::DoNotOptimize(restaleChangedDevices({}, fold.refreshed(), rowIn(fold.cache()), now));
    }
    state.counters["answers"] = kAnswers;
}

// The same answers handed to the dashboard's list one by one by serial number, as DeviceListModel's simple
// replaceDevices does (a scan per answer; a row-level version with its own index replaces it).
void BM_RefetchListUpdateBySerial(benchmark::State& state) {
    Data& d = data();
    QList<MSPDevice> list = d.devices;
    list.detach();
    QList<MSPDevice> copies;
    for (int i = 0; i < kAnswers; ++i)
        copies.append(d.devices.at(i * (kDevices / kAnswers) + 1));
    for (auto _ : state)
        for (const MSPDevice& c : copies)
            benchmark::DoNotOptimize(applyChangedDevices(list, {c}));
    state.counters["answers"] = kAnswers;
}
} // namespace

BENCHMARK(BM_AssignmentLocalUpdate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RefetchFoldIn)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RefetchListUpdateBySerial)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    return runBenchmarks<QCoreApplication>(argc, argv);
}
