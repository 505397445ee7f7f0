// Export and bulk figures at 100,000 devices: building the inventory CSV with every column and no
// lookups (and at 10,000, to see that it grows linearly), and parsing 100,000 pasted serial numbers and
// matching them against 100,000 devices.
#include "operations/InventoryExport.h"
#include "operations/SerialNumbers.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {
constexpr int kDevices = 100'000;
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC);

// The number is i times 7919 modulo the device count. 7919 shares no factor with 100,000, so all
// 100,000 serials differ, yet list neighbours get numbers far apart: i = 1 gives C02X007919Q7HJ,
// and i = 13 gives 102,947 - 100,000, so C02X002947Q7HJ. The largest product, 99,999 * 7919, still
// fits an int.
QString serialOf(int i) {
    return QStringLiteral("C02X%1Q7HJ").arg((i * 7919) % kDevices, 6, 10, QLatin1Char('0'));
}

// Built once, on the first call. Each field follows from i alone, so every run works on the same
// data.
const QList<MSPDevice>& devices() {
    static const QList<MSPDevice> list = [] {
        const QString models[] = {QStringLiteral("iPad Pro 12.9-inch, 6th gen"), QStringLiteral("iPhone 15"),
                                  QStringLiteral("MacBook Air (13-inch, M3)"), QStringLiteral("Apple TV 4K")};
        QList<MSPDevice> out;
        out.reserve(kDevices);
        for (int i = 0; i < kDevices; ++i) {
            MSPDevice d;
            d.apiID = QStringLiteral("DEV%1").arg(i);
            d.serialNumber = serialOf(i);
            d.model = models[i % 4];
            d.storage = QStringLiteral("%1GB").arg(64 << (i % 4));
            d.color = i % 3 ? QStringLiteral("SPACE GRAY") : QStringLiteral("SILVER");
            d.mdmStatus = i % 10 == 0 ? QStringLiteral("UNASSIGNED") : QStringLiteral("ASSIGNED");
            // Every tenth device stays without a server. Its i % 20 is 0 or 10, so S0 and S10
            // never occur and the assigned devices share 18 servers.
            if (i % 10 != 0) {
                d.assignedServerId = QStringLiteral("S%1").arg(i % 20);
                d.liveDMS = QStringLiteral("MDM Server %1").arg(i % 20);
            }
            d.orderNumber = QStringLiteral("ORD-%1").arg(i % 500);
            d.source = i % 2 ? QStringLiteral("RESELLER") : QStringLiteral("APPLE");
            d.partNumber = QStringLiteral("MUWD3LL/A");
            d.productType = QStringLiteral("iPad14,%1").arg(i % 9);
            d.imei = QStringLiteral("35%1").arg(i, 13, 10, QLatin1Char('0'));
            d.eid = QStringLiteral("890490320000010000001%1").arg(i, 11, 10, QLatin1Char('0'));
            // Six hex digits are enough for any i here (99,999 is 01869f), so an address has
            // twelve digits. The prefixes differ in their last digit, which keeps one device's
            // addresses apart.
            d.wifiMac = QStringLiteral("a4c3f0%1").arg(i, 6, 16, QLatin1Char('0'));
            d.bluetoothMac = QStringLiteral("a4c3f1%1").arg(i, 6, 16, QLatin1Char('0'));
            d.ethernetMac = i % 4 ? QString() : QStringLiteral("a4c3f2%1").arg(i, 6, 16, QLatin1Char('0'));
            d.addedDate = kNow.addSecs(-qint64(i) * 613);
            // Steps back 977 seconds per device against 613 for the added date, plus 30 days, so
            // an order always predates the adding of its device.
            d.orderDate = kNow.addSecs(-qint64(i) * 977 - 86400 * 30);
            out.append(d);
        }
        return out;
    }();
    return list;
}

void BM_BuildInventoryCsv(benchmark::State& state) {
    // Cut before the loop, so the copy is not timed.
    const QList<MSPDevice> list = devices().mid(0, state.range(0));
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    qsizetype size = 0;
    for (auto _ : state) {
        const QString text = buildInventoryCsv(list, ExportConfig{}, locale);
        size = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    // A QString counts UTF-16 units of two bytes each: 5,000,000 units show as 10.
    state.counters["MB_utf16"] = double(size) * 2 / 1e6;
}

// Pastes the serials in reverse list order, so the two sides of the match do not run in step.
void BM_ParseAndMatchSerials(benchmark::State& state) {
    QStringList lines;
    for (int i = 0; i < kDevices; ++i)
        lines << serialOf(kDevices - 1 - i);
    const QString pasted = lines.join(QStringLiteral("\r\n"));
    qsizetype matched = 0;
    for (auto _ : state) {
        const QStringList serials = parseSerialNumbers(pasted);
        matched = matchDevicesBySerial(devices(), serials).size();
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = double(matched);
}

void BM_ParseSerialsOnly(benchmark::State& state) {
    QStringList lines;
    for (int i = 0; i < kDevices; ++i)
        lines << serialOf(i);
    const QString pasted = lines.join(QLatin1Char('\n'));
    for (auto _ : state)
        benchmark::DoNotOptimize(parseSerialNumbers(pasted).size());
}
// Starts from a ready list of serials, so the matching cost shows without the parsing.
void BM_MatchSerialsOnly(benchmark::State& state) {
    QStringList serials;
    for (int i = 0; i < kDevices; ++i)
        serials << serialOf(kDevices - 1 - i);
    for (auto _ : state)
        benchmark::DoNotOptimize(matchDevicesBySerial(devices(), serials).size());
}
} // namespace

BENCHMARK(BM_BuildInventoryCsv)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ParseAndMatchSerials)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ParseSerialsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MatchSerialsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Fills the list before any timing. Two benchmarks call devices() inside their timed loop, and
    // the first of them to run would otherwise also pay for building 100,000 devices.
    devices();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
