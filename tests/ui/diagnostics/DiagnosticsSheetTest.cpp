// The diagnostics sheet on screen: its sections, the event browser, the snapshot loop, the dialogs and
// the save chain, and its opening from the main window.
#include "diagnostics/DiagnosticsFixture.h"

#include "api/SyncCoordinator.h"
#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "store/AuditTrail.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/diagnostics/SyncDiagnosticsSheet.h"
#include "ui/main/MainWindow.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <limits>

using namespace diag;

namespace {

// Sleeps until the test lets every pending sleep end.
class GateSleeper : public Sleeper {
public:
    // Ignores the requested duration: a sleep ends only when release() moves the generation on, so
    // a test decides when a waiting loop continues.
    QCoro::Task<> sleep(std::chrono::milliseconds) override {
        const WorkTracker::Token work = WorkTracker::viewBound().begin(); // reads this sleeper until it ends
        ++calls;
        // The generation is remembered at the start, so one release() ends the sleeps already
        // waiting, while a sleep begun afterwards waits for the next one.
        const int generation = m_generation;
        while (generation == m_generation) {
            QTimer timer;
            timer.setSingleShot(true);
            // Polls every 5 ms through the event loop instead of blocking, so a released sleep
            // ends within one short timer tick and the widgets keep working meanwhile.
            timer.start(5);
            co_await timer;
        }
    }
    // Ends nothing by itself. The waiting coroutines notice the new generation at their next tick,
    // so a caller has to let the event loop run before it sees their effect.
    void release() { ++m_generation; }
    // Counts sleeps begun, not sleeps ended. A loop that sleeps after each round therefore shows
    // here how many rounds it has finished.
    int calls = 0;

private:
    int m_generation = 0;
};

// Runs the sheet over a store file, a clock and a sleeper that the tests control. The save dialog
// is replaced by a scripted chooser: it records each name offered in offeredNames and answers from
// the front of answers. The sheet reads the store through sources(), which also counts the reads
// of the audit trail.
class DiagnosticsSheetTest : public ::testing::Test, public TestApp<GateSleeper> {
protected:
    DiagnosticsSheetTest() : TestApp(kNow) {}
    void SetUp() override {
        store = Store::openFile(folder + "/default.store");
        ASSERT_TRUE(store);
        coordinator = std::make_unique<SyncCoordinator>(clock, sleeper);
        // The chooser is static state of the sheet class and this one captures the fixture, so
        // TearDown has to take it out again before the fixture goes.
        SyncDiagnosticsSheet::setSaveFileChooser([this](QWidget*, const QString& defaultName, const QString&,
                                                        std::function<void(std::optional<QString>)> done) {
            offeredNames.append(defaultName);
            // With no scripted answer left the chooser acts like a cancelled dialog. A test that
            // expects a file must therefore queue one path per dialog, in the order the dialogs
            // come.
            if (answers.isEmpty())
                return done(std::nullopt);
            done(answers.takeFirst());
        });
    }
    void TearDown() override {
        // Taken out first, because the installed chooser points into this fixture and would
        // otherwise outlive it into the next test.
        SyncDiagnosticsSheet::setSaveFileChooser({});
        // The pointer is null when a test never opened this sheet or the sheet is already
        // destroyed, and deleting null does nothing.
        delete sheet.data();
        // Wake the snapshot loops of the sheets now gone, so they end before the sleeper does.
        sleeper.release();
        // Must follow the release: a sleep that is still waiting keeps its work token, so the work
        // in flight could not come to an end before it.
        drainWorkInFlight();
    }

    AppContext context() { return makeContext(); }

    // Uses EXPECT rather than ASSERT because a function that returns a value cannot contain a
    // fatal assertion. The returned item carries the id that metrics and events refer to.
    Item addOrganization(const QString& name) {
        const Item it = org(name);
        EXPECT_TRUE(store->insertItem(it));
        return it;
    }

