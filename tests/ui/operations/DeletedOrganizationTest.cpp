#include "support/ui/MainWindowFixture.h"

#include "common/WorkTracker.h"
#include "operations/BulkAssignment.h"
#include "operations/InventoryExport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/main/MainWindow.h"
#include "ui/operations/BulkAssignSheet.h"
#include "ui/operations/ExportOptionsSheet.h"
#include "ui/operations/FetchProgressSheet.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>

namespace {
// A run that shows the "Fetching Data..." sheet, how it is started from the dashboard, and the status text it
// shows while the second device's lookup is on its way.
struct FetchRun {
    const char* name;
    std::function<void(DashboardWidget*)> start;
    const char* secondDeviceStatus;
};

void PrintTo(const FetchRun& run, std::ostream* os) {
    *os << run.name;
}

const FetchRun kFetchRuns[] = {
    {"LoadDMS",
     [](DashboardWidget* dashboard) {
         dashboard->findChild<QAction*>(QStringLiteral("loadDMSAction"))->trigger();
         QMessageBox* box = visibleMessageBox(dashboard, QStringLiteral("Load DMS Names?"));
         ASSERT_TRUE(box);
         messageBoxButton(box, QStringLiteral("Start Fetch"))->click();
     },
     "Fetching 2 of 3: "},
    {"Export",
     [](DashboardWidget* dashboard) {
         dashboard->findChild<QAction*>(QStringLiteral("exportAction"))->trigger();
         auto* options = static_cast<ExportOptionsSheet*>(visibleChild(dashboard, "ExportOptionsSheet"));
         ASSERT_TRUE(options);
         options->exportButton()->click();
     },
     "Processing 2 of 3: "},
};
} // namespace

class DeletedOrganizationFetchTest : public MainWindowFixture, public ::testing::WithParamInterface<FetchRun> {};

