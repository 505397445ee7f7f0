// Dashboard figures at 100,000 devices: cache reconcile (cold, warm), index rewrite with pruning, loading
// the table model, sorting by Serial, one search keystroke, and the filter option lists; then the GUI
// thread's share of the shown dashboard at 100,000 devices and 40 servers: one device changed, and the end
// of a sync outside the store writes. Peak memory of a process holding 100,000 devices is measured apart,
// in bench_dashboard_memory.
#include "BenchMain.h"
#include "common/AppContext.h"
#include "common/Clock.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DashboardSync.h"
#include "dashboard/DashboardView.h"
#include "dashboard/DeviceIndex.h"
#include "dashboard/DeviceListModel.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/dashboard/DeviceFilterProxy.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <limits>
#include <memory>

namespace {
constexpr int kDevices = 100'000;
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC);

struct Data {
    Item org;
    QList<MSPDevice> devices;
    QList<MDMServer> servers;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Store> store;
};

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
            d.color = QStringLiteral("Color %1").arg(i % 5);
            d.mdmStatus = i % 10 == 0 ? QStringLiteral("UNASSIGNED") : QStringLiteral("ASSIGNED");
            if (i % 10 != 0 && i % 7 != 0)
                d.assignedServerId = QStringLiteral("S%1").arg(i % 20);
            d.orderNumber = QStringLiteral("ORD-%1").arg(i % 500);
            d.source = i % 2 ? QStringLiteral("RESELLER") : QStringLiteral("APPLE");
            d.imei = QStringLiteral("35%1").arg(i, 13, 10, QLatin1Char('0'));
            d.addedDate = kNow.addSecs(-i * 60);
            x.devices.append(d);
        }
        x.dir = std::make_unique<QTemporaryDir>();
        x.store = Store::openFile(QDir(x.dir->path()).filePath(QStringLiteral("bench.store")));
        x.store->insertItem(x.org);
        return x;
    }();
    return d;
}

void clearCache(Data& d) {
    d.store->transact(QStringLiteral("benchClear"), [&] {
        for (const DeviceDMSCacheEntry& e : d.store->dmsCacheEntries(d.org.id).value_or(QList<DeviceDMSCacheEntry>()))
            d.store->deleteDmsCacheEntry(d.org.id, e.deviceAPIID);
        return true;
    });
}

// The dashboard hands the reconcile the only reference to its list (it sets the names in place), so the
// benchmark does the same with a list of its own.
QList<MSPDevice> ownCopy(const QList<MSPDevice>& devices) {
    QList<MSPDevice> list = devices;
    list.detach();
    return list;
}

void BM_CacheReconcileCold(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        state.PauseTiming();
        clearCache(d);
        QList<MSPDevice> list = ownCopy(d.devices);
        state.ResumeTiming();
        benchmark::DoNotOptimize(reconcileDMSCacheAfterSync(*d.store, d.org.id, std::move(list), d.servers, kNow));
    }
}

void BM_CacheReconcileWarm(benchmark::State& state) {
    Data& d = data();
    reconcileDMSCacheAfterSync(*d.store, d.org.id, d.devices, d.servers, kNow);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<MSPDevice> list = ownCopy(d.devices);
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            reconcileDMSCacheAfterSync(*d.store, d.org.id, std::move(list), d.servers, kNow.addSecs(++round)));
    }
}

void BM_IndexRewriteWithPruning(benchmark::State& state) {
    Data& d = data();
    // Every round drops a different 1% of the devices, so pruning deletes rows and the next round re-adds them.
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<MSPDevice> list;
        list.reserve(d.devices.size());
        for (int i = 0; i < d.devices.size(); ++i)
            if ((i + round) % 100 != 0)
                list.append(d.devices[i]);
        ++round;
        state.ResumeTiming();
        updateGlobalDeviceIndex(*d.store, d.org, list, d.servers, true, kNow.addSecs(round));
    }
}

void BM_LoadTableModel(benchmark::State& state) {
    Data& d = data();
    ManualClock clock{kNow};
    DeviceListModel model(&clock);
    DeviceFilterProxy proxy;
    proxy.setDeviceList(&model);
    proxy.applySortOrder(defaultSortOrder());
    for (auto _ : state) {
        model.setDevices(d.devices);
        benchmark::DoNotOptimize(proxy.rowCount());
    }
}

void BM_SortBySerial(benchmark::State& state) {
    Data& d = data();
    ManualClock clock{kNow};
    DeviceListModel model(&clock);
    model.setDevices(d.devices);
    DeviceFilterProxy proxy;
    proxy.setDeviceList(&model);
    bool ascending = true;
    for (auto _ : state) {
        proxy.applySortOrder({{DeviceColumn::Serial, ascending}});
        ascending = !ascending;
        benchmark::DoNotOptimize(proxy.index(0, 0));
    }
}

