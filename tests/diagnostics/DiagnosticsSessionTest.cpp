// The sheet's state and actions on the real store file and settings: retention, resets, saves, the
// encrypted export chain and the feed that keeps the lists in step with the store.
#include "DiagnosticsFixture.h"

#include "common/Clock.h"
#include "diagnostics/DiagnosticsFeed.h"
#include "diagnostics/DiagnosticsSession.h"
#include "store/AuditTrail.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

using namespace diag;

namespace {

class DiagnosticsSessionTest : public ::testing::Test, public TestApp<> {
protected:
    DiagnosticsSessionTest() : TestApp(kNow) {}
    void SetUp() override {
        store = Store::openFile(folder + "/default.store");
        ASSERT_TRUE(store);
        acme = org("Acme");
        ASSERT_TRUE(store->insertItem(acme));
        session = std::make_unique<DiagnosticsSession>(
            store.get(), &settings, &clock, DiagnosticsDateFormat(QLocale(QLocale::English), QTimeZone::utc()));
        reload();
    }

    void reload() {
        session->setInputs({store->items().value(), store->metrics().value(), store->auditEvents().value()});
    }

    // `recent` events within the last hours and `old` ones two days back, written straight to the file.
    void seedEvents(int recent, int old) {
        ASSERT_TRUE(store->transact("seed", [&] {
            for (int i = 0; i < recent + old; ++i) {
                SyncAuditEvent e =
                    event("Acme", "dashboardSyncStarted", "info", QStringLiteral("E%1").arg(i), {},
                          i < recent ? kNow.addSecs(-10 * (i + 1)) : kNow.addDays(-2).addSecs(-i), acme.id);
                if (!store->insertAuditEvent(e))
                    return false;
            }
            return true;
        }));
    }

    // The count as a second connection to the file sees it: only what was committed.
    qint64 eventsOnDisk() {
        qint64 n = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "diagnostics-check");
            db.setDatabaseName(folder + "/default.store");
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec("SELECT count(*) FROM SyncAuditEvent") && q.next());
            n = q.value(0).toLongLong();
        }
        QSqlDatabase::removeDatabase("diagnostics-check");
        return n;
    }

    Item acme;
    std::unique_ptr<DiagnosticsSession> session;
};

} // namespace

TEST_F(DiagnosticsSessionTest, RetentionApplyClampsStoresAndPrunesTheStoreFile) {
    struct Case {
        qint64 entries;
        qint64 days;
        qint64 storedEntries;
        qint64 storedDays;
        qint64 remaining; // of 150 recent and 10 two-day-old events
    };
    const Case cases[] = {
        {20, 0, 100, 1, 100},        // 20 -> 100, 0 days -> 1: the old ten go, then all but the newest 100
        {60000, 30, 50000, 30, 160}, // 60000 -> 50000: nothing to prune
        {5000, 1, 5000, 1, 150},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(store->transact("clear", [&] { return store->pruneAuditEvents(kNow.addYears(10), 0); }));
        seedEvents(150, 10);
        settings.setValue(kAuditRetentionMaxEntriesKey, c.entries);
        settings.setValue(kAuditRetentionMaxAgeDaysKey, c.days);
        // The editor shows a stored value as it is until it is applied.
        EXPECT_EQ(session->auditRetentionMaxEntries(), c.entries);

        ASSERT_TRUE(session->applyRetentionPolicy());
        EXPECT_EQ(settings.intValue(kAuditRetentionMaxEntriesKey), c.storedEntries);
        EXPECT_EQ(settings.intValue(kAuditRetentionMaxAgeDaysKey), c.storedDays);
        EXPECT_EQ(eventsOnDisk(), c.remaining) << c.entries;
        EXPECT_EQ(session->copyStatusText(), "Retention policy updated and old audit events pruned.");
    }
    // The newest survive.
    const QList<SyncAuditEvent> left = store->auditEvents().value();
    EXPECT_EQ(left.first().message, "E0");
}

// The exports carry the retention the pruning applies, not a hand-edited value it would never use.
TEST_F(DiagnosticsSessionTest, TheExportedRetentionIsThePolicyInForce) {
    const struct {
        qint64 entries, days, exportedEntries, exportedDays;
    } cases[] = {{20, 0, 100, 1}, {60000, 400, 50000, 365}, {5000, 30, 5000, 30}};
    for (const auto& c : cases) {
        settings.setValue(kAuditRetentionMaxEntriesKey, c.entries);
        settings.setValue(kAuditRetentionMaxAgeDaysKey, c.days);
        ASSERT_TRUE(session->exportDiagnosticsJSON());
        const QJsonObject retention =
            QJsonDocument::fromJson(session->document(DiagnosticsSession::Document::JSON)->toUtf8())
                .object()
                .value("retentionPolicy")
                .toObject();
        EXPECT_EQ(retention.value("maxEntries").toInteger(), c.exportedEntries) << c.entries;
        EXPECT_EQ(retention.value("maxAgeDays").toInteger(), c.exportedDays) << c.days;
    }
}

