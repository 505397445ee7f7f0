// Cross-organization search over a real store file of 1,000,000 index rows (100 organizations of 10,000
// devices, half of them synced within the day, half days ago): one keystroke in the search sheet's indexed
// mode, from the text change to the repainted list, for five kinds of query under each freshness filter
// (p50 and p95 over the keystrokes); the time to open the sheet, the time until its indexed mode first
// shows rows (switched at once, or after the build that runs in slices while the sheet shows its live mode,
// with the longest slice), and the process's extra memory while the sheet is open.
#include "common/Clock.h"
#include "search/GlobalSearchState.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "ui/search/GlobalSearchSheet.h"
#include "ui/search/SearchResultList.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <memory>

namespace {
constexpr int kOrganizations = 100;
constexpr int kDevicesPerOrganization = 10'000;
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC);

const QStringList kModels = {"iPad Air 11-inch (M2) Wi-Fi",
                             "iPad Pro 13-inch (M4) Wi-Fi + Cellular",
                             "iPad (10th generation) Wi-Fi",
                             "MacBook Air 13-inch (M3)",
                             "MacBook Pro 14-inch (M4 Pro)",
                             "iMac 24-inch (M4)",
                             "Mac mini (M4)",
                             "iPhone 16 Pro",
                             "iPhone 15",
                             "iPhone SE (3rd generation)",
                             "Apple TV 4K (3rd generation)",
                             "Mac Studio (M2 Max)"};

// Derives a serial from n alone, so a known device's serial can be computed again without reading
// the store. The unsigned product wraps by design, and each round takes one letter from the
// remainder by 34 and then remixes h. The added constant matters for n = 0: h would otherwise stay
// 0 and give twelve zeros; with it the first remainder is 21, the letter M.
QString serialFor(quint64 n) {
    static const char alphabet[] = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ"; // 34 letters, no I or O
    QString s(12, QLatin1Char('0'));
    quint64 h = n * 0x9E3779B97F4A7C15ULL + 0x1234567ULL;
    for (int i = 0; i < 12; ++i) {
        s[i] = QLatin1Char(alphabet[h % 34]);
        h = h / 34 ^ (h << 7);
    }
    return s;
}

// The context holds raw pointers to the other members, so a filled fixture must stay at its
// address. The clock is declared before the sleeper, which is constructed from it.
struct Fixture {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<Settings> settings;
    MemorySecretStore secrets;
    ManualClock clock{kNow};
    VirtualSleeper sleeper{clock};
    AppContext context;
    QString probeSerial;
    double fillSeconds = 0;
};

// Creates and fills the store on the first call; later calls return the same object. That first
// call is slow, so it has to happen outside any timed section.
Fixture& fixture() {
    static Fixture* f = [] {
        auto* x = new Fixture;
        x->dir = std::make_unique<QTemporaryDir>();
        x->store = Store::openFile(QDir(x->dir->path()).filePath(QStringLiteral("default.store")));
        x->settings = std::make_unique<Settings>(QDir(x->dir->path()).filePath(QStringLiteral("settings.ini")));
        x->context = {x->store.get(), x->settings.get(), &x->secrets,
                      &x->clock,      &x->sleeper,       ApiEndpoints::production()};
        QElapsedTimer timer;
        timer.start();
        const QStringList words = {"Acme", "bravo", "Cedar", "delta", "Evergreen", "fjord", "Granite", "harbor"};
        for (int o = 0; o < kOrganizations; ++o) {
            Item org;
            org.id = QUuid::createUuid();
            org.name = QStringLiteral("%1 %2 Schools").arg(words[o % words.size()]).arg(o, 3, 10, QLatin1Char('0'));
            org.type = o % 3 ? OrgType::Business : OrgType::School;
            org.addedDate = kNow;
            x->store->insertItem(org);
            // Half the organizations synced within the hour, half between two and nine days ago.
            const QDateTime synced = o % 2 ? kNow.addSecs(-60 * (o + 1)) : kNow.addSecs(-86400 * (2 + o % 8) - o);
            QList<GlobalDeviceIndexEntry> rows;
            rows.reserve(kDevicesPerOrganization);
            for (int d = 0; d < kDevicesPerOrganization; ++d) {
                // Runs from 0 to 999,999 over all organizations, so values derived from it do not
                // restart with each organization.
                const quint64 n = quint64(o) * kDevicesPerOrganization + d;
                GlobalDeviceIndexEntry e;
                e.organizationID = org.id;
                e.organizationName = org.name;
                e.organizationType = orgTypeRawValue(org.type);
                e.deviceAPIID = serialFor(n);
                e.serialNumber = e.deviceAPIID;
                e.model = kModels[int(n % kModels.size())];
                // Four of the twelve models pass this test, so a third of the rows carry an IMEI:
                // 35 followed by 13 digits.
                if (e.model.contains(QStringLiteral("Cellular")) || e.model.startsWith(QStringLiteral("iPhone")))
                    e.imei = QStringLiteral("35%1").arg(n * 7919 % 10'000'000'000'000ULL, 13, 10, QLatin1Char('0'));
                // Forty devices in a row share an order number. 10,000 is a multiple of 40, so no
                // order spans two organizations: the second one starts at ORD-00000250.
                e.orderNumber = QStringLiteral("ORD-%1").arg(n / 40, 8, 10, QLatin1Char('0'));
                e.mdmStatus = d % 9 ? QStringLiteral("ASSIGNED") : QStringLiteral("UNASSIGNED");
                e.assignedServerName = d % 9 ? QStringLiteral("MDM %1-%2").arg(o).arg(d % 4) : QStringLiteral("-");
                // All rows of an organization share one sync time. Odd organizations are 2 to 100
                // minutes old (o = 1 and o = 99), even ones 2, 4, 6 or 8 days plus o seconds.
                e.lastSeenAt = e.lastSyncedAt = synced;
                rows.append(std::move(e));
            }
            // Written one organization at a time, so only 10,000 rows wait in memory.
            x->store->upsertIndexEntries(rows);
        }
        x->fillSeconds = timer.elapsed() / 1000.0;
        // Device 1,234 of organization 42, so a prefix of this serial has at least one row to
        // find. That organization's rows are 4 days old.
        x->probeSerial = serialFor(42ULL * kDevicesPerOrganization + 1234);
        return x;
    }();
    return *f;
}