void BM_SearchKeystroke(benchmark::State& state) {
    Data& d = data();
    ManualClock clock{kNow};
    DeviceListModel model(&clock);
    model.setDevices(d.devices);
    DeviceFilterProxy proxy;
    proxy.setDeviceList(&model);
    proxy.applySortOrder(defaultSortOrder());
    const QStringList texts = {QStringLiteral("c02x1"), QStringLiteral("c02x12")};
    int i = 0;
    for (auto _ : state) {
        proxy.setCriteria(texts[i++ % 2], {}, d.servers);
        benchmark::DoNotOptimize(proxy.rowCount());
    }
}

void BM_FilterOptionLists(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(filterOptions(d.devices, d.servers));
}

} // namespace

// The steps of a sync run that touch the dashboard's state, without the network.
struct DashboardRun {
    static void beginRun(DashboardView& view) { view.sync().beginRun(); }
    static void endRun(DashboardView& view) { view.sync().endRun(); }
    static void listArrived(DashboardView& view, QList<MSPDevice> devices) {
        view.deviceList().setDevices(std::move(devices));
    }
    static void serversArrived(DashboardView& view, QList<MDMServer> servers) {
        view.deviceList().setDmsList(std::move(servers));
    }
    static QList<MSPDevice> takeForRework(DashboardView& view) { return view.deviceList().takeDevicesForRework(); }
    static void finishRework(DashboardView& view, QList<MSPDevice> devices, QSet<QString> stale,
                             DMSStaleTimes staleTimes = {}, QDateTime judgedAt = {}) {
        view.deviceList().finishRework(std::move(devices), std::move(stale), std::move(staleTimes), judgedAt);
    }
    static void writeBack(DashboardView& view, qsizetype position, const MSPDevice& device) {
        view.deviceList().applyWriteBack(position, device, true);
    }
};

namespace {
constexpr int kServers = 40;

QList<MDMServer> fortyServers() {
    QList<MDMServer> servers;
    for (int s = 0; s < kServers; ++s)
        servers.append({QStringLiteral("S%1").arg(s), QStringLiteral("MDM %1").arg(s)});
    return servers;
}

// A shown dashboard window holding the bench list with 40 servers, its last sync completed.
struct ShownDashboard {
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    std::unique_ptr<Store> store = Store::openInMemory();
    std::unique_ptr<Settings> settings =
        std::make_unique<Settings>(QDir(dir->path()).filePath(QStringLiteral("settings.ini")));
    MemorySecretStore secrets;
    ManualClock clock{kNow};
    VirtualSleeper sleeper{clock};
    AppContext context;
    std::unique_ptr<DashboardWidget> widget;
    QList<MDMServer> servers = fortyServers();

