/*
 * Drives the global search sheet through key presses and mouse clicks and checks what it shows,
 * against the fixture's store and a fake API server. Most cases open the sheet directly and record
 * opened results through a callback; two go through the real main window and follow a result into
 * its dashboard; the last checks footer shortening without a sheet. Organizations, server devices
 * and index entries are set up before the sheet opens, because it receives the organizations as a
 * list when it is built. Live cases then wait until no run is in flight before they read results,
 * and hold a server reply where something must happen in the middle of a run.
 */
#include "search/SearchFixture.h"

#include "common/WorkTracker.h"
#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/main/MainWindow.h"
#include "ui/search/GlobalSearchSheet.h"
#include "ui/search/SearchResultList.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <cmath>

namespace {

class SearchSheetTest : public SearchFixture {
protected:
    // The sheet and window go first and pending events are drained before the base fixture is torn
    // down, since both were built on its context. Either pointer may be null here, because a test
    // used just one of them or the object is already gone; deleting null does nothing.
    void TearDown() override {
        delete sheet.data();
        delete window.data();
        processEvents();
        SearchFixture::TearDown();
    }

    // The sheet has no parent, so the test owns it. A second call overwrites the pointer without
    // deleting the earlier sheet, so callers that reopen delete it first. The callback captures
    // the fixture and appends to the opened list, which therefore has to outlive the sheet.
    GlobalSearchSheet* openSheet() {
        // A store that fails to list its organizations yields an empty list here, not a failed
        // test.
        sheet = new GlobalSearchSheet(
            context, store->items().value_or(QList<Item>()),
            [this](const QUuid& org, const QString& serial) { opened << qMakePair(org, serial); });
        sheet->show();
        processEvents();
        return sheet;
    }
    // Clears first, so the field passes through an empty query before the keys arrive one at a
    // time. In a sheet that already holds live results this would also discard them.
    void type(const QString& text) {
        sheet->searchField()->clear();
        QTest::keyClicks(sheet->searchField(), text);
    }
    // Keeps the model's row order, so comparing the returned list checks order as well as content.
    static QStringList headlines(SearchResultListView* list) {
        QStringList out;
        for (const SearchResultRow& r : list->resultModel()->rows())
            out << r.headline;
        return out;
    }