    // Organizations with metrics and a few dozen events of three severities.
    void seed() {
        const Item north = addOrganization("Northwind Traders");
        const Item contoso = addOrganization("contoso");
        const Item fabrikam = addOrganization("Fabrikam <b>Schools</b>");
        // The 42 lookups are split below into 36 successes, 2 unavailable and 4 failed, so the sum
        // matches the total shown in the row. The last run one hour back reads as "1 hr. ago".
        OrganizationSyncMetrics m = metrics(north.id, kNow.addSecs(-3600), 2.5, 42);
        m.rateLimit429Count = 3;
        m.lookupSuccessCount = 36;
        m.lookupUnavailableCount = 2;
        m.lookupFailedCount = 4;
        ASSERT_TRUE(store->upsertMetrics(m));
        // 61.04 seconds is chosen to show the rounding to one decimal, "61.0s"; the 600 seconds
        // since the last run read as "10 min. ago".
        ASSERT_TRUE(store->upsertMetrics(metrics(contoso.id, kNow.addSecs(-600), 61.04, 5)));
        // No last run is given here, which is the case shown as "Last run: never".
        ASSERT_TRUE(store->upsertMetrics(metrics(fabrikam.id)));
        // One transaction for all the events; the returned flag tells whether each insert
        // succeeded, and after the first failure the remaining inserts are skipped.
        ASSERT_TRUE(store->transact("seed", [&] {
            bool ok = true;
            for (int i = 0; i < 130; ++i) {
                // Organizations take turns by i % 3. Over 130 events Northwind gets i = 0, 3, ...
                // 129, which is 44 events, and the other two get 43 each. The filter test relies
                // on the 44.
                const Item& o = i % 3 == 0 ? north : (i % 3 == 1 ? contoso : fabrikam);
                // The error check comes first, so i = 0 and i = 70, multiples of both 10 and 7,
                // are errors. That gives 13 errors, 17 warnings and 100 infos. Northwind's errors
                // are the multiples of 30 (0, 30, 60, 90, 120), hence the five the filter test
                // expects.
                const char* severity = i % 10 == 0 ? "error" : (i % 7 == 0 ? "warning" : "info");
                // Tied to the same condition as the severity: the failed kind and the error
                // severity select exactly the same events.
                const char* kind = i % 10 == 0 ? "dashboardSyncFailed" : "dashboardSyncCompleted";
                ok = ok && store->insertAuditEvent(
                               event(o.name, kind, severity,
                                     i % 10 == 0 ? QStringLiteral("Failed to load devices: API Error: 503")
                                                 : QStringLiteral("Dashboard sync completed."),
                                     i % 10 == 0 ? QStringLiteral("The service is unavailable right now; "
                                                                  "the next scheduled refresh will try again.")
                                                 : QString(),
                                     kNow.addSecs(-97 * (i + 1)), o.id));
            }
            ok = ok &&
                 store->insertAuditEvent(event("Global", "autoRefreshCompleted", "info",
                                               "Auto refresh completed for 3 organizations.", "", kNow.addSecs(-20)));
            return ok;
        }));
        // One throttled and one successful organization: the snapshot then reports a single active
        // bucket, and the 12.3 seconds appear rounded up as a cooldown of 13s.
        coordinator->recordThrottle(north.id, 12.3);
        coordinator->recordSuccess(contoso.id);
    }

    // The readers query the store on each call rather than holding copies, so a refresh of the
    // sheet sees later writes. They capture the fixture, which therefore has to outlive the sheet.
    DiagnosticsSources sources() {
        return {[this] { return store->items().value(); }, [this] { return store->metrics().value(); },
                [this] {
                    // Counted so that a test can tell a refresh that reads the audit trail from
                    // one that leaves it alone.
                    ++eventReads;
                    return store->auditEvents().value();
                }};
    }

    // Opens the sheet with a fixed US English locale and UTC, so that the expected texts do not
    // depend on the machine. The coordinator is set before show(), and the events are processed so
    // that the first snapshot is in place when this returns.
    SyncDiagnosticsSheet* openSheet() {
        sheet = new SyncDiagnosticsSheet(
            context(), sources(), nullptr,
            DiagnosticsDateFormat(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()));
        sheet->setCoordinator(coordinator.get());
        sheet->show();
        processEvents();
        return sheet;
    }

    std::unique_ptr<SyncCoordinator> coordinator;
    // A guarded pointer: it turns null when the sheet is destroyed, so TearDown cannot delete it
    // twice.
    QPointer<SyncDiagnosticsSheet> sheet;
    QStringList offeredNames;
    QList<QString> answers;
    int eventReads = 0;
};

} // namespace

