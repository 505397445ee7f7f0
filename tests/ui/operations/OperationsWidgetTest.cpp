/*
 * Drives a shown dashboard through its row menu, selection bar, toolbar action and keyboard, then
 * checks both what the widgets show and what reached the fake API server. The order in each test
 * matters: the server's devices and scripted replies are set first, showOrg loads them, and only
 * then does the operation start. Where requests are checked as a whole, the log is cleared after
 * the load so that only the operation's own traffic is left. Operations run on after the click
 * that starts them, so the tests wait on stored rows or counters before they look at the outcome.
 */
#include "operations/OperationsFixture.h"

#include "support/ui/WidgetTestSupport.h"
#include "ui/KeyboardContextMenu.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/dashboard/ShownDashboard.h"
#include "ui/operations/FetchProgressSheet.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

class OperationsWidgetTest : public ShownDashboard<OperationsFixture> {
protected:
    // The servers are set before the dashboard is shown. S4's name holds an ampersand and markup,
    // so each menu that lists the servers also shows whether names are taken literally.
    void SetUp() override {
        OperationsFixture::SetUp();
        server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Lab MDM"}, {"S4", "R&D <b>MDM</b>"}}));
        showDashboard(&lookupCoordinator);
    }
    QAction* toolbarAction(const char* name) const { return widget->findChild<QAction*>(QLatin1String(name)); }
    static QStringList texts(const QMenu* menu) {
        QStringList out;
        // Action texts are returned raw, mnemonic escapes included: a server named "R&D" is listed
        // as "R&&D".
        for (const QAction* a : menu->actions())
            out << a->text();
        return out;
    }
    // The dashboard with popups drawn where they opened (a popup is a window of its own).
    void saveWithPopups(const QString& name, const QList<QWidget*>& popups) {
        // Grabbing the widget renders only its own window, so each popup is grabbed separately and
        // painted at its screen position mapped back into the widget.
        QPixmap shot = widget->grab();
        QPainter p(&shot);
        for (QWidget* popup : popups)
            p.drawPixmap(widget->mapFromGlobal(popup->pos()), popup->grab());
        // Painting has to end before the pixmap is saved. The folder is made first because saving
        // a pixmap does not create missing folders.
        p.end();
        QDir().mkpath(QStringLiteral(PELLORAN_SCREENSHOT_DIR));
        shot.save(QStringLiteral(PELLORAN_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
    }
    DashboardView* dashboard() const { return widget->view(); }
};

TEST_F(OperationsWidgetTest, ContextMenuListsTheServersLiterallyAndAssignsTheSelection) {
    server.setDevices(
        {unassigned("D1", "SER1"), unassigned("D2", "SER2"), device("D3", "SER3", "S1"), unassigned("D4", "SER4")});
    showOrg(orgA);
    server.clearLog();
    // The selection is keyed by serial number, while the requests name the API ids: SER1 and SER2
    // here become D1 and D2 in the activity below.
    dashboard()->setSelectedDeviceIDs({"SER1", "SER2"});
    processEvents();

    auto* table = child<QTableView>("deviceTable");
    emit table->customContextMenuRequested(QPoint(40, 40));
    processEvents();
    auto* menu = widget->findChild<QMenu*>(QStringLiteral("deviceContextMenu"));
    ASSERT_TRUE(menu);
    // The order is asserted because the steps below take the first action to be the one with the
    // server submenu.
    ASSERT_EQ(texts(menu), (QStringList{"Assign to DMS...", "Unassign Server"}));
    QMenu* servers = menu->actions().first()->menu();
    ASSERT_TRUE(servers);
    // "&" stays an ampersand and markup stays text.
    EXPECT_EQ(texts(servers), (QStringList{"Main MDM", "Lab MDM", "R&&D <b>MDM</b>"}));
    for (const QAction* a : servers->actions())
        EXPECT_TRUE(a->isEnabled());
    // Highlighting the action and opening the submenu by hand, 4 pixels over the menu's right
    // edge, serves the picture only. The assignment below triggers the submenu's action directly.
    menu->setActiveAction(menu->actions().first());
    servers->popup(menu->pos() + QPoint(menu->width() - 4, 4));
    processEvents();
    saveWithPopups(QStringLiteral("operations_context_menu"), {menu, servers});

    // Taken before the trigger, as the wait below measures from this moment. Triggering the action
    // in code does not close the menu, so that is done by hand afterwards.
    const QDateTime started = clock.now();
    servers->actions().at(1)->trigger();
    menu->close();
    // The task runs on its own: wait for the refetch's write, 4 s of virtual time later.
    ASSERT_TRUE(waitUntil([&] { return indexRows(orgA.id).value("D2").lastSyncedAt >= started.addSecs(4); }));
    processEvents();
    // Entry 1 of the submenu is "Lab MDM", hence S2, and both devices travel in a single activity.
    EXPECT_EQ(activities(), (QList<Activity>{{"ASSIGN_DEVICES", "S2", {"D1", "D2"}}}));
    // The table shows the new server for both rows.
    QStringList shown;
    // Column 2 is the serial number and column 3 the server. The text comparison lets SER1 and
    // SER2 through and leaves out SER3 and SER4, whatever order the rows are in.
    for (int row = 0; row < table->model()->rowCount(); ++row)
        if (table->model()->index(row, 2).data().toString() <= "SER2")
            shown << table->model()->index(row, 3).data().toString();
    EXPECT_EQ(shown, (QStringList{"Lab MDM", "Lab MDM"}));
    saveScreenshot(widget.get(), QStringLiteral("operations_after_assignment"));
}

TEST_F(OperationsWidgetTest, SelectionBarOffersTheServersAndUnassign) {
    // The two devices sit on different servers, so one click on unassign must yield two
    // activities, one for S1 with D1 and one for S2 with D2.
    server.setDevices({device("D1", "SER1", "S1"), device("D2", "SER2", "S2")});
    showOrg(orgA);
    server.clearLog();
    dashboard()->setSelectedDeviceIDs({"SER1", "SER2"});
    processEvents();
    auto* assign = child<QToolButton>("assignMenuButton");
    ASSERT_TRUE(assign && assign->isVisible());
    EXPECT_EQ(texts(assign->menu()), (QStringList{"Main MDM", "Lab MDM", "R&&D <b>MDM</b>"}));
    const QDateTime started = clock.now();
    child<QPushButton>("unassignButton")->click();
    ASSERT_TRUE(waitUntil([&] { return indexRows(orgA.id).value("D2").lastSyncedAt >= started.addSecs(4); }));
    EXPECT_EQ(deviceReads(), (QStringList{"D1", "D2"}));
    EXPECT_EQ(activities(), (QList<Activity>{{"UNASSIGN_DEVICES", "S1", {"D1"}}, {"UNASSIGN_DEVICES", "S2", {"D2"}}}));
}

TEST_F(OperationsWidgetTest, LoadDMSConfirmsThenShowsTheProgressSheetUntilCancel) {
    // Three assigned devices whose server the list does not name.
    server.setDevices({device("L1", "SER1", "S7"), device("L2", "SER2", "S7"), device("L3", "SER3", "S7")});
    for (const char* id : {"L1", "L2", "L3"})
        server.setAssignedServer(id, "S7", "Remote MDM");
    FakeApiServer::Reply slow =
        answer(200, R"({"data":{"type":"mdmServers","id":"S7","attributes":{"serverName":"Remote MDM"}}})");
    // Only L2's answer is held. The run therefore gets past L1 and stands still at "2 of 3" for as
    // long as the sheet is examined.
    slow.held = true;
    server.script("GET", "/v1/orgDevices/L2/assignedServer", slow);
    showOrg(orgA);

    toolbarAction("loadDMSAction")->trigger();
    processEvents();
    QMessageBox* box = visibleMessageBox(widget.get(), QStringLiteral("Load DMS Names?"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->informativeText(),
              "This will fetch DMS names for 3 devices.\n\nEstimated time: 3 seconds\n\nDo you want to continue?");
    ASSERT_TRUE(messageBoxButton(box, "Cancel"));
    saveScreenshot(box, QStringLiteral("operations_load_dms_confirmation"));
    messageBoxButton(box, "Start Fetch")->click();

    auto* sheet = widget->findChild<FetchProgressSheet*>();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(
        waitUntil([&] { return sheet->isVisible() && sheet->statusLabel()->text().startsWith("Fetching 2 of 3"); }));
    // One device of three is done, and a third of 1000 without its fraction is 333.
    EXPECT_EQ(sheet->progressBar()->value(), 333);
    saveScreenshot(sheet, QStringLiteral("operations_progress_sheet"));

    // The sheet must go at the click, while L2's lookup is still unanswered. Only then is the
    // answer released, which brings the lookup count to 2: L1 and L2.
    sheet->cancelButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    server.releaseHeld();
    // The device under way is finished and stored; the third is never asked for.
    ASSERT_TRUE(waitUntil([&] { return metrics(orgA.id).lookupCount == 2; }));
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/L3/assignedServer"), 0);
    EXPECT_EQ(cacheRows(orgA.id).value("L2").resolutionSource, "liveLookup");
    EXPECT_FALSE(sheet->isVisible());
    // Once the run is over no progress text lingers in the toolbar as if the fetch were still going.
    ASSERT_TRUE(waitUntil([&] { return !dashboard()->progress().isGenerating(); }));
    processEvents();
    EXPECT_FALSE(widget->findChild<QLabel*>(QStringLiteral("exportStatusLine"))->isVisible())
        << widget->findChild<QLabel*>(QStringLiteral("exportStatusLine"))->text().toStdString();
}

TEST_F(OperationsWidgetTest, AnEarlyStopStaysReadableAfterTheSheetCloses) {
    std::vector<std::string> list;
    for (int i = 1; i <= 4; ++i) {
        const std::string id = "L" + std::to_string(i);
        list.push_back(device(id, "SER" + std::to_string(i)));
        // Five throttled answers are queued for each device, so that repeated tries of the same
        // lookup meet throttling too.
        server.script("GET", "/v1/orgDevices/" + id + "/assignedServer",
                      std::vector<FakeApiServer::Reply>(5, throttled()));
    }
    server.setDevices(list);
    showOrg(orgA);
    auto* notice = child<QLabel>("lookupNotice");
    ASSERT_TRUE(notice);
    // The row has to start hidden, or finding it visible after the run would prove nothing.
    EXPECT_FALSE(child<QWidget>("lookupNoticeRow")->isVisible());
    toolbarAction("loadDMSAction")->trigger();
    processEvents();
    messageBoxButton(visibleMessageBox(widget.get(), QStringLiteral("Load DMS Names?")), "Start Fetch")->click();
    ASSERT_TRUE(waitUntil([&] { return metrics(orgA.id).lookupCount == 4; }));
    processEvents();
    EXPECT_FALSE(widget->findChild<FetchProgressSheet*>()->isVisible());
    EXPECT_TRUE(child<QWidget>("lookupNoticeRow")->isVisible());
    EXPECT_EQ(notice->text(), "Stopped early due to repeated throttling. Please retry later.");
    saveScreenshot(widget.get(), QStringLiteral("operations_lookup_stopped_notice"));
}

// Shift+F10 in the table opens the row menu at the current row, as the Menu key does; its actions apply to
// the selection.
TEST_F(OperationsWidgetTest, ShiftF10OpensTheRowMenuAtTheCurrentRow) {
    KeyboardContextMenu::install();
    server.setDevices({unassigned("D1", "SER1"), unassigned("D2", "SER2"), unassigned("D3", "SER3")});
    showOrg(orgA);
    auto* table = child<QTableView>("deviceTable");
    ASSERT_TRUE(table);
    // The row is found by its serial number, so the test does not depend on how the table sorts.
    QModelIndex current;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        if (table->model()->index(row, 2).data().toString() == "SER2")
            current = table->model()->index(row, 0);
    ASSERT_TRUE(current.isValid());
    table->setFocus();
    // Sets the current row and the selection together: the first decides where the menu opens, the
    // second what its actions apply to.
    table->selectionModel()->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    processEvents();
    ASSERT_EQ(dashboard()->selectedDeviceIDs(), QSet<QString>{"SER2"});

    QTest::keyClick(table, Qt::Key_F10, Qt::ShiftModifier);
    processEvents();
    auto* menu = widget->findChild<QMenu*>(QStringLiteral("deviceContextMenu"));
    ASSERT_TRUE(menu && menu->isVisible());
    EXPECT_EQ(texts(menu), (QStringList{"Assign to DMS...", "Unassign Server"}));
    // visualRect is in viewport coordinates, so the mapping goes through the viewport; mapping
    // through the table itself would be off by the headers.
    EXPECT_EQ(menu->pos(), table->viewport()->mapToGlobal(table->visualRect(current).center()));
    QTest::keyClick(menu, Qt::Key_Escape);
    processEvents();
    // The closed menu must be gone from the widget tree, not merely hidden. Otherwise the same
    // search after the plain F10 would find the old one.
    EXPECT_FALSE(widget->findChild<QMenu*>(QStringLiteral("deviceContextMenu")));

    // F10 alone is not the menu key.
    QTest::keyClick(table, Qt::Key_F10);
    processEvents();
    EXPECT_FALSE(widget->findChild<QMenu*>(QStringLiteral("deviceContextMenu")));
}