    ShownDashboard() {
        context.store = store.get();
        context.settings = settings.get();
        context.secrets = &secrets;
        context.clock = &clock;
        context.sleeper = &sleeper;
        widget = std::make_unique<DashboardWidget>(context);
        widget->resize(1180, 640);
        widget->show();
        DashboardView& view = *widget->view();
        DashboardRun::serversArrived(view, servers);
        // Every fifth device has a stale cached name; the others' names turn stale one second apart, a
        // hundred devices at a time, from the bench's start on.
        QSet<QString> stale;
        DMSStaleTimes times;
        const QList<MSPDevice>& devices = data().devices;
        times.reserve(size_t(devices.size()));
        for (qsizetype i = 0; i < devices.size(); ++i) {
            const bool assigned = devices[i].mdmStatus == QLatin1String("ASSIGNED");
            if (i % 5 == 0 && assigned)
                stale.insert(devices[i].apiID);
            times.push_back(!assigned    ? kNeverStale
                            : i % 5 == 0 ? std::numeric_limits<qint64>::min()
                                         : kNow.toMSecsSinceEpoch() + (i % 1000) * 1000);
        }
        DashboardRun::beginRun(view);
        DashboardRun::finishRework(view, ownCopy(devices), std::move(stale), std::move(times), kNow);
        DashboardRun::endRun(view);
        settle();
    }
    static void settle() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
};

// One device changed, as the inspector's write-back changes it after its store writes (a new live DMS
// name and server, new storage, its stale mark gone), or as a device operation does through replaceDevice:
// the dashboard's update and everything the shown window does about it, painting included.
void BM_OneDeviceChanged(benchmark::State& state) {
    ShownDashboard shown;
    DashboardView& view = *shown.widget->view();
    const bool writeBack = state.range(0) == 1;
    // Sorted by Assigned DMS, each change also moves its row.
    const bool moves = state.range(0) == 2;
    if (moves) {
        view.setSortOrder({{DeviceColumn::AssignedDMS, true}});
        ShownDashboard::settle();
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every fifth device is stale: the write-back rounds clear one mark each.
        const qsizetype position = writeBack ? qsizetype(round * 5) % kDevices : qsizetype(round * 7919) % kDevices;
        MSPDevice device = view.deviceList().devices().at(position);
        device.liveDMS = shown.servers[round % kServers].name;
        device.assignedServerId = shown.servers[(round + 1) % kServers].id;
        device.storage = round % 2 ? QStringLiteral("2TB") : QStringLiteral("1TB");
        ++round;
        state.ResumeTiming();
        if (writeBack)
            DashboardRun::writeBack(view, position, device);
        else
            view.deviceList().replaceDevice(device);
        ShownDashboard::settle();
    }
    state.SetLabel(writeBack ? "inspector write-back" : (moves ? "replaceDevice, row moves" : "replaceDevice"));
}

// One device changed by an operation (an assignment's local update, a refetched device, a name found by a
// lookup): its row replaced, then every device's stale mark judged again from the entries' times, and the
// shown window repainting the rows whose mark flipped. Arg 0: no time passes, no other mark flips. Arg 1:
// a second passes before each operation, so about 80 other devices' names turn stale each time.
void BM_OperationRejudgesEveryStaleMark(benchmark::State& state) {
    ShownDashboard shown;
    DashboardView& view = *shown.widget->view();
    const bool timePasses = state.range(0) == 1;
    int round = 0;
    qsizetype flipped = 0;
    QObject::connect(&view.deviceList(), &DeviceListModel::staleMarksChanged,
                     [&](const QList<qsizetype>& positions) { flipped += positions.size(); });
    for (auto _ : state) {
        state.PauseTiming();
        const qsizetype position = qsizetype(round * 7919 + 1) % kDevices;
        MSPDevice device = view.deviceList().devices().at(position);
        device.mdmStatus = QStringLiteral("ASSIGNED");
        device.assignedServerId = shown.servers[round % kServers].id;
        device.liveDMS = shown.servers[round % kServers].name;
        DeviceDMSCacheEntry row;
        row.deviceAPIID = device.apiID;
        row.assignedServerName = *device.liveDMS;
        row.resolvedAt = shown.clock.now();
        ++round;
        if (timePasses)
            shown.clock.advance(std::chrono::seconds(1));
        state.ResumeTiming();
        view.deviceList().replaceDevices({device});
        view.deviceList().judgeStaleMarks({device}, [&](const QString&) { return &row; });
        ShownDashboard::settle();
    }
    state.counters["flipped_per_op"] = double(flipped) / double(std::max(round, 1));
    state.SetLabel(timePasses ? "a second passes before each" : "no other mark flips");
}

// Most marks flip at once: every cached name outlives its age limit together (a day after Load DMS Names)
// and the next inspector lookup judges them all. The flipped rows lie scattered between unassigned ones, so
// the list announces them as many small changes; the shown window takes them in, its column widths included.
void BM_ManyMarksFlipAtOnce(benchmark::State& state) {
    ShownDashboard shown;
    DashboardView& view = *shown.widget->view();
    qsizetype flipped = 0;
    QObject::connect(&view.deviceList(), &DeviceListModel::staleMarksChanged,
                     [&](const QList<qsizetype>& positions) { flipped += positions.size(); });
    for (auto _ : state) {
        state.PauseTiming();
        shown.clock.advance(std::chrono::hours(1));
        const qsizetype position = 1;
        MSPDevice device = view.deviceList().devices().at(position);
        device.liveDMS = shown.servers[0].name;
        state.ResumeTiming();
        DashboardRun::writeBack(view, position, device);
        ShownDashboard::settle();
    }
    state.counters["flipped"] = double(flipped);
}

// The end of a sync, GUI thread only: the fetched list and the server list arrive, the list is handed out
// for the store upkeep and taken back with its names and stale set, the run ends and the window shows the
// result. The store upkeep itself (reconcile and index writes) is paused; BM_CacheReconcileWarm and
// BM_IndexRewriteWithPruning measure it.
void BM_EndOfSync(benchmark::State& state) {
    ShownDashboard shown;
    DashboardView& view = *shown.widget->view();
    Data& d = data();
    reconcileDMSCacheAfterSync(*d.store, d.org.id, ownCopy(d.devices), shown.servers, kNow);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<MSPDevice> fetched = ownCopy(d.devices);
        state.ResumeTiming();
        DashboardRun::beginRun(view);
        DashboardRun::listArrived(view, std::move(fetched));
        DashboardRun::serversArrived(view, shown.servers);
        QList<MSPDevice> handedOut = DashboardRun::takeForRework(view);
        state.PauseTiming();
        CacheReconcilePlan plan =
            reconcileDMSCacheAfterSync(*d.store, d.org.id, std::move(handedOut), shown.servers, kNow.addSecs(++round));
        state.ResumeTiming();
        DashboardRun::finishRework(view, std::move(plan.devices), std::move(plan.staleDeviceAPIIDs),
                                   std::move(plan.staleTimes), plan.judgedAt);
        DashboardRun::endRun(view);
        ShownDashboard::settle();
    }
}
} // namespace

BENCHMARK(BM_CacheReconcileCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CacheReconcileWarm)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndexRewriteWithPruning)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadTableModel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortBySerial)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FilterOptionLists)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneDeviceChanged)->Unit(benchmark::kMillisecond)->Iterations(50)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_OperationRejudgesEveryStaleMark)->Unit(benchmark::kMillisecond)->Iterations(50)->Arg(0)->Arg(1);
BENCHMARK(BM_ManyMarksFlipAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EndOfSync)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    return runBenchmarks<QApplication>(argc, argv);
}