TEST_F(DiagnosticsSheetTest, ShowsAllFourSectionsAndKeepsTheSnapshotFreshWhileOpen) {
    seed();
    // Built by hand instead of with openSheet(), because the loading text has to be read after the
    // coordinator is set but before the sheet is shown.
    sheet = new SyncDiagnosticsSheet(context(), sources());
    sheet->setCoordinator(coordinator.get());
    EXPECT_EQ(sheet->coordinatorLines(), QStringList({"Loading coordinator snapshot..."}));
    sheet->show();
    processEvents();
    // Follows from the seed: one throttled organization, with its 12.3 seconds rounded up to 13.
    EXPECT_EQ(sheet->coordinatorLines(),
              QStringList({"Assigned Server Lookup", "Active buckets: 1", "Throttled buckets: 1",
                           "Global cooldown: 13s", "Global throttle streak: 1"}));

    // Metrics rows by name, case-insensitively; outside text stays literal.
    ASSERT_EQ(sheet->metricsList()->model()->rowCount(), 3);
    EXPECT_EQ(sheet->metricsRowLines(0),
              QStringList({"contoso", "Last run: 10 min. ago", "Last duration: 61.0s", "429 count: 0",
                           "Lookups: 5 (success 0, unavailable 0, failed 0)", "Updated: 2 min. ago"}));
    // The name contains markup on purpose; a label that interpreted rich text would lose the tags.
    EXPECT_EQ(sheet->metricsRowLines(1).first(), "Fabrikam <b>Schools</b>");
    EXPECT_EQ(sheet->metricsRowLines(1).at(1), "Last run: never");
    EXPECT_EQ(sheet->metricsRowLines(2).at(4), "Lookups: 42 (success 36, unavailable 2, failed 4)");
    // 130 events from the loop in seed() plus the global one. With 100 to a page, the first page
    // ends at 100 and leaves 31 for the second.
    EXPECT_EQ(sheet->storedEventsLabel()->text(), "Stored events: 131");
    EXPECT_EQ(sheet->maxEntriesStepper()->value(), 5000);
    EXPECT_EQ(sheet->maxAgeStepper()->value(), 30);
    EXPECT_EQ(sheet->eventsSectionTitle()->text(), "Recent Events (131)");
    EXPECT_EQ(sheet->pageSummaryLabel()->text(), "Showing 1-100 of 131");
    EXPECT_FALSE(sheet->statusLine()->isVisible());
    // There is nothing to take a checksum of until an encrypted bundle has been exported in this
    // sheet.
    EXPECT_FALSE(sheet->headerButton("Export Checksum File")->isEnabled());
    saveScreenshot(sheet, "diagnostics-sheet");

    // Every 5 s a new snapshot; none after the sheet closed.
    clock.advance(std::chrono::seconds(20));
    // Exactly one sleep has begun: the loop took its first snapshot and is waiting. Without this
    // the count of 2 below would not prove that one more round was made.
    ASSERT_EQ(sleeper.calls, 1);
    sleeper.release();
    // The second sleep begins once the loop has gone round, so waiting for it also waits for the
    // new snapshot.
    ASSERT_TRUE(waitUntil([&] { return sleeper.calls == 2; }));
    EXPECT_EQ(sheet->coordinatorLines().at(2), "Throttled buckets: 0");
    // "Refresh Snapshot" takes one at once, outside the loop's schedule.
    coordinator->recordThrottle(QUuid::createUuid(), 30);
    QTest::mouseClick(sheet->headerButton("Refresh Snapshot"), Qt::LeftButton);
    EXPECT_EQ(sheet->coordinatorLines().at(1), "Active buckets: 2");
    // Still two sleeps: the button neither woke the loop nor started another one beside it.
    EXPECT_EQ(sleeper.calls, 2);
    sheet->close();
    sleeper.release();
    // The woken loop either ends or sleeps again; both show without waiting for a time.
    ASSERT_TRUE(waitUntil([&] { return WorkTracker::allIdle() || sleeper.calls > 2; }));
    EXPECT_EQ(sleeper.calls, 2);
}

TEST_F(DiagnosticsSheetTest, EventBrowserFiltersCountsAndPages) {
    seed();
    openSheet();
    EXPECT_FALSE(sheet->clearButton()->isEnabled());
    EXPECT_EQ(sheet->pageLabel()->text(), "Page 1 / 2");
    EXPECT_FALSE(sheet->previousPageButton()->isEnabled());
    // Going to page 2 first gives the search below a page to return from.
    QTest::mouseClick(sheet->nextPageButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->pageSummaryLabel()->text(), "Showing 101-131 of 131");
    EXPECT_FALSE(sheet->nextPageButton()->isEnabled());

    // Typing returns to the first page; the chips count under search, kind and organization.
    QTest::keyClicks(sheet->searchField(), "  NORTHWIND");
    EXPECT_EQ(sheet->pageLabel()->text(), "Page 1 / 1");
    EXPECT_TRUE(sheet->clearButton()->isEnabled());
    EXPECT_EQ(sheet->severityChip(EventSeverityFilter::All)->text(), "All: 44");
    // Northwind's errors are the events at i = 0, 30, 60, 90 and 120.
    EXPECT_EQ(sheet->severityChip(EventSeverityFilter::Error)->text(), "Error: 5");
    QTest::mouseClick(sheet->severitySegment(EventSeverityFilter::Error), Qt::LeftButton);
    EXPECT_EQ(sheet->eventsSectionTitle()->text(), "Recent Events (5)");
    EXPECT_EQ(sheet->severityChip(EventSeverityFilter::All)->text(), "All: 44"); // unchanged by the severity itself
    EXPECT_EQ(sheet->eventsList()->model()->rowCount(), 5);

    const int kind = sheet->eventKindPicker()->findText("dashboardSyncFailed");
    ASSERT_GE(kind, 0);
    EXPECT_EQ(sheet->eventKindPicker()->itemText(0), "All Events");
    sheet->eventKindPicker()->setCurrentIndex(kind);
    // Setting the index from code does not emit activated(), which Qt sends for a choice made by
    // the user, so the signal is sent by hand.
    emit sheet->eventKindPicker()->activated(kind);
    EXPECT_EQ(sheet->organizationPicker()->itemText(0), "All Organizations");
    EXPECT_EQ(sheet->findChild<QWidget*>("severityPicker")->accessibleName(), "Severity");
    EXPECT_EQ(sheet->eventKindPicker()->accessibleName(), "Event Kind");
    EXPECT_EQ(sheet->organizationPicker()->accessibleName(), "Organization");
    EXPECT_EQ(sheet->pageSizePicker()->accessibleName(), "Page Size");
    // The kind narrows nothing further, since in the seed the failed kind goes with the error
    // severity. The count would change if the kind filter replaced the others instead of adding to
    // them.
    EXPECT_EQ(sheet->eventsSectionTitle()->text(), "Recent Events (5)");
    auto* list = sheet->findChild<QScrollArea*>("diagnosticsList");
    ASSERT_TRUE(list);
    processEvents();
    // The event list lies at the end of the scrolled sheet, so scroll down to have it in the
    // picture.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    saveScreenshot(sheet, "diagnostics-events-filtered");

    QTest::mouseClick(sheet->clearButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->searchField()->text(), "");
    // Clear has to drop the search, the severity and the kind together; any one of them left in
    // force would keep the count below 131.
    EXPECT_EQ(sheet->eventsSectionTitle()->text(), "Recent Events (131)");

    // Page size 50: three pages; a text of one space enables Clear though it filters nothing.
    const int size50 = sheet->pageSizePicker()->findData(50);
    sheet->pageSizePicker()->setCurrentIndex(size50);
    emit sheet->pageSizePicker()->activated(size50);
    // The choice is kept in the settings, not only in the open sheet.
    EXPECT_EQ(settings.intValue(kDiagnosticsEventPageSizeKey), 50);
    // 131 events at 50 to a page make two full pages and one of 31.
    EXPECT_EQ(sheet->pageLabel()->text(), "Page 1 / 3");
    QTest::keyClicks(sheet->searchField(), " ");
    EXPECT_TRUE(sheet->clearButton()->isEnabled());
    EXPECT_EQ(sheet->eventsSectionTitle()->text(), "Recent Events (131)");

    // A metrics write reaches the sheet without reading the audit trail again; a new event re-reads it.
    const int reads = eventReads;
    OrganizationSyncMetrics changed = store->metrics()->first();
    changed.lookupCount = 999;
    ASSERT_TRUE(store->upsertMetrics(changed));
    // The first metrics record of the store need not be the first row of the sheet, which sorts by
    // name, so all rows are searched.
    ASSERT_TRUE(waitUntil([&] {
        for (int row = 0; row < sheet->metricsList()->model()->rowCount(); ++row)
            if (sheet->metricsRowLines(row).at(4).startsWith("Lookups: 999"))
                return true;
        return false;
    }));
    EXPECT_EQ(eventReads, reads);
    // A new event in the store reaches the open sheet.
    ASSERT_TRUE(store->insertAuditEvent(event("Global", "autoRefreshStarted", "info", "Started.", "", kNow)));
    ASSERT_TRUE(waitUntil([&] { return sheet->eventsSectionTitle()->text() == "Recent Events (132)"; }));
    EXPECT_EQ(sheet->storedEventsLabel()->text(), "Stored events: 132");
}

