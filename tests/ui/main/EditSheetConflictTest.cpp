// Two windows, each with an Edit Organization sheet open on the same organization, over one store and keyring: a
// save writes only what its own sheet changed, and one that would overwrite the other window's change or part a key
// ID from its key writes nothing, says so and leaves the sheet open.
#include "store/OrganizationCredentialStore.h"
#include "store/OrganizationDirectory.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/main/EditOrgSheet.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

class EditSheetConflictTest : public ::testing::Test, public TestApp<> {
protected:
    void SetUp() override {
        acme.id = QUuid::createUuid();
        acme.name = QStringLiteral("Acme");
        acme.clientID = QStringLiteral("BUSINESSAPI.client-1");
        acme.teamID = QStringLiteral("team-1");
        acme.keyID = QStringLiteral("key-1");
        acme.addedDate = clock.now();
        ASSERT_TRUE(store->insertItem(acme));
        secrets.put(entry(), QStringLiteral("KEY-1"));
        for (auto& window : windows) {
            window = std::make_unique<QWidget>();
            window->resize(900, 700);
            window->show();
        }
    }
    void TearDown() override {
        for (auto& window : windows)
            window.reset();
        drainWorkInFlight();
    }

    QString entry() const { return OrganizationCredentialStore::accountName(acme.id); }

    // The sheet "Edit Settings" opens in a window, on the organization as that window lists it.
    EditOrgSheet* openSheet(int window) {
        auto* sheet = new EditOrgSheet(makeContext(), store->item(acme.id).value(), windows[window].get());
        sheet->open();
        EXPECT_TRUE(waitUntil([&] { return sheet->storedKeyChecked(); }));
        return sheet;
    }

    // Presses Save and waits for the sheet to close; false when it stayed open.
    static bool saveAndClose(EditOrgSheet* sheet) {
        QPointer<EditOrgSheet> guard(sheet);
        QSignalSpy finished(sheet, &QDialog::finished);
        sheet->saveButton()->click();
        return waitUntil([&] { return finished.count() > 0 || (guard && visibleMessageBox(guard) != nullptr); }) &&
               finished.count() > 0;
    }

    Item acme;
    std::unique_ptr<QWidget> windows[2];
};

} // namespace

// Window 1 leaves its sheet open; window 2 saves a new key and key ID; window 1 then saves a new name. The record
// keeps the key ID that belongs to the key in the keyring, and nothing says otherwise.
TEST_F(EditSheetConflictTest, ASheetSavesOnlyWhatItChangedOverAnotherWindowsSave) {
    EditOrgSheet* first = openSheet(0);
    EditOrgSheet* second = openSheet(1);
    second->keyIDField()->setText(QStringLiteral("key-2"));
    second->privateKeyEditor()->setPlainText(QStringLiteral("KEY-2"));
    ASSERT_TRUE(saveAndClose(second));

    first->nameField()->setText(QStringLiteral("Acme Renamed"));
    ASSERT_TRUE(saveAndClose(first));
    const Item now = store->item(acme.id).value();
    EXPECT_EQ(now.name, QStringLiteral("Acme Renamed"));
    EXPECT_EQ(now.keyID, QStringLiteral("key-2"));
    EXPECT_EQ(secrets.value(entry()), QStringLiteral("KEY-2"));
}

// Window 1 changes the key ID alone after window 2 replaced the key: the two would no longer belong together, so
// nothing is written and window 1's sheet says why and stays open with the user's typing in it.
TEST_F(EditSheetConflictTest, AKeyIDThatWouldNoLongerBelongToTheKeyIsNotSaved) {
    EditOrgSheet* first = openSheet(0);
    EditOrgSheet* second = openSheet(1);
    second->privateKeyEditor()->setPlainText(QStringLiteral("KEY-2"));
    ASSERT_TRUE(saveAndClose(second));

    first->keyIDField()->setText(QStringLiteral("key-2"));
    ASSERT_FALSE(saveAndClose(first));
    QMessageBox* alert = visibleMessageBox(first, QStringLiteral("Organization Changed Elsewhere"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(),
              QString::fromUtf8("\u201C"
                                "Acme\u201D was changed elsewhere after this sheet was opened (Private Key). "
                                "Saving now would overwrite that change or leave a key ID that does not belong to the "
                                "private key, so nothing was saved.\n\nClose this sheet and open it again to see the "
                                "organization as it is now."));
    saveScreenshot(alert, QStringLiteral("main-edit-organization-changed-elsewhere-alert"));
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->keyIDField()->text(), QStringLiteral("key-2"));
    EXPECT_EQ(store->item(acme.id)->keyID, QStringLiteral("key-1"));
    EXPECT_EQ(secrets.value(entry()), QStringLiteral("KEY-2"));
}

// A key the keyring wrote with a warning is saved all the same: the sheet tells the warning, and closes once it is
// read, with the record holding the key ID that goes with the key.
TEST_F(EditSheetConflictTest, AWarningWithTheWrittenKeyIsToldAfterTheSave) {
    const QString warning =
        QStringLiteral("The key was written, but the keyring still holds an older copy of it elsewhere.");
    EditOrgSheet* sheet = openSheet(0);
    QPointer<EditOrgSheet> guard(sheet);
    QSignalSpy saved(sheet, &EditOrgSheet::organizationSaved);
    sheet->keyIDField()->setText(QStringLiteral("key-2"));
    sheet->privateKeyEditor()->setPlainText(QStringLiteral("KEY-2"));
    secrets.warnNextWrite(warning);
    sheet->saveButton()->click();
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        return (alert = visibleMessageBox(sheet, QStringLiteral("Older Private Key Left in Keyring"))) != nullptr;
    }));
    EXPECT_EQ(alert->informativeText(), warning);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(store->item(acme.id)->keyID, QStringLiteral("key-2"));
    EXPECT_EQ(secrets.value(entry()), QStringLiteral("KEY-2"));
    saveScreenshot(alert, QStringLiteral("main-edit-organization-key-warning-alert"));
    messageBoxButton(alert, QStringLiteral("OK"))->click();
    EXPECT_TRUE(waitUntil([&] { return !guard || !guard->isVisible(); }));
}
