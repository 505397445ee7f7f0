// Our own time per device page: decoding a page into devices, and the main thread's CPU per page in a
// paged sync against the fake peer (the peer's work runs on its own threads and is left out). The target
// is under 10 ms per 1,000-device page, 1% of the one-second pause between pages.
#include "BenchMain.h"
#include "api/ApiRecords.h"
#include "api/MSPService.h"
#include "api/SyncCoordinator.h"
#include "common/Clock.h"
#include "support/FakeApiServer.h"
#include "support/TestKeys.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {
std::vector<std::string> makeDevices(int count) {
    std::vector<std::string> out;
    out.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        out.push_back(FakeApiServer::deviceResource("DEV" + std::to_string(i), "SER" + std::to_string(i),
                                                    "SRV" + std::to_string(i % 7)));
    return out;
}

QByteArray makePage(int count) {
    std::string body = R"({"data":[)";
    const auto devices = makeDevices(count);
    for (size_t i = 0; i < devices.size(); ++i)
        body += (i ? "," : "") + devices[i];
    body += R"(],"links":{"next":"https://api-business.apple.com/v1/orgDevices?cursor=abc"}})";
    return QByteArray::fromStdString(body);
}

double clockSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The page's bytes to the list of devices, as a sync does it; Time is our own time per page.
template <MSPDeviceResponse (*decode)(const QByteArray&)> void decodePage(benchmark::State& state) {
    const int count = int(state.range(0));
    const QByteArray page = makePage(count);
    for (auto _ : state) {
        MSPDeviceResponse response = decode(page);
        QList<MSPDevice> devices;
        devices.reserve(response.data.size());
        for (auto& resource : response.data)
            if (auto d = makeDevice(std::move(resource)))
                devices.append(std::move(*d));
        benchmark::DoNotOptimize(devices);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * page.size());
}

void BM_DecodeDevicePage(benchmark::State& state) {
    decodePage<&decodeDeviceResponse>(state);
}
BENCHMARK(BM_DecodeDevicePage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The general decoder over Qt's JSON document, which the page reader hands unusual pages to.
void BM_DecodeDevicePageGeneral(benchmark::State& state) {
    decodePage<&decodeDeviceResponseGeneral>(state);
}
BENCHMARK(BM_DecodeDevicePageGeneral)->Arg(1000)->Unit(benchmark::kMillisecond);

// Qt's JSON parser alone on a 1,000-device page, the floor of the general decoder.
void BM_ParseOnly(benchmark::State& state) {
    const QByteArray page = makePage(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(page));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// 100,000 devices in pages of 1,000 with the one-second pacing off. main_cpu_ms_per_page is our own time:
// the main thread's CPU (token, requests, Qt's reply handling there, decoding, the device list). The peer
// runs on its own threads, as does Qt's HTTP thread; process_cpu_ms_per_page includes both and is an
// upper bound, wall_ms_per_page includes waiting for the peer.
void BM_Sync100k(benchmark::State& state) {
    constexpr int kDevices = 100'000;
    constexpr int kPageSize = 1'000;
    const TestKeyPair key = generateP256Key();
    FakeApiServer server;
    server.start();
    server.addClient({"client", "team", "key", key.publicPem.toStdString()});
    server.setDevices(makeDevices(kDevices), kPageSize);
    OrganizationCredentials credentials{QUuid::createUuid(), "client", "team", "key", key.pkcs8Pem, OrgType::Business};
    SyncCoordinator coordinator(Clock::system(), Sleeper::real());
    qsizetype loaded = 0;
    double mainCpu = 0, processCpu = 0, wall = 0;
    for (auto _ : state) {
        const double mainStart = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double processStart = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wallStart = clockSeconds(CLOCK_MONOTONIC);
        MSPService service(credentials, server.endpoints());
        service.setCoordinator(&coordinator);
        service.setPagePacing(false);
        loaded = QCoro::waitFor(service.fetchAllDevices()).size();
        mainCpu += clockSeconds(CLOCK_THREAD_CPUTIME_ID) - mainStart;
        processCpu += clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
        wall += clockSeconds(CLOCK_MONOTONIC) - wallStart;
    }
    server.stop();
    if (loaded != kDevices)
        state.SkipWithError("sync did not load every device");
    constexpr int kPages = kDevices / kPageSize;
    const double pages = double(state.iterations()) * kPages;
    state.SetItemsProcessed(state.iterations() * kDevices);
    state.counters["pages"] = kPages;
    state.counters["main_cpu_ms_per_page"] = mainCpu * 1e3 / pages;
    state.counters["process_cpu_ms_per_page"] = processCpu * 1e3 / pages;
    state.counters["wall_ms_per_page"] = wall * 1e3 / pages;
}
BENCHMARK(BM_Sync100k)->Unit(benchmark::kMillisecond)->Iterations(2);
} // namespace

int main(int argc, char** argv) {
    qputenv("QT_LOGGING_RULES", "org.pelloran.Pelloran.*=false");
    return runBenchmarks<QCoreApplication>(argc, argv);
}
