// The main road through the real widgets: add an organization through the sheet, select it, and see its
// devices arrive from the API peer, with the index rows and metrics in the store file.
#include "api/SyncCoordinator.h"
#include "common/Clock.h"
#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "dashboard/OperationProgress.h"
#include "operations/DeviceAssignment.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestApp.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/main/AddOrgSheet.h"
#include "ui/main/MainWindow.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>

#include <gtest/gtest.h>

namespace {

// The application's pieces with the store as a file in the scratch folder, opened by each test.
class EndToEnd : public ::testing::Test, public TestApp<> {};

TEST_F(EndToEnd, AddedOrganizationSyncsItsDevicesIntoTheTableAndTheStoreFile) {
    const TestKeyPair key = generateP256Key();
    server.start();
    server.setDeviceShape(FakeApiServer::DeviceShape::RelationshipData);
    server.addClient({"BUSINESSAPI.e2e", "team-e2e", "key-e2e", key.publicPem.toStdString()});
    std::vector<std::string> devices;
    for (int i = 1; i <= 150; ++i)
        devices.push_back(
            FakeApiServer::deviceResource("DEV" + std::to_string(i), "SER" + std::to_string(i), i % 2 ? "SRV1" : ""));
    server.setDevices(devices, 100);
    server.setServers(R"([{"type":"mdmServers","id":"SRV1","attributes":{"serverName":"Main MDM"}}])");

    const QString storePath = QDir(folder).filePath("default.store");
    store = Store::openFile(storePath);
    ASSERT_TRUE(store);
    const AppContext context = makeContext();

    QPointer<MainWindow> window = new MainWindow(context);
    QSignalSpy started(window.data(), &MainWindow::startupFinished);
    window->show();
    ASSERT_TRUE(waitUntil([&] { return started.count() > 0; }));

    window->addOrganizationAction()->trigger();
    QPointer<AddOrgSheet> sheet;
    for (AddOrgSheet* s : window->findChildren<AddOrgSheet*>())
        if (s->isVisible())
            sheet = s;
    ASSERT_TRUE(sheet);
    sheet->nameField()->setText("Acme Corp");
    sheet->clientIDField()->setText("BUSINESSAPI.e2e");
    sheet->teamIDField()->setText("team-e2e");
    sheet->keyIDField()->setText("key-e2e");
    sheet->privateKeyEditor()->setPlainText(key.pkcs8Pem);
    sheet->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet; }));

    DashboardWidget* dashboard = window->dashboard();
    ASSERT_NE(dashboard, nullptr);
    DashboardView* view = dashboard->view();
    ASSERT_TRUE(waitUntil([&] { return view->deviceList().devices().size() == 150 && !view->isLoading(); }));
    processEvents();
    auto* table = dashboard->findChild<QTableView*>();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->model()->rowCount(), 150);
    saveScreenshot(window, "e2e-dashboard-after-add");
    delete window.data();

    // Everything the sync recorded is in the file, read back through a second connection.
    const QUuid orgID = store->items().value().first().id;
    store.reset();
    std::unique_ptr<Store> reopened = Store::openFile(storePath);
    ASSERT_TRUE(reopened);
    const auto index = reopened->indexEntries(orgID).value();
    EXPECT_EQ(index.size(), 150);
    int named = 0;
    for (const GlobalDeviceIndexEntry& row : index)
        named += row.assignedServerName == "Main MDM";
    EXPECT_EQ(named, 75);
    bool ok = false;
    const auto metrics = reopened->metricsFor(orgID, &ok);
    ASSERT_TRUE(metrics);
    EXPECT_TRUE(metrics->lastRunSucceeded);
    EXPECT_TRUE(metrics->lastRunAt.has_value());
    server.stop();
}