    // Guarded pointers, because closing or opening a result can destroy these objects outside the
    // test's control; they then turn null and the teardown does not delete twice.
    QPointer<GlobalSearchSheet> sheet;
    QPointer<MainWindow> window;
    // One entry for each time the sheet hands on a result, so a result opened twice would show up
    // as two entries.
    QList<QPair<QUuid, QString>> opened;
};

TEST_F(SearchSheetTest, IndexedModeShowsRowsWithStaleBadgeAndNoMatches) {
    // The tag in the name checks that captions carry organization names as plain text: it is
    // expected literally in the caption below.
    const Item acme = addOrganization(QStringLiteral("Acme Schools <b>"));
    const Item bravo = addOrganization(QStringLiteral("Bravo Retail"));
    // The third argument is the age of the entry in seconds: 120 reads as "2 min. ago", and 3 *
    // 86400 is three days, old enough for the stale badge. The entries are given from newest to
    // oldest, the order in which the list is expected.
    ASSERT_TRUE(store->upsertIndexEntries(
        {row(acme, QStringLiteral("F2LXK0AAQ1GC"), 120, QStringLiteral("iPad Air 11-inch (M2)"),
             QStringLiteral("NorthStar MDM")),
         row(acme, QStringLiteral("C02XG2JHJG5H"), 7200, QStringLiteral("MacBook Pro 14-inch"), QStringLiteral("-")),
         row(bravo, QStringLiteral("DMPXQ1ZKJF8M"), 3 * 86400, QStringLiteral("iPhone 15"),
             QStringLiteral("Summit"))}));
    openSheet();
    EXPECT_EQ(sheet->state()->searchMode(), SearchMode::Live);
    // The sheet opens in live mode, so a test of the indexed list has to switch first.
    sheet->modeButton(SearchMode::Indexed)->click();
    EXPECT_EQ(headlines(sheet->indexedList()), QStringList({"F2LXK0AAQ1GC", "C02XG2JHJG5H", "DMPXQ1ZKJF8M"}));
    // Read just up to the filter click below, which changes the rows of this model.
    const QList<SearchResultRow>& rows = sheet->indexedList()->resultModel()->rows();
    EXPECT_EQ(rows[0].caption, QString::fromUtf8("iPad Air 11-inch (M2) \u2022 Acme Schools <b>"));
    EXPECT_EQ(rows[0].detail, QStringLiteral("DMS: NorthStar MDM"));
    EXPECT_EQ(rows[0].footer, QStringLiteral("Synced 2 min. ago"));
    EXPECT_FALSE(rows[1].detail.has_value()) << "a DMS name of \"-\" has no line";
    EXPECT_FALSE(rows[0].stale);
    EXPECT_TRUE(rows[2].stale);
    saveScreenshot(sheet, QStringLiteral("search_indexed_stale"));

    // Filter and query apply together. The three-day-old iPhone alone passes the stale filter, so
    // "macbook" then finds nothing although a MacBook is indexed: that entry is two hours old.
    sheet->freshnessButton(FreshnessFilter::Stale)->click();
    EXPECT_EQ(headlines(sheet->indexedList()), QStringList({"DMPXQ1ZKJF8M"}));
    type(QStringLiteral("macbook"));
    EXPECT_EQ(sheet->emptyStateTitle(), QStringLiteral("No Matches"));
    saveScreenshot(sheet, QStringLiteral("search_no_matches"));

    // The list follows the store while the sheet is open.
    sheet->freshnessButton(FreshnessFilter::All)->click();
    // The query "macbook" is still in the field, so going back to all ages uncovers the one
    // MacBook. It matches by model name and regardless of case, as the serial number does not
    // contain the text.
    EXPECT_EQ(headlines(sheet->indexedList()), QStringList({"C02XG2JHJG5H"}));
    // Entries are deleted by organization and resource id, not by bare serial number, hence the
    // "api-" prefix.
    ASSERT_TRUE(store->deleteIndexEntry(acme.id, QStringLiteral("api-C02XG2JHJG5H")));
    processEvents();
    EXPECT_EQ(sheet->emptyStateTitle(), QStringLiteral("No Matches"));

    // Return does nothing in indexed mode.
    QTest::keyClick(sheet->searchField(), Qt::Key_Return);
    EXPECT_EQ(sheet->state()->liveRunsInFlight(), 0);
    EXPECT_TRUE(sheet->isVisible());
}

TEST_F(SearchSheetTest, LiveModeFromEmptyStateThroughARunToResults) {
    const Item acme = addOrganization(QStringLiteral("Acme Schools"));
    const Item bravo = addOrganization(QStringLiteral("Bravo Retail"), true, OrgType::School);
    server.setDevicesForClient(acme.clientID.toStdString(), {FakeApiServer::deviceResource("a1", "F2LXK0AAQ1GC"),
                                                             FakeApiServer::deviceResource("a2", "C02XG2JHJG5H")});
    // Rewrites Bravo's device so that its IMEI is a plain string instead of a list, to cover both
    // forms in one run; Acme's devices keep the list.
    std::string withImei = FakeApiServer::deviceResource("b1", "F2LBRAVO0001");
    // Each search text is 9 characters long, which is the length replaced. The first replacement
    // shortens the string by one, so the second find has to run after it or its offset would be
    // one too high. C++17 guarantees that order for chained calls.
    withImei.replace(withImei.find(R"("imei":[")"), 9, R"("imei":")")
        .replace(withImei.find(R"("],"meid")"), 9, R"(","meid")");
    server.setDevicesForClient(bravo.clientID.toStdString(), {withImei});
    openSheet();
    // With an empty query there is nothing to search for, so the button stays disabled until text
    // is typed.
    EXPECT_FALSE(sheet->liveSearchButton()->isEnabled());
    EXPECT_FALSE(sheet->liveStatusLabel()->isVisible());
    EXPECT_EQ(sheet->emptyStateTitle(), QStringLiteral("No Live Results"));

    type(QStringLiteral("F2L"));
    EXPECT_TRUE(sheet->liveSearchButton()->isEnabled());
    // Text that has not been searched yet counts as a changed query, even before the first run.
    EXPECT_TRUE(sheet->queryChangedLabel()->isVisible());

    QTest::keyClick(sheet->searchField(), Qt::Key_Return);
    // Read right after the key press without waiting, so the sheet has to show the running state
    // as soon as the search starts.
    EXPECT_EQ(sheet->liveSearchButton()->text(), QStringLiteral("Searching..."));
    EXPECT_TRUE(sheet->liveProgress()->isVisible());
    EXPECT_EQ(sheet->emptyStateTitle(), QStringLiteral("Searching..."));
    saveScreenshot(sheet, QStringLiteral("search_live_running"));

    // Waits on the number of runs and not on the label, so a wrong final text fails the comparison
    // below with both values instead of timing out.
    ASSERT_TRUE(waitUntil([&] { return sheet->state()->liveRunsInFlight() == 0; }));
    processEvents();
    // Acme contributes one match, as C02XG2JHJG5H does not contain "F2L", and Bravo the other: 2
    // matches across 2 organizations.
    EXPECT_EQ(sheet->liveStatusLabel()->text(), QStringLiteral("Live search complete. 2 match(es) across 2 org(s)."));
    EXPECT_FALSE(sheet->queryChangedLabel()->isVisible());
    EXPECT_EQ(headlines(sheet->liveList()), QStringList({"F2LXK0AAQ1GC", "F2LBRAVO0001"}));
    // A copy of Bravo's row, the one built from the plain IMEI string. Its caption also names the
    // organization type.
    const SearchResultRow live = sheet->liveList()->resultModel()->rows().at(1);
    EXPECT_EQ(live.caption, QString::fromUtf8("iPad Air 11-inch (M2) Wi-Fi \u2022 Bravo Retail \u2022 School"));
    EXPECT_EQ(live.detail, QStringLiteral("IMEI: 356789012345678"));
    EXPECT_EQ(sheet->liveList()->resultModel()->rows().at(0).detail, QStringLiteral("IMEI: 356789012345678"))
        << "the IMEI list as Apple sends it reads like the text form";
    EXPECT_EQ(live.footer, QStringLiteral("Live fetched now"));
    saveScreenshot(sheet, QStringLiteral("search_live_results"));

    // Switching modes keeps the query, the results and the status.
    sheet->modeButton(SearchMode::Indexed)->click();
    sheet->modeButton(SearchMode::Live)->click();
    EXPECT_EQ(sheet->searchField()->text(), QStringLiteral("F2L"));
    EXPECT_EQ(headlines(sheet->liveList()).size(), 2);
    EXPECT_TRUE(sheet->liveStatusLabel()->isVisible());
}

// Emptying the query, however the text goes and in either mode, takes the live search with it: the results and
// the status of the old query do not stay under the empty field, a run for it still under way stops and writes
// nothing more, and live mode shows what it shows for an empty query when the sheet opens. The indexed list
// shows its own rows for the empty query.
TEST_F(SearchSheetTest, EmptyingTheQueryClearsTheLiveSearch) {
    const Item acme = addOrganization(QStringLiteral("Acme"));
    const Item bravo = addOrganization(QStringLiteral("Bravo"));
    server.setDevicesForClient(acme.clientID.toStdString(), {FakeApiServer::deviceResource("a1", "F2L-0001"),
                                                             FakeApiServer::deviceResource("a2", "C02-0001")});
    server.setDevicesForClient(bravo.clientID.toStdString(), {FakeApiServer::deviceResource("b1", "F2L-0002")});
    // X-1 exists in the index but not on the server, and F2L-0002 the other way round, so the
    // expected rows show which of the two lists is being read.
    ASSERT_TRUE(store->upsertIndexEntries({row(acme, QStringLiteral("F2L-0001")), row(bravo, QStringLiteral("X-1"))}));
    const auto escape = [this] { QTest::keyClick(sheet->searchField(), Qt::Key_Escape); };
    // One press for each character of "F2L": the query shrinks to "F2" and "F" before the third
    // press empties it.
    const auto backspaces = [this] {
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(sheet->searchField(), Qt::Key_Backspace);
    };
    const auto selectAndDelete = [this] {
        sheet->searchField()->selectAll();
        QTest::keyClick(sheet->searchField(), Qt::Key_Delete);
    };
    // Each case is a moment (run finished or under way), the mode the sheet is in when the text
    // goes, and the way it goes.
    const struct {
        const char* name;
        bool runUnderWay;
        SearchMode emptiedIn;
        std::function<void()> empty;
    } cases[] = {
        {"Escape after the run", false, SearchMode::Live, escape},
        {"Backspace after the run", false, SearchMode::Live, backspaces},
        {"Escape during the run", true, SearchMode::Live, escape},
        {"deleted during the run", true, SearchMode::Live, selectAndDelete},
        {"Escape in indexed mode after the run", false, SearchMode::Indexed, escape},
        {"Escape in indexed mode during the run", true, SearchMode::Indexed, escape},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a fresh sheet and state; in the first pass the pointer is still null.
        // The request log is cleared too, so that waiting for a count of 1 below sees this case's
        // request and not an earlier one.
        delete sheet.data();
        server.clearLog();
        if (c.runUnderWay) {
            // The first organization's device list is held, so the query goes while the run is surely under way.
            FakeApiServer::Reply held;
            held.body = R"({"data":[],"links":{"next":null}})";
            held.held = true;
            server.script("GET", "/v1/orgDevices", held);
        }
        // Taken per case, so the check at the end measures just the tokens this case's run asked
        // for.
        const size_t tokensBefore = server.issuedTokens().size();
        openSheet();
        QApplication::setActiveWindow(sheet);
        sheet->searchField()->setFocus();
        type(QStringLiteral("F2L"));
        QTest::keyClick(sheet->searchField(), Qt::Key_Return);
        if (c.runUnderWay) {
            // The request has reached the server and its reply is held, so the run is now in the
            // middle of the first organization.
            ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices") == 1; }));
        } else {
            ASSERT_TRUE(waitUntil([&] { return sheet->state()->liveRunsInFlight() == 0; }));
            ASSERT_EQ(headlines(sheet->liveList()), QStringList({"F2L-0001", "F2L-0002"}));
        }
        // The click may move the focus to the mode button, so the field gets it back before the
        // text is emptied.
        sheet->modeButton(c.emptiedIn)->click();
        sheet->searchField()->setFocus();

        // Created after the run has started or finished, so the signals of its start are not
        // counted.
        QSignalSpy writes(sheet->state(), &GlobalSearchState::liveStateChanged);
        c.empty();
        ASSERT_EQ(sheet->searchField()->text(), QString());
        // Emptying the query may itself announce changes, and those happen within the call above.
        // Whatever is added to the count after this point comes from something else, such as the
        // old run writing late.
        const int writesOfTheEmptying = writes.count();
        // Escape on a field with text empties it and must leave the sheet open.
        ASSERT_TRUE(sheet->isVisible());
        if (c.emptiedIn == SearchMode::Indexed) {
            EXPECT_EQ(headlines(sheet->indexedList()), QStringList({"F2L-0001", "X-1"}));
            sheet->modeButton(SearchMode::Live)->click();
        }
        // The held reply now arrives at a run whose query is gone. Without the release that run
        // could not return and the wait below would time out.
        server.releaseHeld();
        // Every run has returned: one that went on would have asked the next organization by now.
        ASSERT_TRUE(waitUntil([&] { return sheet->state()->liveRunsInFlight() == 0; }));
        processEvents();
        EXPECT_EQ(writes.count(), writesOfTheEmptying) << "the old query's run wrote on";
        if (c.runUnderWay) {
            // One token for the first organization. A run that carried on to Bravo would have
            // fetched a second one, giving tokensBefore + 2.
            EXPECT_EQ(server.issuedTokens().size(), tokensBefore + 1)
                << "the old query's run went on to the next organization";
        }
        GlobalSearchState* state = sheet->state();
        EXPECT_TRUE(state->liveResults().isEmpty());
        EXPECT_TRUE(state->liveSearchErrors().isEmpty());
        EXPECT_EQ(state->liveStatusText(), std::nullopt);
        EXPECT_FALSE(state->isLiveSearching());
        EXPECT_EQ(sheet->emptyStateTitle(), QStringLiteral("No Live Results"));
        EXPECT_FALSE(sheet->liveStatusLabel()->isVisible()) << sheet->liveStatusLabel()->text().toStdString();
        EXPECT_FALSE(sheet->queryChangedLabel()->isVisible());
        EXPECT_FALSE(sheet->liveProgress()->isVisible());
        EXPECT_FALSE(sheet->liveSearchButton()->isEnabled());
        EXPECT_EQ(sheet->liveSearchButton()->text(), QStringLiteral("Search All Organizations Now"));
        saveScreenshot(sheet, QStringLiteral("search_live_query_emptied"));
        // A query typed again counts as not searched yet, as on opening.
        type(QStringLiteral("F2L"));
        EXPECT_TRUE(sheet->queryChangedLabel()->isVisible());
        EXPECT_EQ(sheet->emptyStateTitle(), QStringLiteral("No Live Results"));
    }
}

// Return on "Search All Organizations Now" leaves the focus on it while its search runs; keys pressed
// meanwhile land there and start no second search, and the search ends as usual.
TEST_F(SearchSheetTest, TheLiveButtonKeepsTheFocusWhileItsSearchRuns) {
    // A single organization, so a single device list request is expected in total and a second
    // search would show up as a second request.
    addOrganization(QStringLiteral("Acme Schools"));
    // The organization's device list is held, so the keys come while the search is surely under way.
    FakeApiServer::Reply held;
    held.body = R"({"data":[],"links":{"next":null}})";
    held.held = true;
    server.script("GET", "/v1/orgDevices", held);
    openSheet();
    QApplication::setActiveWindow(sheet);
    type(QStringLiteral("F2L"));
    QPushButton* button = sheet->liveSearchButton();
    // Set after typing. Qt moves the focus away from a widget that gets disabled, so the button
    // can keep it during the search only by staying enabled.
    button->setFocus(Qt::TabFocusReason);
    // Delivered as the window system does, to whatever holds the sheet's focus.
    const auto press = [&](Qt::Key key) { QTest::keyClick(sheet->windowHandle(), key); };
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices") == 1; }));
    EXPECT_EQ(button->text(), QStringLiteral("Searching..."));
    EXPECT_EQ(QApplication::focusWidget(), button);
    // All three keys can activate a focused button, so each is tried while the search is held, and
    // the count of runs has to stay at 1.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Enter}) {
        press(key);
        processEvents();
        EXPECT_EQ(QApplication::focusWidget(), button) << int(key);
        EXPECT_TRUE(sheet->state()->isLiveSearching()) << int(key);
        EXPECT_EQ(sheet->state()->liveRunsInFlight(), 1) << int(key);
    }
    EXPECT_TRUE(sheet->isVisible());
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return sheet->state()->liveRunsInFlight() == 0; }));
    processEvents();
    // The held reply was an empty device list, hence 0 matches.
    EXPECT_EQ(sheet->liveStatusLabel()->text(), QStringLiteral("Live search complete. 0 match(es) across 1 org(s)."));
    EXPECT_EQ(server.count("GET", "/v1/orgDevices"), 1);
    EXPECT_EQ(QApplication::focusWidget(), button);
    EXPECT_EQ(button->text(), QStringLiteral("Search All Organizations Now"));
    // Had the focus slipped to the search field, the Space above would have been appended to the
    // query.
    EXPECT_EQ(sheet->searchField()->text(), QStringLiteral("F2L"));
}