// Reads one number from Linux's process status. For a line such as "VmRSS:   2048 kB" it skips the
// name and the colon, trims, and takes the text up to the next space, 2048. The result is 0 when
// the file can't be opened or no line starts with the field.
qint64 statusFieldKb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').first().toLongLong();
    return 0;
}
double rssMB() {
    return double(statusFieldKb("VmRSS")) / 1024.0;
}

// The caller owns the sheet and deletes it. repaint() paints at once, without a turn of the event
// loop, so the first painting falls within the time of this call.
GlobalSearchSheet* openSheet() {
    Fixture& f = fixture();
    auto* sheet = new GlobalSearchSheet(f.context, f.store->items().value_or(QList<Item>()), {});
    sheet->show();
    sheet->repaint();
    return sheet;
}

// The sheet in indexed mode, kept open across the keystroke benchmarks.
GlobalSearchSheet* indexedSheet() {
    // Switching right after opening makes the first call pay for the whole index build.
    // keystrokes() therefore fetches the sheet before its loop.
    static GlobalSearchSheet* sheet = [] {
        GlobalSearchSheet* s = openSheet();
        s->modeButton(SearchMode::Indexed)->click();
        s->repaint();
        return s;
    }();
    return sheet;
}

// Takes the nearest rank from a sorted copy; v must hold at least one value. With 40 samples, p =
// 0.95 gives 0.95 * 39 + 0.5 = 37.55, so index 37, the 38th smallest.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// One keystroke: the text goes from `before` to `query`; timed until the sheet has repainted its rows.
void keystrokes(benchmark::State& state, QString before, QString query, FreshnessFilter filter) {
    GlobalSearchSheet* sheet = indexedSheet();
    // The sheet is shared by all keystroke benchmarks, so each sets its own filter first, outside
    // the timing.
    sheet->freshnessButton(filter)->click();
    std::vector<double> samples;
    int rows = 0;
    for (auto _ : state) {
        // Goes back to the earlier text before the timer starts. The field still holds the query
        // from the last round, and setting the same text again would signal no change.
        sheet->searchField()->setText(before);
        QElapsedTimer timer;
        timer.start();
        sheet->searchField()->setText(query);
        sheet->repaint();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        // The benchmark runs on manual time, which is given in seconds; only the part between the
        // timer's start and the repaint counts.
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms);
        rows = sheet->indexedList()->resultModel()->rowCount();
    }
    state.counters["p50_ms"] = percentile(samples, 0.5);
    state.counters["p95_ms"] = percentile(samples, 0.95);
    state.counters["rows"] = rows;
    state.counters["index_rows"] = double(sheet->state()->engine().rowCount());
}