TEST_F(DiagnosticsSessionTest, FailedPruneIsReportedAndNoSuccessShown) {
    seedEvents(150, 0);
    settings.setValue(kAuditRetentionMaxEntriesKey, 100);
    QSqlQuery(store->database()).exec("PRAGMA query_only = ON");
    EXPECT_FALSE(session->applyRetentionPolicy());
    ASSERT_TRUE(session->copyStatusText());
    EXPECT_TRUE(session->copyStatusText()->startsWith("Couldn't prune the audit trail: "))
        << session->copyStatusText()->toStdString();
    QSqlQuery(store->database()).exec("PRAGMA query_only = OFF");
    EXPECT_EQ(eventsOnDisk(), 150);
}

TEST_F(DiagnosticsSessionTest, CounterResetsKeepTheLastRun) {
    const Item other = org("Other");
    ASSERT_TRUE(store->insertItem(other));
    for (const Item& it : {acme, other}) {
        OrganizationSyncMetrics m = metrics(it.id, kNow.addSecs(-50), 2.5, 7);
        m.rateLimit429Count = 2;
        m.lookupFailedCount = 1;
        ASSERT_TRUE(store->upsertMetrics(m));
    }
    clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(session->resetOrganizationCounters(acme.id));
    bool ok = false;
    OrganizationSyncMetrics a = store->metricsFor(acme.id, &ok).value();
    EXPECT_EQ(a.lookupCount + a.rateLimit429Count + a.lookupFailedCount, 0);
    EXPECT_EQ(a.lastRunAt, kNow.addSecs(-50));
    EXPECT_EQ(a.lastRunDurationSeconds, 2.5);
    EXPECT_EQ(a.updatedAt, clock.now());
    EXPECT_EQ(store->metricsFor(other.id, &ok)->lookupCount, 7);

    ASSERT_TRUE(session->confirmResetAllCounters());
    EXPECT_EQ(store->metricsFor(other.id, &ok)->lookupCount, 0);
    EXPECT_TRUE(store->metricsFor(other.id, &ok)->lastRunSucceeded);
}

TEST_F(DiagnosticsSessionTest, PageSizeSettingAndPageResets) {
    seedEvents(260, 0);
    session.reset(); // no sheet open while the size is written by other means
    settings.setValue(kDiagnosticsEventPageSizeKey, 75);
    DiagnosticsSession fresh(store.get(), &settings, &clock);
    fresh.setInputs({store->items().value(), {}, store->auditEvents().value()});
    EXPECT_EQ(fresh.eventQuery().pageSize, 100); // 75 stays stored, pages by 100
    EXPECT_EQ(settings.intValue(kDiagnosticsEventPageSizeKey), 75);

    fresh.showNextEventsPage();
    fresh.showNextEventsPage();
    fresh.showNextEventsPage();
    EXPECT_EQ(fresh.eventQuery().currentPage, 2);
    EXPECT_FALSE(fresh.eventQuery().currentPage < fresh.eventQuery().lastPageIndex);
    fresh.setSearchText("e1");
    EXPECT_EQ(fresh.filters().pageIndex, 0);

    fresh.clearEventFilters();
    fresh.setPageIndex(2);
    fresh.setEventsPageSize(100); // 75 -> 100 is a change: stored, first page
    EXPECT_EQ(settings.intValue(kDiagnosticsEventPageSizeKey), 100);
    EXPECT_EQ(fresh.filters().pageIndex, 0);
    fresh.setPageIndex(2);
    fresh.setEventsPageSize(100); // the size it already has: the page stays
    EXPECT_EQ(fresh.filters().pageIndex, 2);
    fresh.setEventsPageSize(250);
    EXPECT_EQ(settings.intValue(kDiagnosticsEventPageSizeKey), 250);
    EXPECT_EQ(fresh.filters().pageIndex, 0);
    EXPECT_EQ(fresh.eventQuery().lastPageIndex, 1);

    // Another window's choice reaches this sheet; an unknown size written meanwhile becomes 100.
    fresh.setPageIndex(1);
    settings.setValue(kDiagnosticsEventPageSizeKey, 50);
    EXPECT_EQ(fresh.eventQuery().pageSize, 50);
    EXPECT_EQ(fresh.filters().pageIndex, 0);
    settings.setValue(kDiagnosticsEventPageSizeKey, 75);
    EXPECT_EQ(settings.intValue(kDiagnosticsEventPageSizeKey), 100);
    EXPECT_EQ(fresh.eventQuery().pageSize, 100);
}

