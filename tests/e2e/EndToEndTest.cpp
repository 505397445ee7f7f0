// The main road through the real widgets: add an organization through the sheet, select it, and see its
// devices arrive from the API peer, with the index rows and metrics in the store file.
#include "api/SyncCoordinator.h"
#include "dashboard/DashboardView.h"
#include "store/Clock.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/main/AddOrgSheet.h"
#include "ui/main/MainWindow.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>

#include <gtest/gtest.h>

namespace {

TEST(EndToEnd, AddedOrganizationSyncsItsDevicesIntoTheTableAndTheStoreFile) {
    const TestKeyPair key = generateP256Key();
    FakeApiServer server;
    server.start();
    server.setDeviceShape(FakeApiServer::DeviceShape::RelationshipData);
    server.addClient({"BUSINESSAPI.e2e", "team-e2e", "key-e2e", key.publicPem.toStdString()});
    std::vector<std::string> devices;
    for (int i = 1; i <= 150; ++i)
        devices.push_back(FakeApiServer::deviceResource("DEV" + std::to_string(i), "SER" + std::to_string(i),
                                                        i % 2 ? "SRV1" : ""));
    server.setDevices(devices, 100);
    server.setServers(R"([{"type":"mdmServers","id":"SRV1","attributes":{"serverName":"Main MDM"}}])");

    const QString folder = makeScratchFolder();
    const QString storePath = QDir(folder).filePath("default.store");
    std::unique_ptr<Store> store = Store::openFile(storePath);
    ASSERT_TRUE(store);
    Settings settings(QDir(folder).filePath("settings.conf"));
    MemorySecretStore secrets;
    ManualClock clock;
    VirtualSleeper sleeper(clock);
    AppContext context;
    context.store = store.get();
    context.settings = &settings;
    context.secrets = &secrets;
    context.clock = &clock;
    context.sleeper = &sleeper;
    context.endpoints = server.endpoints();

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
    ASSERT_TRUE(waitUntil([&] { return view->devices().size() == 150 && !view->isLoading(); }, std::chrono::seconds(60)));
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

} // namespace