TEST_F(SearchSheetTest, OpenHandsOnTheResultOnceAndClosingCancelsTheRun) {
    const Item acme = addOrganization(QStringLiteral("Acme"));
    const Item bravo = addOrganization(QStringLiteral("Bravo"));
    ASSERT_TRUE(store->upsertIndexEntries({row(acme, QStringLiteral("SER-1"))}));
    openSheet();
    sheet->modeButton(SearchMode::Indexed)->click();
    // An item view receives its mouse events on the viewport, so the click goes there, with the
    // button's position in row 0.
    QTest::mouseClick(sheet->indexedList()->viewport(), Qt::LeftButton, {}, sheet->indexedList()->openButtonCenter(0));
    // Comparing the whole list proves both that the right pair was handed on and that it happened
    // once.
    EXPECT_EQ(opened, (QList<QPair<QUuid, QString>>{{acme.id, QStringLiteral("SER-1")}}));
    EXPECT_FALSE(sheet->isVisible());

    // Escape closes the sheet during a live run; the run stops before the next organization.
    delete sheet.data();
    openSheet();
    // Typed in lower case, and the run is then started on the state directly instead of through
    // the button or Return.
    type(QStringLiteral("ser"));
    sheet->state()->runLiveSearch();
    // The sheet owns its state, so this pointer has to be null once the sheet is deleted, even
    // though a run was started on it.
    QPointer<GlobalSearchState> state = sheet->state();
    // The first token shows that the run has begun with the first organization.
    ASSERT_TRUE(waitUntil([&] { return server.issuedTokens().size() == 1; }));
    // Sent to the sheet itself, not to the search field, where Escape would empty the query
    // instead of closing.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
    delete sheet.data();
    EXPECT_FALSE(state);
    // Past any pause, a run that went on would ask the next organization; the count is taken once every
    // run has ended.
    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
    EXPECT_EQ(server.issuedTokens().size(), 1u) << "the run went on to the next organization";
    // Bravo matters just by existing as the next organization the run could have gone on to.
    Q_UNUSED(bravo);
}

