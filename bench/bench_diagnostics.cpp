// The diagnostics sheet at 50,000 audit events and 500 organizations' metrics: opening the sheet, one
// keystroke in the event search to the shown page, the JSON payload and the CSV of all events, and one
// encrypted bundle.
#include "BenchMain.h"
#include "api/SyncCoordinator.h"
#include "common/Clock.h"
#include "diagnostics/DiagnosticsSession.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "ui/diagnostics/SyncDiagnosticsSheet.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QDateTime base() {
    return QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC);
}

// A store file with 500 organizations, their metrics and 50,000 events, shared by all benchmarks.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<Store> store = Store::openFile(QDir(dir.path()).filePath("default.store"));
    Settings settings{QDir(dir.path()).filePath("settings.ini")};
    ManualClock clock{base()};
    QList<Item> items;

    Fixture() {
        store->transact("fill", [&] {
            for (int i = 0; i < 500; ++i) {
                Item it;
                it.id = QUuid::createUuid();
                it.name = QStringLiteral("Organization %1").arg(i, 3, 10, QLatin1Char('0'));
                it.addedDate = base();
                store->insertItem(it);
                items.append(it);
                OrganizationSyncMetrics m = OrganizationSyncMetrics::create(it.id, base());
                m.lastRunAt = base().addSecs(-i * 60);
                m.lastRunDurationSeconds = 1.5 + i % 7;
                m.lookupCount = i * 3;
                m.lookupSuccessCount = i * 2;
                store->upsertMetrics(m);
            }
            const char* severities[] = {"info", "info", "info", "warning", "error"};
            for (int i = 0; i < 50'000; ++i) {
                const Item& it = items.at(i % 500);
                SyncAuditEvent e;
                e.occurredAt = base().addSecs(-i * 30);
                e.organizationID = it.id;
                e.organizationName = it.name;
                e.eventKind = i % 5 == 4 ? "dashboardSyncFailed" : "dashboardSyncCompleted";
                e.severity = severities[i % 5];
                e.message = i % 5 == 4 ? "Failed to load devices: API Error: 503" : "Dashboard sync completed.";
                e.details = i % 5 == 4 ? "The service is unavailable; the next refresh will try again." : "";
                store->insertAuditEvent(e);
            }
            return true;
        });
    }

    AppContext context() {
        AppContext c;
        c.store = store.get();
        c.settings = &settings;
        c.clock = &clock;
        return c;
    }
    DiagnosticsInputs inputs() const {
        return {store->items().value(), store->metrics().value(), store->auditEvents().value()};
    }
    DiagnosticsSources sources() const {
        return {[this] { return store->items().value(); }, [this] { return store->metrics().value(); },
                [this] { return store->auditEvents().value(); }};
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// From the toolbar action to a shown sheet: reading the three lists from the store, building the sheet
// and laying out its first page.
void BM_OpenSheet(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto* sheet = new SyncDiagnosticsSheet(f.context(), f.sources());
        sheet->show();
        QApplication::processEvents();
        state.PauseTiming();
        delete sheet;
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenSheet)->Unit(benchmark::kMillisecond)->Iterations(5);

// One character typed into the search field until the new page is laid out and painted.
void BM_SearchKeystroke(benchmark::State& state) {
    Fixture& f = fixture();
    SyncDiagnosticsSheet sheet(f.context(), f.sources());
    sheet.show();
    QApplication::processEvents();
    const QStringList texts = {"organization 04", "organization 042", "failed", "failed t"};
    int i = 0;
    for (auto _ : state) {
        sheet.searchField()->setText(texts.at(i++ % texts.size()));
        sheet.repaint();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);

// A store change while the sheet is open: a metrics write (as after each live lookup) and a new audit
// event (as at the start and end of a sync), each until the sheet shows it.
void BM_StoreChangeWhileOpen(benchmark::State& state) {
    Fixture& f = fixture();
    SyncDiagnosticsSheet sheet(f.context(), f.sources());
    sheet.show();
    QApplication::processEvents();
    const bool writeEvent = state.range(0) == 1;
    OrganizationSyncMetrics m = f.store->metrics()->first();
    for (auto _ : state) {
        state.PauseTiming();
        if (writeEvent) {
            SyncAuditEvent e;
            e.occurredAt = f.clock.now();
            e.organizationName = "Global";
            e.eventKind = "benchEvent";
            e.severity = "info";
            e.message = "Bench event.";
            f.store->insertAuditEvent(e);
        } else {
            ++m.lookupCount;
            f.store->upsertMetrics(m);
        }
        state.ResumeTiming();
        QApplication::processEvents(); // the store's coalesced change and the sheet's re-read
    }
}
BENCHMARK(BM_StoreChangeWhileOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The parts of a re-read: the audit trail from the store file, and preparing it for the search.
void BM_ReadAuditTrail(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store->auditEvents());
}
BENCHMARK(BM_ReadAuditTrail)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PrepareEvents(benchmark::State& state) {
    Fixture& f = fixture();
    const DiagnosticsInputs inputs = f.inputs();
    DiagnosticsModel model;
    for (auto _ : state)
        model.setInputs(inputs);
}
BENCHMARK(BM_PrepareEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

DiagnosticsSession& session() {
    static DiagnosticsSession* s = [] {
        Fixture& f = fixture();
        auto* session = new DiagnosticsSession(f.store.get(), &f.settings, &f.clock);
        session->setInputs(f.inputs());
        return session;
    }();
    return *s;
}

void BM_JsonPayloadAllEvents(benchmark::State& state) {
    DiagnosticsSession& s = session();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.exportDiagnosticsJSON());
    state.counters["bytes"] = double(s.document(DiagnosticsSession::Document::JSON)->toUtf8().size());
}
BENCHMARK(BM_JsonPayloadAllEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CsvAllEvents(benchmark::State& state) {
    DiagnosticsSession& s = session();
    for (auto _ : state)
        s.exportDiagnosticsCSV();
    state.counters["bytes"] = double(s.document(DiagnosticsSession::Document::CSV)->toUtf8().size());
}
BENCHMARK(BM_CsvAllEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EncryptedBundle(benchmark::State& state) {
    DiagnosticsSession& s = session();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.exportEncryptedBundle(QStringLiteral("a bench passphrase"), true));
}
BENCHMARK(BM_EncryptedBundle)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    return runBenchmarks<QApplication>(argc, argv);
}