// DMS names as Apple's API gives them: device lists and reads name the server only as a link. Names found by
// Load DMS survive an organization refresh and the next sync, and an assignment's name survives its
// refetch: shown in the table, cached and indexed.
TEST_F(EndToEnd, LookedUpAndAssignedNamesSurviveARefreshASyncAndTheRefetch) {
    const TestKeyPair key = generateP256Key();
    server.start(); // the links-only shape is the peer's default
    server.addClient({"BUSINESSAPI.e2e", "team-e2e", "key-e2e", key.publicPem.toStdString()});
    server.setServers(FakeApiServer::serverResources({{"S1", "Main MDM"}, {"S2", "Lab MDM"}, {"S3", "Spare MDM"}}));
    // A1 and A2 start unassigned.
    std::vector<std::string> devices = {FakeApiServer::deviceResource("L1", "SERL1", "S1"),
                                        FakeApiServer::deviceResource("L2", "SERL2", "S2")};
    for (const char* id : {"A1", "A2"}) {
        std::string r = FakeApiServer::deviceResource(id, std::string("SER") + id);
        r.replace(r.find("\"ASSIGNED\""), 10, "\"UNASSIGNED\"");
        devices.push_back(r);
    }
    server.setDevices(devices);

    store = Store::openFile(QDir(folder).filePath("default.store"));
    ASSERT_TRUE(store);
    VirtualSleeper coordinatorSleeper(clock);
    SyncCoordinator coordinator(clock, coordinatorSleeper);
    const AppContext context = makeContext();
    Item org;
    org.id = QUuid::createUuid();
    org.name = QStringLiteral("Acme Corp");
    org.type = OrgType::Business;
    org.clientID = QStringLiteral("BUSINESSAPI.e2e");
    org.teamID = QStringLiteral("team-e2e");
    org.keyID = QStringLiteral("key-e2e");
    org.addedDate = clock.now();
    ASSERT_TRUE(store->insertItem(org));
    secrets.put(OrganizationCredentialStore::accountName(org.id), key.pkcs8Pem);

    QPointer<MainWindow> window = new MainWindow(context);
    QSignalSpy started(window.data(), &MainWindow::startupFinished);
    window->show();
    ASSERT_TRUE(waitUntil([&] { return started.count() > 0; }));
    DashboardWidget* dashboard = window->dashboard();
    ASSERT_NE(dashboard, nullptr);
    DashboardView* view = dashboard->view();
    view->setCoordinator(&coordinator);
    const auto synced = [&] { return view->deviceList().devices().size() == 4 && !view->isLoading(); };
    ASSERT_TRUE(waitUntil(synced));
    auto* table = dashboard->findChild<QTableView*>();
    ASSERT_NE(table, nullptr);
    // Serial -> the DMS name the table shows.
    const auto shownNames = [&] {
        processEvents();
        QMap<QString, QString> names;
        for (int row = 0; row < table->model()->rowCount(); ++row)
            names.insert(table->model()->index(row, 2).data().toString(),
                         table->model()->index(row, 3).data().toString());
        return names;
    };
    const QMap<QString, QString> unnamed = {{"SERL1", "-"}, {"SERL2", "-"}, {"SERA1", "-"}, {"SERA2", "-"}};
    ASSERT_EQ(shownNames(), unnamed); // the list names no server

    // Load DMS: both assigned devices are looked up.
    dashboard->findChild<QAction*>(QStringLiteral("loadDMSAction"))->trigger();
    processEvents();
    QMessageBox* confirm = visibleMessageBox(dashboard, QStringLiteral("Load DMS Names?"));
    ASSERT_TRUE(confirm);
    messageBoxButton(confirm, "Start Fetch")->click();
    ASSERT_TRUE(waitUntil([&] {
        return !view->progress().isGenerating() && server.count("GET", "/v1/orgDevices/L2/assignedServer") == 1;
    }));
    QMap<QString, QString> expected = {{"SERL1", "Main MDM"}, {"SERL2", "Lab MDM"}, {"SERA1", "-"}, {"SERA2", "-"}};
    ASSERT_EQ(shownNames(), expected);

    // An organization refresh ("Refresh All Orgs") and then a dashboard sync keep the looked-up names.
    window->refreshAllAction()->trigger();
    QMessageBox* summary = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (summary = visibleMessageBox(window, "Refresh Summary")) != nullptr; }));
    EXPECT_EQ(summary->informativeText(), "Refreshed 1 of 1 organization indexes.");
    messageBoxButton(summary, "OK")->click();
    window->syncAction()->trigger();
    ASSERT_TRUE(waitUntil(synced));
    EXPECT_EQ(shownNames(), expected);

    // An assignment: its name is shown at once and is still there after the refetch 4 s later.
    view->setSelectedDeviceIDs({"SERA1", "SERA2"});
    const QDateTime assignedAt = clock.now();
    runTask(assignSelectedDevices(view, MDMServer{"S3", "Spare MDM"}));
    EXPECT_GE(clock.now(), assignedAt.addSecs(4));
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/A1"), 1);
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/A1/relationships/assignedServer"), 1);
    expected["SERA1"] = expected["SERA2"] = "Spare MDM";
    EXPECT_EQ(shownNames(), expected);
    saveScreenshot(window, "e2e-dms-names-after-refetch");

    // Cached and indexed as shown.
    QMap<QString, QString> cached;
    const QList<DeviceDMSCacheEntry> rows = store->dmsCacheEntries(org.id).value();
    for (const DeviceDMSCacheEntry& e : rows)
        cached.insert(e.serialNumber, e.assignedServerName + " (" + e.resolutionSource + ")");
    EXPECT_EQ(cached, (QMap<QString, QString>{{"SERL1", "Main MDM (liveLookup)"},
                                              {"SERL2", "Lab MDM (liveLookup)"},
                                              {"SERA1", "Spare MDM (mapping)"},
                                              {"SERA2", "Spare MDM (mapping)"}}));
    QMap<QString, QString> indexed;
    const QList<GlobalDeviceIndexEntry> index = store->indexEntries(org.id).value();
    for (const GlobalDeviceIndexEntry& e : index)
        indexed.insert(e.serialNumber, e.assignedServerName);
    EXPECT_EQ(indexed, expected);
    delete window.data();
    server.stop();
}

} // namespace
