// Peak memory of the whole process with 100,000 devices loaded the way the application loads them: a real
// DashboardWidget (its DashboardView, table model and proxy) syncs an organization from the fake API peer
// over loopback HTTP, writes the cache and index rows to a store file, and shows the table.
//
// The fake peer runs in a child process forked before anything else starts, so the figure holds only
// what the application side allocates (Qt, network replies, parsed devices, store, model, widgets).
#include "ForkedDevicePeer.h"
#include "common/Clock.h"
#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestKeys.h"
#include "ui/dashboard/DashboardWidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {
constexpr int kDevices = 100'000;
constexpr int kServers = 20;
const char* const kClientID = "BUSINESSAPI.bench-client";

TestKeyPair g_key;
int g_port = 0;

long statusFieldKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

void BM_PeakMemoryAfterSync(benchmark::State& state) {
    QTemporaryDir dir;
    auto store = Store::openFile(QDir(dir.path()).filePath(QStringLiteral("bench.store")));
    Settings settings(QDir(dir.path()).filePath(QStringLiteral("settings.ini")));
    MemorySecretStore secrets;
    AppContext context;
    context.store = store.get();
    context.settings = &settings;
    context.secrets = &secrets;
    // The page pacing of the device list waits a second per page; waiting in virtual time allocates the
    // same and keeps the run short.
    ManualClock clock(QDateTime::currentDateTimeUtc());
    VirtualSleeper sleeper(clock);
    context.clock = &clock;
    context.sleeper = &sleeper;
    context.endpoints = ForkedDevicePeer::endpointsAt(g_port);
    const Item item = ForkedDevicePeer::addOrganization(*store, secrets, g_key, kClientID);

    DashboardWidget widget(context);
    widget.resize(1280, 800);
    widget.show();
    QApplication::processEvents();
    const double rssBeforeMB = double(statusFieldKb("VmRSS")) / 1024.0;

    double syncSeconds = 0;
    qsizetype loaded = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        widget.setOrganization(item);
        DashboardView* view = widget.view();
        while (timer.elapsed() < 600'000 && (view->isLoading() || view->deviceList().devices().size() < kDevices) &&
               !view->errorMessage())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (view->errorMessage()) {
            static std::string why;
            why = view->errorMessage()->toStdString();
            state.SkipWithError(why.c_str());
            return;
        }
        syncSeconds = timer.elapsed() / 1000.0;
        // Let the store's change signal, layout and one paint of the table run as in the application.
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
        widget.repaint();
        loaded = view->deviceList().devices().size();
    }
    if (loaded != kDevices)
        state.SkipWithError("the devices did not load");
    state.counters["devices"] = double(loaded);
    state.counters["sync_s"] = syncSeconds;
    state.counters["rss_before_sync_MB"] = rssBeforeMB;
    state.counters["rss_loaded_MB"] = double(statusFieldKb("VmRSS")) / 1024.0;
    state.counters["peak_rss_MB"] = peakRssMB();
    const struct mallinfo2 heap = mallinfo2();
    state.counters["heap_in_use_MB"] = double(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
    state.counters["vm_hwm_MB"] = double(statusFieldKb("VmHWM")) / 1024.0;
}
} // namespace

BENCHMARK(BM_PeakMemoryAfterSync)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    // The key and the peer exist before Qt starts, so the child never inherits a running application.
    g_key = generateP256Key();
    ForkedDevicePeer peer;
    if (!peer.start(g_key, kClientID, kDevices, kServers))
        return 1;
    g_port = peer.port;

    qputenv("QT_QPA_PLATFORM", "offscreen");
    {
        QApplication app(argc, argv);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    peer.stop();
    return 0;
}
