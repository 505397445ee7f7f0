// A locked keyring as the user meets it: in the dashboard's alert and in the edit sheet's connection test.
#include "dashboard/DashboardFixture.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/main/EditOrgSheet.h"

#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {
const QString kNewKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nNEW\n-----END PRIVATE KEY-----");
} // namespace

TEST_F(DashboardFixture, ALockedKeyringIsShownInPlaceOfTheMissingKeyText) {
    secrets.setLocked(true);
    makeView();
    showAndWait(orgA);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(view->showError());
    EXPECT_EQ(view->errorAlertMessage(), QStringLiteral("The keyring is locked. Unlock it and try again."));

    // As the user sees it: the dashboard's "Sync Error" alert.
    DashboardWidget widget(context);
    widget.view()->setCoordinator(&coordinator);
    widget.resize(1000, 560);
    widget.show();
    widget.setOrganization(orgB);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (alert = visibleMessageBox(&widget, QStringLiteral("Sync Error"))) != nullptr; }));
    EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("The keyring is locked. Unlock it and try again.")) ||
                alert->text().contains(QStringLiteral("The keyring is locked. Unlock it and try again.")));
    processEvents();
    saveScreenshot(alert, QStringLiteral("credentials-dashboard-keyring-locked-alert"));
}

// The edit sheet cannot tell a locked keyring from an empty one by its key alone: Test Connection stays
// available and says what is wrong instead of "No private key available".
TEST(LockedKeyring, TheEditSheetsConnectionTestSaysTheKeyringIsLocked) {
    std::unique_ptr<Store> store = Store::openInMemory();
    MemorySecretStore secrets;
    Item item;
    item.id = QUuid::createUuid();
    item.name = QStringLiteral("Acme Schools");
    item.clientID = QStringLiteral("BUSINESSAPI.client-1");
    item.teamID = QStringLiteral("team-1");
    item.keyID = QStringLiteral("key-1");
    item.addedDate = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(store->insertItem(item));
    secrets.put(OrganizationCredentialStore::accountName(item.id), kNewKey);
    secrets.setLocked(true);
    AppContext context;
    context.store = store.get();
    context.secrets = &secrets;
    context.clock = &Clock::system();

    EditOrgSheet sheet(context, item);
    sheet.show();
    ASSERT_TRUE(waitUntil([&] { return sheet.storedKeyChecked(); }));
    ASSERT_TRUE(sheet.testButton()->isEnabled());
    sheet.testButton()->click();
    ASSERT_TRUE(waitUntil([&] { return sheet.testConnectionResult().has_value(); }));
    EXPECT_EQ(sheet.testConnectionResult(), QStringLiteral("The keyring is locked. Unlock it and try again."));
    EXPECT_EQ(sheet.testConnectionSuccess(), false);
    processEvents();
    saveScreenshot(&sheet, QStringLiteral("credentials-edit-sheet-keyring-locked"));
    EXPECT_EQ(secrets.writeCount(), 0);
}