void BM_OpenSheet(benchmark::State& state) {
    Fixture& f = fixture();
    QApplication::processEvents();
    // Hands freed heap pages back to the system, so that leftovers of filling the store do not
    // blur the memory baseline.
    malloc_trim(0);
    double openMs = 0, immediateMs = 0, backgroundMs = 0, longestSliceMs = 0, afterBuildMs = 0, extraMB = 0,
           engineMB = 0, afterCloseMB = 0;
    for (auto _ : state) {
        const double before = rssMB();
        // Opened and switched to the indexed mode at once: the build runs in one go.
        QElapsedTimer timer;
        timer.start();
        GlobalSearchSheet* sheet = openSheet();
        openMs = double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        // Nothing has let the event loop run since the sheet opened, so this click has the full
        // build ahead of it.
        sheet->modeButton(SearchMode::Indexed)->click();
        sheet->repaint();
        immediateMs = double(timer.nsecsElapsed()) / 1e6;
        delete sheet;
        QApplication::processEvents();

        // Opened and left in live mode while the build runs in slices between events, then switched.
        sheet = openSheet();
        timer.restart();
        longestSliceMs = 0;
        // Each pass lets the event loop run once, and the longest pass shows how long the user
        // interface would be blocked while the build goes on.
        while (!sheet->state()->engine().isBuilt()) {
            QElapsedTimer slice;
            slice.start();
            QApplication::processEvents();
            longestSliceMs = std::max(longestSliceMs, double(slice.nsecsElapsed()) / 1e6);
        }
        backgroundMs = double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        sheet->modeButton(SearchMode::Indexed)->click();
        sheet->repaint();
        afterBuildMs = double(timer.nsecsElapsed()) / 1e6;
        // The reported time joins the first sheet's opening with the second sheet's switch to the
        // indexed mode. The build in between is left out and has its own counter.
        state.SetIterationTime((openMs + afterBuildMs) / 1000.0);
        // Runs some searches first, so the memory figure also includes what searching allocates.
        for (const char* q : {"i", "ip", "ipa", "ipad", "7", "ORD-", "zzz"})
            sheet->searchField()->setText(QString::fromLatin1(q));
        sheet->repaint();
        // Keeps the highest value over the iterations, while the other figures are those of the
        // last one.
        extraMB = std::max(extraMB, rssMB() - before);
        engineMB = double(sheet->state()->engine().memoryBytes()) / (1024.0 * 1024.0);
        delete sheet;
        QApplication::processEvents();
        // Freed memory can stay with the allocator; without this trim it would count as still in
        // use after closing.
        malloc_trim(0);
        afterCloseMB = rssMB() - before;
    }
    state.counters["open_ms"] = openMs;
    state.counters["indexed_at_once_ms"] = immediateMs;
    state.counters["background_build_ms"] = backgroundMs;
    state.counters["longest_slice_ms"] = longestSliceMs;
    state.counters["indexed_after_build_ms"] = afterBuildMs;
    state.counters["extra_rss_open_MB"] = extraMB;
    state.counters["structure_MB"] = engineMB;
    state.counters["extra_rss_closed_MB"] = afterCloseMB;
    state.counters["store_fill_s"] = f.fillSeconds;
}

// Registers at run time because the serial query depends on the fixture. Calling this therefore
// fills the store, even if no keystroke benchmark is selected to run.
void registerKeystrokes() {
    const QString probe = fixture().probeSerial.left(5);
    // Each kind is one edit: clearing the field, typing a first character, or adding one more
    // letter to a prefix or word.
    const struct {
        const char* name;
        QString before;
        QString query;
    } kinds[] = {
        {"empty", QStringLiteral("a"), QString()},
        {"one_char", QString(), QStringLiteral("7")},
        {"serial_prefix", probe.left(4), probe},
        {"model_word", QStringLiteral("ipa"), QStringLiteral("ipad")},
        {"no_match", QStringLiteral("zzz-non"), QStringLiteral("zzz-none")},
    };
    // One benchmark for each pair of filter and kind. The lambda copies its texts and filter,
    // since it runs after this function has returned and the table is gone.
    for (FreshnessFilter filter : allFreshnessFilters())
        for (const auto& k : kinds)
            benchmark::RegisterBenchmark(
                (QStringLiteral("BM_Keystroke/%1/%2").arg(QLatin1String(k.name), freshnessFilterRawValue(filter)))
                    .toStdString()
                    .c_str(),
                [before = k.before, query = k.query, filter](benchmark::State& s) {
                    keystrokes(s, before, query, filter);
                })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(40);
}
} // namespace

int main(int argc, char** argv) {
    // Must be set before the QApplication is constructed, which picks the platform plugin;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Registered ahead of the keystrokes, and benchmarks run in that order by default, so the
    // long-lived indexed sheet does not exist yet while this one measures memory.
    benchmark::RegisterBenchmark("BM_OpenSheet", BM_OpenSheet)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    registerKeystrokes();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