TEST_F(DiagnosticsSheetTest, PassphraseDialogAndTheSaveChainWriteAVerifiableBundle) {
    seed();
    openSheet();
    QTest::mouseClick(sheet->headerButton("Export Encrypted Bundle"), Qt::LeftButton);
    EncryptedBundleDialog* dialog = sheet->passphraseDialog();
    ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }));
    // Nine matching characters: the button stays disabled although both fields agree, because the
    // passphrase is too short.
    QTest::keyClicks(dialog->passphraseField(), "123456789");
    QTest::keyClicks(dialog->confirmationField(), "123456789");
    EXPECT_FALSE(dialog->exportButton()->isEnabled());
    // The fields now hold "1234567890 " and "123456789O", with a letter O at the end. Both are
    // long enough, so only the mismatch keeps the button disabled.
    QTest::keyClicks(dialog->passphraseField(), "0 ");
    QTest::keyClicks(dialog->confirmationField(), "O");
    EXPECT_FALSE(dialog->exportButton()->isEnabled());
    // The passphrase still ends in a space and the confirmation does not, yet export is allowed:
    // the space at the end counts neither for the comparison nor as a difference.
    dialog->confirmationField()->setText("1234567890");
    EXPECT_TRUE(dialog->exportButton()->isEnabled());
    saveScreenshot(dialog, "diagnostics-passphrase-dialog");

    // Cancel leaves the fields empty for the next opening.
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->passphraseField()->text().isEmpty());

    // Two answers because the export asks twice, first for the bundle and then for its checksum
    // file. Both lie in one folder, which the check with the tool below needs.
    answers = {folder + "/Pelloran_Diagnostics_Encrypted.json", folder + "/Pelloran_Diagnostics_Encrypted.sha256"};
    dialog->open();
    QTest::keyClicks(dialog->passphraseField(), "support passphrase");
    QTest::keyClicks(dialog->confirmationField(), "support passphrase");
    QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
    processEvents();
    EXPECT_FALSE(dialog->isVisible());
    // The fields are emptied after an export as well as after Cancel, so the passphrase does not
    // stay behind in the hidden dialog.
    EXPECT_TRUE(dialog->passphraseField()->text().isEmpty());
    EXPECT_TRUE(dialog->confirmationField()->text().isEmpty());
    EXPECT_EQ(offeredNames,
              QStringList({"Pelloran_Diagnostics_Encrypted.json", "Pelloran_Diagnostics_Encrypted.sha256"}));
    // The text of the bundle step is still the one shown after the checksum file has been written
    // too.
    EXPECT_EQ(sheet->statusLine()->text(), "Encrypted diagnostics bundle generated. Checksum export will follow.");
    EXPECT_TRUE(sheet->statusLine()->isVisible());
    EXPECT_TRUE(sheet->headerButton("Export Checksum File")->isEnabled());

    QFile bundle(folder + "/Pelloran_Diagnostics_Encrypted.json");
    ASSERT_TRUE(bundle.open(QIODevice::ReadOnly));
    const QByteArray bytes = bundle.readAll();
    EXPECT_FALSE(bytes.contains("support passphrase"));
    QFile sums(folder + "/Pelloran_Diagnostics_Encrypted.sha256");
    ASSERT_TRUE(sums.open(QIODevice::ReadOnly));
    // The line format that sha256sum reads: the hex digest, two spaces, the file name and a
    // newline. The name has no folder, so the pair can be moved together and still be checked.
    EXPECT_EQ(sums.readAll(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() +
                                  "  Pelloran_Diagnostics_Encrypted.json\n");
    // The outside check runs only where the tool is installed; the comparison above covers the
    // format elsewhere.
    const QString tool = QStandardPaths::findExecutable("sha256sum");
    if (!tool.isEmpty()) {
        QProcess check;
        // The checksum file names the bundle without a folder, so the tool has to run in the
        // folder that holds both.
        check.setWorkingDirectory(folder);
        check.start(tool, {"-c", "Pelloran_Diagnostics_Encrypted.sha256"});
        ASSERT_TRUE(check.waitForFinished(120'000)); // only against a hang
        EXPECT_EQ(check.exitCode(), 0);
    }
    // Neither the passphrase nor the key went into the settings.
    QFile ini(settingsFile);
    // The settings file may not exist if nothing has been written to it, and then there is nothing
    // to look through.
    if (ini.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(ini.readAll().contains("support passphrase"));
    }
}

TEST_F(DiagnosticsSheetTest, ResetsReportCopyAndFailedSaves) {
    seed();
    openSheet();
    // "Reset" of the first row (contoso) zeroes that organization only.
    const QRect button = sheet->metricsResetButtonRect(2); // Northwind Traders, with counters
    // The button is not a widget of its own but an area within the row, so the click goes to the
    // list's viewport at the middle of that area.
    QTest::mouseClick(sheet->metricsList()->viewport(), Qt::LeftButton, {}, button.center());
    ASSERT_TRUE(waitUntil([&] { return sheet->metricsRowLines(2).at(3) == "429 count: 0"; }));
    // A reset clears the counters and leaves the record of the last run: still one hour ago.
    EXPECT_EQ(sheet->metricsRowLines(2).at(1), "Last run: 1 hr. ago");
    EXPECT_EQ(sheet->metricsRowLines(0).at(4), "Lookups: 5 (success 0, unavailable 0, failed 0)");

    QTest::mouseClick(sheet->headerButton("Reset All Counters"), Qt::LeftButton);
    QMessageBox* box = visibleMessageBox(sheet, "Reset All Counters?");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->informativeText(), "This will clear 429 and lookup counters for all organizations.");
    saveScreenshot(box, "diagnostics-reset-confirmation");
    // Cancel is tried first, while contoso still has its 5 lookups; after a real reset an unwanted
    // one could no longer be seen.
    messageBoxButton(box, "Cancel")->click();
    processEvents();
    EXPECT_EQ(sheet->metricsRowLines(0).at(4), "Lookups: 5 (success 0, unavailable 0, failed 0)");
    QTest::mouseClick(sheet->headerButton("Reset All Counters"), Qt::LeftButton);
    box = visibleMessageBox(sheet, "Reset All Counters?");
    ASSERT_TRUE(box);
    messageBoxButton(box, "Reset")->click();
    ASSERT_TRUE(waitUntil(
        [&] { return sheet->metricsRowLines(0).at(4) == "Lookups: 0 (success 0, unavailable 0, failed 0)"; }));

    QTest::mouseClick(sheet->headerButton("Copy Report"), Qt::LeftButton);
    EXPECT_TRUE(
        QGuiApplication::clipboard()->text().startsWith("Pelloran Sync Diagnostics Report\nGenerated: Jan 15, 2027"));
    EXPECT_EQ(sheet->statusLine()->text(), "Diagnostics report copied to clipboard.");

    // A CSV that cannot be written says so; a cancelled dialog says nothing.
    answers = {folder + "/no/such/folder/Pelloran_Diagnostics.csv"};
    QTest::mouseClick(sheet->headerButton("Export CSV"), Qt::LeftButton);
    EXPECT_TRUE(sheet->statusLine()->text().startsWith("Couldn't save Pelloran_Diagnostics.csv: "));
    // A marker text: if the cancelled export wrote any status, the marker would be gone. The only
    // queued answer was used by the CSV, so the JSON export is cancelled.
    sheet->session().setCopyStatusText("before");
    QTest::mouseClick(sheet->headerButton("Export JSON"), Qt::LeftButton);
    EXPECT_EQ(offeredNames.last(), "Pelloran_Diagnostics.json");
    EXPECT_EQ(sheet->statusLine()->text(), "before");

    // The retention editor shows a stored 20 as 20 and applies it as 100.
    settings.setValue(kAuditRetentionMaxEntriesKey, 20);
    processEvents();
    EXPECT_EQ(sheet->maxEntriesStepper()->value(), 20);
    EXPECT_EQ(settings.intValue(kAuditRetentionMaxEntriesKey), 20);
    // Applying is what brings the 20 up to the lower bound of 100 and prunes with it: 131 stored
    // events become 100. The age limit removes none of them, since the oldest is only a few hours
    // old.
    QTest::mouseClick(sheet->findChild<QPushButton*>("applyRetentionButton"), Qt::LeftButton);
    EXPECT_EQ(sheet->maxEntriesStepper()->value(), 100);
    ASSERT_TRUE(waitUntil([&] { return sheet->storedEventsLabel()->text() == "Stored events: 100"; }));
    EXPECT_EQ(sheet->statusLine()->text(), "Retention policy updated and old audit events pruned.");

    // A typed number is stored once entered, never the prefix on the way ("4" of "45" days would be the
    // policy of the next audit write); the stepper's arrows store at once.
    QSpinBox* age = sheet->maxAgeStepper();
    // Selects the old number so that typing replaces it instead of adding digits to it.
    age->selectAll();
    QTest::keyClicks(age, "4");
    // The setting still holds the 30 from before, although the field already reads 4.
    EXPECT_EQ(settings.intValue(kAuditRetentionMaxAgeDaysKey), 30);
    QTest::keyClicks(age, "5");
    // Return is what enters the number; the 45 is stored then.
    QTest::keyClick(age, Qt::Key_Return);
    EXPECT_EQ(settings.intValue(kAuditRetentionMaxAgeDaysKey), 45);
    QTest::keyClick(age, Qt::Key_Up);
    EXPECT_EQ(settings.intValue(kAuditRetentionMaxAgeDaysKey), 46);
}

// The steppers show the stored retention as it is, outside the range that pruning applies too; only a value
// past what a stepper holds (32 bits) is shown at the stepper's bound, never as what is left of it after a
// cut to int. Showing a value stores nothing.
TEST_F(DiagnosticsSheetTest, RetentionSteppersShowTheStoredValues) {
    constexpr int kMost = std::numeric_limits<int>::max();
    constexpr int kLeast = std::numeric_limits<int>::min();
    const struct {
        // The values written to the settings. They are 64 bits wide so that a case can go past
        // what the steppers hold.
        qint64 entries, days;
        // What the steppers must show: the stored value itself while it fits an int, otherwise the
        // nearer end of the int range.
        int shownEntries, shownDays;
        // What pruning makes of the stored values: entries are held within 100 to 50000 and days
        // within 1 to 365, so 20 and 0 become 100 and 1, while 1200 and 45 pass unchanged.
        AuditRetentionPolicy applied;
    } cases[] = {
        {20, 0, 20, 0, {100, 1}},
        {5'000'000'000, 4'294'967'297, kMost, kMost, {50000, 365}}, // an int cut would read 705032704 and 1
        {-5'000'000'000, -4'294'967'295, kLeast, kLeast, {100, 1}}, // ...and -705032704 and 1
        {60000, 400, 60000, 400, {50000, 365}},
        {1200, 45, 1200, 45, {1200, 45}},
    };
    // One sheet stays open for all the cases, so each case also checks that a change of the
    // settings reaches steppers that already show another value.
    openSheet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        settings.setValue(kAuditRetentionMaxEntriesKey, c.entries);
        settings.setValue(kAuditRetentionMaxAgeDaysKey, c.days);
        // Lets the change of the settings reach the sheet before its steppers are read.
        processEvents();
        EXPECT_EQ(sheet->maxEntriesStepper()->value(), c.shownEntries);
        EXPECT_EQ(sheet->maxAgeStepper()->value(), c.shownDays);
        EXPECT_EQ(auditRetentionPolicy(settings), c.applied);
        // A stepper that wrote back its own bound, or the limited policy, would change the stored
        // number here.
        EXPECT_EQ(settings.intValue(kAuditRetentionMaxEntriesKey), c.entries);
        EXPECT_EQ(settings.intValue(kAuditRetentionMaxAgeDaysKey), c.days);
    }
}