// "Global Search" in the real main window, "Open" on a result of each list: the organization is selected
// and its dashboard, after syncing, has the device selected.
TEST_F(SearchSheetTest, OpenFromBothListsSelectsTheDeviceInItsDashboard) {
    const Item acme = addOrganization(QStringLiteral("Acme"));
    const Item bravo = addOrganization(QStringLiteral("Bravo"));
    server.setDevicesForClient(acme.clientID.toStdString(), {FakeApiServer::deviceResource("a1", "ACME-0001"),
                                                             FakeApiServer::deviceResource("a2", "ACME-0002")});
    server.setDevicesForClient(bravo.clientID.toStdString(), {FakeApiServer::deviceResource("b1", "BRAVO-0001"),
                                                              FakeApiServer::deviceResource("b2", "BRAVO-0002")});
    // BRAVO-0002 is the one indexed device, so BRAVO-0001 further down can be found by a live
    // search alone.
    ASSERT_TRUE(store->upsertIndexEntries({row(bravo, QStringLiteral("BRAVO-0002"))}));

    window = new MainWindow(context);
    QSignalSpy started(window.data(), &MainWindow::startupFinished);
    window->show();
    ASSERT_TRUE(waitUntil([&] { return started.count() > 0; }));
    ASSERT_EQ(window->state().selectedOrganizationID, acme.id);
    // Gives the serial number of the selected device once the dashboard shows this organization,
    // has finished loading and has exactly one device selected; otherwise an empty string, so it
    // can be polled. The size check comes before begin() is dereferenced. The dashboard is fetched
    // anew on each call, as the selected organization changes during the test.
    const auto selectedIn = [&](const Item& org) {
        DashboardWidget* dashboard = window->dashboard();
        return dashboard && dashboard->view()->item().id == org.id && !dashboard->view()->isLoading() &&
                       dashboard->view()->selectedDeviceIDs().size() == 1
                   ? *dashboard->view()->selectedDeviceIDs().begin()
                   : QString();
    };
    const auto findSheet = [&] { return window->findChild<GlobalSearchSheet*>(); };

    // Indexed: another organization.
    window->globalSearchAction()->trigger();
    ASSERT_TRUE(findSheet());
    EXPECT_TRUE(window->state().showGlobalSearchSheet);
    GlobalSearchSheet* s = findSheet();
    s->modeButton(SearchMode::Indexed)->click();
    QTest::keyClicks(s->searchField(), QStringLiteral("bravo-0002"));
    ASSERT_EQ(s->indexedList()->resultModel()->rowCount(), 1);
    QTest::mouseClick(s->indexedList()->viewport(), Qt::LeftButton, {}, s->indexedList()->openButtonCenter(0));
    EXPECT_EQ(window->state().selectedOrganizationID, bravo.id);
    ASSERT_TRUE(waitUntil([&] { return selectedIn(bravo) == QStringLiteral("BRAVO-0002"); }));
    // The old sheet has to be gone before the action is triggered again, or the next lookup could
    // return it instead of the new one.
    ASSERT_TRUE(waitUntil([&] { return !findSheet(); }));
    EXPECT_FALSE(window->state().showGlobalSearchSheet);

    // Live: the organization already selected, so its dashboard also syncs again.
    const QUuid refreshBefore = window->state().refreshRequestID;
    window->globalSearchAction()->trigger();
    s = findSheet();
    ASSERT_TRUE(s);
    QTest::keyClicks(s->searchField(), QStringLiteral("BRAVO-0001"));
    QTest::keyClick(s->searchField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return s->state()->liveRunsInFlight() == 0; }));
    processEvents();
    ASSERT_EQ(s->liveList()->resultModel()->rowCount(), 1);
    QTest::mouseClick(s->liveList()->viewport(), Qt::LeftButton, {}, s->liveList()->openButtonCenter(0));
    EXPECT_NE(window->state().refreshRequestID, refreshBefore);
    ASSERT_TRUE(waitUntil([&] { return selectedIn(bravo) == QStringLiteral("BRAVO-0001"); }));
}