// The organization is deleted while its "Fetching Data..." sheet works through its devices: the sheet closes
// with it, nothing more is asked or offered in its name, and the next organization's "Refresh Current" (its
// shortcut, as the window system delivers it) syncs at once.
TEST_P(DeletedOrganizationFetchTest, TheSheetClosesWithItsOrganization) {
    // Three assigned devices whose server only a lookup names; the second lookup is held.
    serveDevices(3, "C02DEL", {"S7"});
    for (const char* id : {"A0", "A1", "A2"})
        server.setAssignedServer(id, "S7", "Remote MDM");
    FakeApiServer::Reply held{200,
                              R"({"data":{"type":"mdmServers","id":"S7","attributes":{"serverName":"Remote MDM"}}})"};
    held.held = true;
    server.script("GET", "/v1/orgDevices/A1/assignedServer", held);
    openWindow();
    ASSERT_TRUE(window->dashboard());
    DashboardWidget* dashboard = window->dashboard();
    dashboard->view()->setCoordinator(&coordinator);
    int savesOffered = 0;
    dashboard->setSavePathProvider([&](const QString&) {
        ++savesOffered;
        return QString();
    });

    GetParam().start(dashboard);
    auto* sheet = dashboard->findChild<FetchProgressSheet*>();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitUntil([&] {
        return sheet->isVisible() && sheet->statusLabel()->text().startsWith(GetParam().secondDeviceStatus) &&
               server.count("GET", "/v1/orgDevices/A1/assignedServer") == 1;
    }));

    const qsizetype runsOfB = completedRuns(orgB.id);
    runTask(window->deleteOrganization(orgA));
    processEvents();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(QApplication::activeModalWidget());
    ASSERT_EQ(dashboard->view()->item().id, orgB.id);
    ASSERT_TRUE(waitUntil([&] { return completedRuns(orgB.id) > runsOfB && !dashboard->view()->isLoading(); }));

    QApplication::setActiveWindow(window);
    const std::optional<QUuid> refreshBefore = dashboard->view()->lastAppliedRefreshRequestID();
    QTest::keyClick(window->windowHandle(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_NE(dashboard->view()->lastAppliedRefreshRequestID(), refreshBefore);
    EXPECT_TRUE(dashboard->view()->isLoading());
    ASSERT_TRUE(waitUntil([&] { return !dashboard->view()->isLoading(); }));
    EXPECT_EQ(completedRuns(orgB.id), runsOfB + 2);

    server.releaseHeld();
    ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
    processEvents();
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/A2/assignedServer"), 0);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(dashboard->view()->progress().statusText(), QString());
    EXPECT_EQ(savesOffered, 0);
    EXPECT_FALSE(dashboard->exporter()->isExporting());
}

INSTANTIATE_TEST_SUITE_P(Runs, DeletedOrganizationFetchTest, ::testing::ValuesIn(kFetchRuns),
                         [](const ::testing::TestParamInfo<FetchRun>& info) { return std::string(info.param.name); });

class DeletedOrganizationBulkTest : public MainWindowFixture {};

// The organization is deleted while the bulk sheet's request is on its way. The server accepts it: the sheet
// says so, with the deletion, and offers no further run (no "Missing private key" for an organization that is
// gone); "Cancel" closes it and leaves the next organization's dashboard free to use.
TEST_F(DeletedOrganizationBulkTest, TheSheetTellsWhatTheServerAcceptedAndOffersNoFurtherRun) {
    serveDevices(3, "C02DEL");
    server.setServers(servers({{"S1", "Main MDM"}}));
    openWindow();
    DashboardWidget* dashboard = window->dashboard();
    ASSERT_TRUE(dashboard);
    dashboard->findChild<QAction*>(QStringLiteral("bulkAssignAction"))->trigger();
    auto* sheet = static_cast<BulkAssignSheet*>(visibleChild(dashboard, "BulkAssignSheet"));
    ASSERT_TRUE(sheet);
    sheet->serialEditor()->setPlainText(QStringLiteral("C02DEL1000\nC02DEL1001\nC02DEL1002"));
    sheet->serverPicker()->setCurrentIndex(1);
    ASSERT_TRUE(sheet->primaryButton()->isEnabled());
    FakeApiServer::Reply held{201, R"({"data":{"type":"orgDeviceActivities","id":"a"}})"};
    held.held = true;
    server.script("POST", "/v1/orgDeviceActivities", held);
    QApplication::setActiveWindow(sheet);
    sheet->primaryButton()->setFocus(Qt::TabFocusReason);
    sheet->primaryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/v1/orgDeviceActivities") == 1; }));

    runTask(window->deleteOrganization(orgA));
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !sheet->model()->isProcessing(); }));
    processEvents();
    const QString told = QStringLiteral("The organization was deleted. The server accepted 3 device operation(s).");
    ASSERT_EQ(visibleChild(window->dashboard(), "BulkAssignSheet"), sheet);
    EXPECT_EQ(sheet->statusLabel()->text(), told);
    for (QWidget* w : QList<QWidget*>{sheet->primaryButton(), sheet->segment(0), sheet->segment(1),
                                      sheet->serverPicker(), sheet->importButton()})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_TRUE(sheet->serialEditor()->isReadOnly());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
    saveScreenshot(sheet, QStringLiteral("bulk_sheet_organization_deleted"));

    // The button the run was started with sends nothing more in the deleted organization's name.
    sheet->primaryButton()->click();
    sheet->model()->startBulkOperation();
    ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
    EXPECT_EQ(sheet->statusLabel()->text(), told);
    EXPECT_EQ(server.count("POST", "/v1/orgDeviceActivities"), 1);
    // Nothing is read again for it either.
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/A0"), 0);

    QPointer<BulkAssignSheet> closing(sheet);
    QTest::keyClick(sheet->windowHandle(), Qt::Key_Return); // on "Cancel"
    processEvents();
    EXPECT_FALSE(closing && closing->isVisible());
    EXPECT_FALSE(window->dashboard()->isBulkSheetPresented());
    EXPECT_FALSE(QApplication::activeModalWidget());
    EXPECT_EQ(window->dashboard()->view()->item().id, orgB.id);
}