TEST_F(DiagnosticsSheetTest, MainWindowOpensTheSheetFromItsToolbar) {
    seed();
    auto* window = new MainWindow(context());
    window->show();
    processEvents();
    window->diagnosticsAction()->trigger();
    processEvents();
    // The window makes the sheet itself, as its own child, so this sheet is not the one in the
    // fixture's pointer and TearDown does not delete it.
    auto* opened = window->findChild<SyncDiagnosticsSheet*>();
    ASSERT_TRUE(opened);
    opened->setCoordinator(coordinator.get());
    EXPECT_TRUE(window->state().showDiagnosticsSheet);
    // The main window's own start (selecting the first organization) may have added events meanwhile.
    ASSERT_TRUE(waitUntil([&] {
        return opened->eventsSectionTitle()->text() ==
               QStringLiteral("Recent Events (%1)").arg(store->auditEvents()->size());
    }));
    EXPECT_EQ(opened->metricsList()->model()->rowCount(), 3);
    QTest::mouseClick(opened->headerButton("Close"), Qt::LeftButton);
    processEvents();
    // The flag has to follow the sheet when it is closed from inside, or the window would go on
    // taking it for open.
    EXPECT_FALSE(window->state().showDiagnosticsSheet);
    // The window has no parent to delete it, and it works on the fixture's store, so it goes
    // before TearDown.
    delete window;
    processEvents();
}

