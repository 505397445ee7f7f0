// Store throughput: the device-index rewrite of a large organization and one audit write against a
// full audit trail.
#include "common/Clock.h"
#include "store/AuditTrail.h"
#include "store/Settings.h"
#include "store/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// One fixed UTC instant for every time stamp, so each run writes the same times whatever the
// machine's clock or time zone.
QDateTime base() {
    return QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC);
}

// A store file in its own temporary directory, holding one organization. Members are built in
// order and destroyed in reverse, so `dir` must stay above `store`: the directory is there before
// the file is opened, and the store is gone before the directory is removed.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<Store> store = Store::openFile(QDir(dir.path()).filePath("default.store"));
    Item org;
    Fixture() {
        org.id = QUuid::createUuid();
        org.name = "Bench Org";
        org.addedDate = base();
        store->insertItem(org);
    }
    // The texts depend on `i` alone: row 7 is "DEV7", "SER7", "357", "ORD7" on every call. Two
    // calls with different `when` therefore describe the same devices at different times, which
    // the warm benchmark relies on.
    GlobalDeviceIndexEntry row(int i, const QDateTime& when) const {
        const QString n = QString::number(i);
        return {0,        org.id,    org.name,   "Business", "DEV" + n, "SER" + n, "iPad Pro",
                "35" + n, "ORD" + n, "ASSIGNED", "Main MDM", when,      when};
    }
    QList<GlobalDeviceIndexEntry> rows(int count, const QDateTime& when) const {
        QList<GlobalDeviceIndexEntry> out;
        out.reserve(count);
        for (int i = 0; i < count; ++i)
            out.append(row(i, when));
        return out;
    }
    void upsertAll(const QList<GlobalDeviceIndexEntry>& rows) { store->upsertIndexEntries(rows); }
};

// Each iteration gets a new Fixture, so no row of an earlier round is in the store. Opening it and
// building the rows happen while the timer is paused.
void BM_IndexUpsert100kCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        const auto rows = f.rows(100'000, base());
        state.ResumeTiming();
        f.upsertAll(rows);
    }
    // The library multiplies this by the iterations and divides by the elapsed time: 3 iterations
    // count as 300,000 rows.
    state.counters["rows/s"] = benchmark::Counter(100'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndexUpsert100kCold)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same devices are already stored before the loop starts. The first iteration brings times 60
// seconds later, and the following ones write identical rows again.
void BM_IndexUpsert100kWarm(benchmark::State& state) {
    Fixture f;
    f.upsertAll(f.rows(100'000, base()));
    const auto rows = f.rows(100'000, base().addSecs(60));
    for (auto _ : state)
        f.upsertAll(rows);
    state.counters["rows/s"] = benchmark::Counter(100'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndexUpsert100kWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AuditWriteAt50k(benchmark::State& state) {
    Fixture f;
    QTemporaryDir settingsDir;
    Settings settings(QDir(settingsDir.path()).filePath("s.conf"));
    settings.setValue(kAuditRetentionMaxEntriesKey, 50'000);
    ManualClock clock(base());
    f.store->transact("fill", [&] {
        for (int i = 0; i < 50'000; ++i) {
            // Event 0 lies 50,000 seconds before base() and event 49,999 one second before it, so
            // the trail is filled oldest first, up to the retention limit set above.
            SyncAuditEvent e =
                makeAuditEvent(f.org.id, f.org.name, "dashboardSyncStarted", "info", "Dashboard sync started.");
            e.occurredAt = base().addSecs(-50'000 + i);
            f.store->insertAuditEvent(e);
        }
        return true;
    });
    for (auto _ : state) {
        // The clock starts at base(), after the last filled event, and moves on before each write,
        // so no two writes are given the same time.
        clock.advance(std::chrono::seconds(1));
        writeAuditEvent(
            *f.store, settings, clock,
            makeAuditEvent(f.org.id, f.org.name, "dashboardSyncCompleted", "info", "Dashboard sync completed."));
    }
}
BENCHMARK(BM_AuditWriteAt50k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