TEST_F(DiagnosticsSessionTest, SavesWriteExactBytesAndReportFailures) {
    seedEvents(3, 0);
    reload();
    session->exportDiagnosticsCSV();
    const QString path = folder + "/Pelloran_Diagnostics.csv";
    ASSERT_TRUE(session->saveDocument(DiagnosticsSession::Document::CSV, path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), session->document(DiagnosticsSession::Document::CSV)->toUtf8());
    EXPECT_FALSE(session->copyStatusText()); // a successful CSV save says nothing

    EXPECT_FALSE(session->saveDocument(DiagnosticsSession::Document::CSV, folder + "/missing/folder/out.csv"));
    ASSERT_TRUE(session->copyStatusText());
    EXPECT_TRUE(session->copyStatusText()->startsWith("Couldn't save out.csv: "))
        << session->copyStatusText()->toStdString();

    ASSERT_TRUE(session->exportDiagnosticsJSON());
    EXPECT_TRUE(session->document(DiagnosticsSession::Document::JSON)->endsWith("}\n"));

    // Text that JSON cannot carry (a lone surrogate) gives the status and keeps the last document.
    const QString before = *session->document(DiagnosticsSession::Document::JSON);
    session->setInputs({{acme}, {}, {event("Acme", "k", "info", QString(QChar(0xDC00)))}});
    EXPECT_FALSE(session->exportDiagnosticsJSON());
    EXPECT_EQ(session->copyStatusText(), "Could not generate JSON diagnostics export.");
    EXPECT_EQ(session->document(DiagnosticsSession::Document::JSON), before);
}