// Opening a result from the keyboard leaves the keyboard on the device it opened: the table has focus and
// its current row is that device, also when the device arrives only with the organization's sync.
TEST_F(SearchSheetTest, OpeningAResultPutsTheKeyboardOnTheSelectedRow) {
    const Item acme = addOrganization(QStringLiteral("Acme"));
    const Item bravo = addOrganization(QStringLiteral("Bravo"));
    server.setDevicesForClient(acme.clientID.toStdString(), {FakeApiServer::deviceResource("a1", "ACME-0001")});
    server.setDevicesForClient(bravo.clientID.toStdString(), {FakeApiServer::deviceResource("b1", "BRAVO-0001"),
                                                              FakeApiServer::deviceResource("b2", "BRAVO-0002"),
                                                              FakeApiServer::deviceResource("b3", "BRAVO-0003")});
    ASSERT_TRUE(store->upsertIndexEntries(
        {row(bravo, QStringLiteral("BRAVO-0002")), row(bravo, QStringLiteral("BRAVO-0003"))}));

    window = new MainWindow(context);
    QSignalSpy started(window.data(), &MainWindow::startupFinished);
    window->show();
    window->activateWindow();
    // Focus can be checked only in an active window, so the test waits for the activation as well
    // as for startup.
    ASSERT_TRUE(waitUntil([&] { return started.count() > 0 && QApplication::activeWindow() == window; }));
    // Returns the serial number under the keyboard, or an empty string unless the window is
    // active, the focus is in Bravo's device table and the current row is also selected. Current
    // and selected are separate in Qt, so both are checked.
    const auto keyboardOnDevice = [&]() -> QString {
        if (QApplication::activeWindow() != window)
            return QString();
        auto* table = qobject_cast<QTableView*>(QApplication::focusWidget());
        if (!table || table->objectName() != QStringLiteral("deviceTable") || !window->dashboard() ||
            window->dashboard()->view()->item().id != bravo.id)
            return QString();
        const QModelIndex current = table->currentIndex();
        const bool selected = table->selectionModel()->isRowSelected(current.row(), current.parent());
        // The current cell may be in another column, so the serial number is read from column 0 of
        // the same row.
        return selected ? current.siblingAtColumn(0).data(DeviceListModel::SerialRole).toString() : QString();
    };

    // Another organization, then one already shown (which syncs again, hiding the table for a while).
    for (const QString& serial : {QStringLiteral("BRAVO-0002"), QStringLiteral("BRAVO-0003")}) {
        SCOPED_TRACE(serial.toStdString());
        // Puts the focus outside the device table first, so finding it there afterwards shows that
        // opening the result moved it.
        window->findChild<QWidget*>(QStringLiteral("organizationList"))->setFocus();
        window->globalSearchAction()->trigger();
        GlobalSearchSheet* s = window->findChild<GlobalSearchSheet*>();
        ASSERT_TRUE(s);
        s->modeButton(SearchMode::Indexed)->click();
        QTest::keyClicks(s->searchField(), serial);
        ASSERT_EQ(s->indexedList()->resultModel()->rowCount(), 1);
        s->indexedList()->setFocus();
        // Return acts on the current row, so the single match is made current before the key
        // press.
        s->indexedList()->setCurrentIndex(s->indexedList()->model()->index(0, 0));
        QTest::keyClick(s->indexedList(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return !window->findChild<GlobalSearchSheet*>(); }));
        // The desktop gives the window back its activation when the sheet goes; the offscreen platform does not.
        window->activateWindow();
        // Focus and loading are polled together: a table that has the focus before the sync and
        // loses it when hidden must not count as success.
        ASSERT_TRUE(waitUntil([&] {
            return keyboardOnDevice() == serial && !window->dashboard()->view()->isLoading();
        })) << "focus is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
    }
}

} // namespace