TEST_F(DiagnosticsSheetTest, SaveDialogOffersTheDefaultNameAndCancellingSaysNothing) {
    seed();
    openSheet();
    // An empty chooser brings back the sheet's own QFileDialog in place of the scripted answers.
    SyncDiagnosticsSheet::setSaveFileChooser({}); // the real dialog
    QTest::mouseClick(sheet->headerButton("Export CSV"), Qt::LeftButton);
    QFileDialog* dialog = nullptr;
    // The dialog is looked for as a child of the sheet, and it counts only once it is visible, not
    // merely created.
    ASSERT_TRUE(waitUntil([&] {
        dialog = sheet->findChild<QFileDialog*>();
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    // Guards the first() below, which must not be called on an empty list.
    ASSERT_FALSE(dialog->selectedFiles().isEmpty());
    EXPECT_TRUE(dialog->selectedFiles().first().endsWith("/Pelloran_Diagnostics.csv"));
    dialog->reject();
    processEvents();
    EXPECT_FALSE(sheet->statusLine()->isVisible());
}

// The save dialogs open in a folder that exists (a fresh account has no documents folder); the checksum
// file's dialog, which follows the bundle's, opens where the bundle was just saved.
TEST_F(DiagnosticsSheetTest, SaveDialogsOpenInAnExistingFolderAndTheChecksumBesideItsBundle) {
    seed();
    openSheet();
    // The variable belongs to the whole process, so the guard puts it back even when an assertion
    // leaves the test early. The old value is read when the guard is made, before the change
    // below.
    const auto restoreHome = qScopeGuard([saved = qgetenv("HOME")] { qputenv("HOME", saved); });
    // An empty folder as home has no documents folder, so the dialog has to fall back to the home
    // folder itself.
    const QDir home(makeScratchFolder());
    qputenv("HOME", QFile::encodeName(home.path()));
    // Waits for a visible dialog among all those of the sheet, because one rejected earlier may
    // still be its child and must not be taken for the new one.
    const auto shownDialog = [&] {
        QFileDialog* shown = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            for (auto* d : sheet->findChildren<QFileDialog*>())
                if (d->isVisible())
                    shown = d;
            return shown != nullptr;
        }));
        return shown;
    };
    // Resolves symbolic links, since a temporary folder can be reached by two spellings that would
    // differ as plain text.
    const auto canonical = [](const QString& path) { return QFileInfo(path).canonicalFilePath(); };

    SyncDiagnosticsSheet::setSaveFileChooser({}); // the real dialog
    QTest::mouseClick(sheet->headerButton("Export CSV"), Qt::LeftButton);
    QFileDialog* dialog = shownDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(canonical(dialog->directory().absolutePath()), canonical(home.path()));
    dialog->reject();
    processEvents();

    const QDir elsewhere(makeScratchFolder());
    std::function<void(std::optional<QString>)> bundleSaved;
    SyncDiagnosticsSheet::setSaveFileChooser(
        [&](QWidget*, const QString&, const QString&, std::function<void(std::optional<QString>)> done) {
            // Keeps the reply instead of answering, so the test can change the chooser between the
            // bundle's question and the checksum's.
            bundleSaved = std::move(done);
        });
    QTest::mouseClick(sheet->headerButton("Export Encrypted Bundle"), Qt::LeftButton);
    EncryptedBundleDialog* passphrase = sheet->passphraseDialog();
    ASSERT_TRUE(waitUntil([&] { return passphrase->isVisible(); }));
    // The second dialog is expected only while this switch is on, so its default is checked first.
    ASSERT_TRUE(passphrase->checksumSwitch()->isChecked());
    QTest::keyClicks(passphrase->passphraseField(), "support passphrase");
    QTest::keyClicks(passphrase->confirmationField(), "support passphrase");
    QTest::mouseClick(passphrase->exportButton(), Qt::LeftButton);
    // Set by the click itself: the export has asked for the bundle's file name and is now waiting
    // for the answer.
    ASSERT_TRUE(bundleSaved);
    // The real dialog has to be back before the reply is given, because the reply leads straight
    // on to the question for the checksum file.
    SyncDiagnosticsSheet::setSaveFileChooser({});
    bundleSaved(elsewhere.filePath("Pelloran_Diagnostics_Encrypted.json"));
    dialog = shownDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(canonical(dialog->directory().absolutePath()), canonical(elsewhere.path()));
    ASSERT_FALSE(dialog->selectedFiles().isEmpty());
    EXPECT_TRUE(dialog->selectedFiles().first().endsWith("/Pelloran_Diagnostics_Encrypted.sha256"));
    dialog->reject();
    processEvents();
}