TEST_F(DiagnosticsSessionTest, EncryptedExportChain) {
    seedEvents(3, 0);
    reload();
    // Too short: the status names the rule and nothing is prepared.
    EXPECT_FALSE(session->exportEncryptedBundle("short", true));
    EXPECT_EQ(session->copyStatusText(), "Passphrase must be at least 10 characters.");
    EXPECT_FALSE(session->document(DiagnosticsSession::Document::EncryptedBundle));

    // The status line tells what was made as soon as the bundle is encrypted, while its save dialog is
    // open; how the dialog ends is not reported.
    const struct {
        bool checksum;
        std::optional<QString> saved;
        bool checksumDialogFollows;
        const char* status;
    } cases[] = {
        {true, std::nullopt, false, "Encrypted diagnostics bundle generated. Checksum export will follow."},
        {true, folder + "/b.json", true, "Encrypted diagnostics bundle generated. Checksum export will follow."},
        {false, folder + "/b.json", false, "Encrypted diagnostics bundle generated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved.value_or("cancelled").toStdString() + (c.checksum ? " with checksum" : ""));
        session->setCopyStatusText(QStringLiteral("Report copied."));
        ASSERT_TRUE(session->exportEncryptedBundle("a long passphrase", c.checksum));
        EXPECT_EQ(session->copyStatusText(), c.status);
        EXPECT_EQ(session->handleEncryptedExportCompletion(c.saved), c.checksumDialogFollows);
        EXPECT_EQ(session->copyStatusText(), c.status);
        EXPECT_TRUE(session->document(DiagnosticsSession::Document::Checksum));
    }
    EXPECT_TRUE(
        session->document(DiagnosticsSession::Document::Checksum)->endsWith("  Pelloran_Diagnostics_Encrypted.json\n"));
}

TEST_F(DiagnosticsSessionTest, ReloadSeesANewEventThatTookADeletedRowsId) {
    const Item other = org("Other");
    ASSERT_TRUE(store->insertItem(other));
    seedEvents(3, 0);
    ASSERT_TRUE(store->insertAuditEvent(event("Other", "dashboardSyncStarted", "info", "Newest", {}, kNow, other.id)));
    int eventReads = 0;
    const DiagnosticsSources sources{[this] { return store->items().value(); },
                                     [this] { return store->metrics().value(); },
                                     [&] {
                                         ++eventReads;
                                         return store->auditEvents().value();
                                     }};
    session->reload(sources);
    session->reload(sources); // nothing changed: the events are not read again
    EXPECT_EQ(eventReads, 1);

    // The organization goes with its (newest) event; the next event takes that row id, at the same time.
    ASSERT_TRUE(store->deleteOrganization(other.id));
    ASSERT_TRUE(
        store->insertAuditEvent(event("Acme", "dashboardSyncFailed", "error", "Replacement", {}, kNow, acme.id)));
    session->reload(sources);
    EXPECT_EQ(eventReads, 2);
    session->setSearchText("replacement");
    EXPECT_EQ(session->eventQuery().filtered.size(), 1);
}

TEST_F(DiagnosticsSessionTest, EventsWrittenWhileOpenAreAddedWithoutReadingTheWholeTrail) {
    const Item other = org("Other");
    ASSERT_TRUE(store->insertItem(other));
    settings.setValue(kAuditRetentionMaxEntriesKey, 100);
    for (int i = 0; i < 100; ++i) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(writeAuditEvent(*store, settings, clock,
                                    makeAuditEvent(i % 2 ? acme.id : other.id, i % 2 ? "Acme" : "Other", "seeded",
                                                   "info", QStringLiteral("Seed %1").arg(i))));
    }
    int eventReads = 0;
    const DiagnosticsSources sources{[this] { return store->items().value(); },
                                     [this] { return store->metrics().value(); },
                                     [&] {
                                         ++eventReads;
                                         return store->auditEvents().value();
                                     }};
    session->reload(sources);
    ASSERT_EQ(eventReads, 1);

    // Each write adds the newest and prunes the oldest; twice in one go, and one at an earlier instant.
    for (int i = 0; i < 5; ++i) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(
            writeAuditEvent(*store, settings, clock,
                            makeAuditEvent(acme.id, "Acme", "added", "warning", QStringLiteral("Added %1").arg(i))));
        if (i == 2) {
            clock.advance(std::chrono::seconds(-30));
            ASSERT_TRUE(
                writeAuditEvent(*store, settings, clock, makeAuditEvent(std::nullopt, "", "late", "info", "Late")));
            clock.advance(std::chrono::seconds(30));
        }
        session->reload(sources);
        EXPECT_EQ(session->model().inputs().events, store->auditEvents().value()) << i;
    }
    EXPECT_EQ(eventReads, 1);
    session->setSearchText("added 4");
    EXPECT_EQ(session->eventQuery().filtered, QList<qsizetype>({0}));

    // Deleting an organization takes events from the middle: read again in full, and still right.
    ASSERT_TRUE(store->deleteOrganization(other.id));
    session->reload(sources);
    EXPECT_EQ(eventReads, 2);
    EXPECT_EQ(session->model().inputs().events, store->auditEvents().value());
}

TEST_F(DiagnosticsSessionTest, FeedReadsTheListsOnStartAndAfterEveryStoreChangeUntilItIsGone) {
    const AppContext context = makeContext();
    int reads = 0;
    const DiagnosticsSources sources{[&] {
                                         ++reads;
                                         return store->items().value();
                                     },
                                     [this] { return store->metrics().value(); },
                                     [this] { return store->auditEvents().value(); }};
    auto feed = std::make_unique<DiagnosticsFeed>(context, sources,
                                                  DiagnosticsDateFormat(QLocale(QLocale::English), QTimeZone::utc()));
    // Nothing is read before the view has connected and started it.
    processEvents();
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(feed->session().model().inputs().organizations.isEmpty());

    feed->start();
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(feed->session().model().inputs().organizations.size(), 1);

    // Two commits make one coalesced store change and one read.
    ASSERT_TRUE(store->insertItem(org("Contoso")));
    ASSERT_TRUE(store->insertAuditEvent(event("Contoso", "dashboardSyncStarted", "info", "Started.", {}, kNow)));
    processEvents();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(feed->session().model().inputs().organizations.size(), 2);
    EXPECT_EQ(feed->session().model().inputs().events, store->auditEvents().value());

    feed.reset();
    ASSERT_TRUE(store->insertItem(org("Fabrikam")));
    processEvents();
    EXPECT_EQ(reads, 2);

    // A view without all three lists never reads.
    DiagnosticsFeed partial(context, DiagnosticsSources{sources.organizations, sources.metrics, {}});
    partial.start();
    ASSERT_TRUE(store->insertItem(org("Northwind")));
    processEvents();
    EXPECT_EQ(reads, 2);
}
