// Decoding cost of device pages and the client's own overhead in a paged sync against the fake peer.
#include "api/ApiRecords.h"
#include "api/MSPService.h"
#include "api/SyncCoordinator.h"
#include "store/Clock.h"
#include "support/FakeApiServer.h"
#include "support/TestKeys.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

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

void BM_DecodeDevicePage(benchmark::State& state) {
    const int count = int(state.range(0));
    const QByteArray page = makePage(count);
    for (auto _ : state) {
        const MSPDeviceResponse response = decodeDeviceResponse(page);
        QList<MSPDevice> devices;
        devices.reserve(response.data.size());
        for (const auto& resource : response.data)
            if (auto d = makeDevice(resource))
                devices.append(std::move(*d));
        benchmark::DoNotOptimize(devices);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * page.size());
}
BENCHMARK(BM_DecodeDevicePage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// 100,000 devices in pages of 1,000 with the one-second pacing off: the CPU time column is the main
// thread only (our client: token, requests, decoding); the peer runs on its own threads.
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
    for (auto _ : state) {
        MSPService service(credentials, server.endpoints());
        service.setCoordinator(&coordinator);
        service.setPagePacing(false);
        loaded = QCoro::waitFor(service.fetchAllDevices()).size();
    }
    server.stop();
    if (loaded != kDevices)
        state.SkipWithError("sync did not load every device");
    state.SetItemsProcessed(state.iterations() * kDevices);
    state.counters["pages"] = kDevices / kPageSize;
}
BENCHMARK(BM_Sync100k)->Unit(benchmark::kMillisecond)->Iterations(2);
} // namespace

int main(int argc, char** argv) {
    qputenv("QT_LOGGING_RULES", "org.pelloran.Pelloran.*=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
namespace {
// The share of decoding that is Qt's JSON parser alone.
void BM_ParseOnly(benchmark::State& state) {
    const QByteArray page = makePage(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(page));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
}