// A row's footer is cut only where the row lacks the room: at its own width (however that rounds) it
// stays whole beside the badge, and only a narrower row shortens it.
TEST(SearchResultFooter, ElidedOnlyWithoutRoom) {
    const QFont font = QApplication::font();
    // Measures in a copy of the font at 0.8 of its point size, the size assumed for the footer
    // text.
    const QFontMetricsF small([&] {
        QFont f = font;
        f.setPointSizeF(font.pointSizeF() * 0.8);
        return f;
    }());
    for (const bool stale : {false, true}) {
        for (const char* footer :
             {"Live fetched 37 sec. ago", "Synced 3 days ago", "Live fetched now", "Synced 2 hr. ago"}) {
            SCOPED_TRACE(footer);
            SearchResultRow row;
            row.footer = QString::fromLatin1(footer);
            row.stale = stale;
            const int roomy = 400;
            EXPECT_EQ(SearchResultDelegate::shownFooter(row, font, roomy), row.footer);
            // The width the footer needs, rounded up, plus 60 for the badge on a stale row. A text
            // 101.3 wide gives 102, or 162 when stale. Rounding down would give 101, less than the
            // text itself.
            const int own = int(std::ceil(small.horizontalAdvance(row.footer))) + (stale ? 60 : 0);
            EXPECT_EQ(SearchResultDelegate::shownFooter(row, font, own), row.footer);
            // Half the width is too little in both cases: in the example 51 for a text of 102, or
            // 81 on a stale row, of which the badge's 60 leave 21.
            EXPECT_NE(SearchResultDelegate::shownFooter(row, font, own / 2), row.footer);
        }
    }
}