// Without the mouse: Tab reaches both lists; the current metrics row's "Reset" answers Space, not Return
// (the reflex for opening a row, and the reset asks nothing first), and an assistive tool finds it as the
// row's press action, described with its key; event rows read their severity, organization and time with
// the message; the pop-up pickers are labelled, not only named by their current choice.
TEST_F(DiagnosticsSheetTest, ListsAndResetsWorkWithoutTheMouse) {
    seed();
    ASSERT_TRUE(store->upsertMetrics([&] {
        // seed() inserts contoso second and Fabrikam third, hence items 1 and 2. Both get a 429
        // count above zero, because the loop below needs a counter in each row that a reset can
        // visibly clear.
        OrganizationSyncMetrics m = metrics(store->items().value().at(1).id, kNow.addSecs(-600), 61.04, 5);
        m.rateLimit429Count = 7; // contoso
        return m;
    }()));
    OrganizationSyncMetrics fabrikam = metrics(store->items().value().at(2).id);
    fabrikam.rateLimit429Count = 2;
    ASSERT_TRUE(store->upsertMetrics(fabrikam));
    openSheet();
    // Keyboard focus works only in the active window, so the sheet is made active before the Tab
    // round.
    QApplication::setActiveWindow(sheet);
    QListView* metricsList = sheet->metricsList();
    QListView* eventsList = sheet->eventsList();

    QSet<QWidget*> reached;
    sheet->headerButton("Close")->setFocus(Qt::TabFocusReason);
    // Tab goes round in a circle, so the walk is bounded by a number of presses, enough for a full
    // round, and not by reaching an end. It also stops if nothing has the focus.
    for (int i = 0; i < 60 && QApplication::focusWidget(); ++i) {
        reached.insert(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_TRUE(reached.contains(metricsList));
    EXPECT_TRUE(reached.contains(eventsList));

    // Rows in name order: contoso, Fabrikam, Northwind; each reset one way, on a row that has counters.
    const struct {
        const char* how;
        // The row is the one this way resets. The ways run in order on the same list, so the
        // second starts from the current row the first has left.
        int row;
        std::function<void()> press;
    } ways[] = {
        {"Space", 0,
         [&] {
             metricsList->setFocus(Qt::TabFocusReason);
             metricsList->setCurrentIndex(metricsList->model()->index(0, 0));
             QTest::keyClick(metricsList, Qt::Key_Space);
         }},
        {"Return, then Space", 1,
         [&] {
             metricsList->setFocus(Qt::TabFocusReason);
             QTest::keyClick(metricsList, Qt::Key_Down); // the current row stayed where the reset left it
             for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
                 QTest::keyClick(metricsList, key);
             // Gives a reset that Return might have started the time to show, so that the check
             // below cannot pass merely by being early.
             processEvents();
             EXPECT_NE(sheet->metricsRowLines(1).at(3), "429 count: 0") << "Return reset the row";
             QTest::keyClick(metricsList, Qt::Key_Space);
         }},
        {"press action", 2,
         [&] {
             // Goes through the accessibility interface as a screen reader would, by the child's
             // index and without focus or current row.
             QAccessibleInterface* row = QAccessible::queryAccessibleInterface(metricsList)->child(2);
             ASSERT_TRUE(row && row->actionInterface());
             EXPECT_TRUE(row->text(QAccessible::Name).startsWith("Northwind Traders, "))
                 << row->text(QAccessible::Name).toStdString();
             EXPECT_EQ(row->text(QAccessible::Description), "Press Space to reset this organization's counters.");
             EXPECT_EQ(row->actionInterface()->localizedActionName(QAccessibleActionInterface::pressAction()), "Reset");
             row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        // The count must not be zero beforehand, or the wait after the key press would succeed
        // without any reset.
        ASSERT_NE(sheet->metricsRowLines(way.row).at(3), "429 count: 0");
        way.press();
        ASSERT_TRUE(waitUntil([&] { return sheet->metricsRowLines(way.row).at(3) == "429 count: 0"; }));
        // Return or Space handed on by the list could press a button of the sheet and close it.
        EXPECT_TRUE(sheet->isVisible()) << "the key reached the sheet's buttons";
    }
    metricsList->setFocus(Qt::TabFocusReason);
    processEvents();
    saveScreenshot(metricsList, "diagnostics-metrics-keyboard");
    eventsList->setFocus(Qt::TabFocusReason);
    // Gives the list a current row, so that the picture shows how it is marked.
    QTest::keyClick(eventsList, Qt::Key_Down);
    processEvents();
    saveScreenshot(eventsList, "diagnostics-events-keyboard");

    // The newest event first: the auto-refresh line, then Northwind's failure.
    QAccessibleInterface* events = QAccessible::queryAccessibleInterface(eventsList);
    ASSERT_TRUE(events);
    QStringList rows;
    // Takes the first two list items and passes over children of other roles. They are the event
    // 20 seconds old and the seed's event 0, which is 97 seconds old and reads as "1 min. ago".
    for (int i = 0; i < events->childCount() && rows.size() < 2; ++i)
        if (QAccessibleInterface* row = events->child(i); row && row->role() == QAccessible::ListItem)
            rows << row->text(QAccessible::Name);
    EXPECT_EQ(rows, QStringList({"Info, Global, 20 sec. ago: Auto refresh completed for 3 organizations.",
                                 "Error, Northwind Traders, 1 min. ago: Failed to load devices: API Error: 503. "
                                 "The service is unavailable right now; the next scheduled refresh will try again."}));

    for (QComboBox* picker : {sheet->eventKindPicker(), sheet->organizationPicker(), sheet->pageSizePicker()}) {
        SCOPED_TRACE(picker->accessibleName().toStdString());
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(picker);
        // Asks for the elements that label the picker. There must be exactly one, with the same
        // words as the accessible name, so that what is seen and what is read aloud agree.
        const auto labels = iface->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels.first().first->text(QAccessible::Name), picker->accessibleName());
        // A label that exists but is hidden would satisfy the relation without helping anyone who
        // looks at the sheet.
        EXPECT_TRUE(labels.first().first->object()->property("visible").toBool());
    }
}
