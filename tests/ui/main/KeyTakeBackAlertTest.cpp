// A key written for an organization that then is not saved, and that the keyring will not give back: the
// sheet names the entry left behind in the alert a deletion uses, with why nothing was saved.
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/main/AddOrgSheet.h"
#include "ui/main/EditOrgSheet.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace {

class KeyTakeBackAlertTest : public ::testing::Test, public TestApp<> {
protected:
    void TearDown() override {
        delete sheet.data();
        drainWorkInFlight();
    }

    // Saves the sheet with a typed key whose take-back the keyring refuses; answers the alert's text.
    QString saveAndReadAlert(OrganizationSheet* opened) {
        sheet = opened;
        sheet->show();
        sheet->nameField()->setText(QStringLiteral("Acme"));
        sheet->clientIDField()->setText(QStringLiteral("BUSINESSAPI.client-1"));
        sheet->privateKeyEditor()->setPlainText(QStringLiteral("PEM"));
        secrets.failNext(MemorySecretStore::Operation::Remove, SecretResult::locked());
        sheet->saveButton()->click();
        QMessageBox* alert = nullptr;
        EXPECT_TRUE(
            waitUntil([&] { return (alert = visibleMessageBox(sheet, "Private Key Not Removed")) != nullptr; }));
        if (!alert)
            return {};
        EXPECT_EQ(visibleMessageBox(sheet, "Couldn't Save Organization"), nullptr);
        EXPECT_TRUE(sheet->isVisible());
        return alert->informativeText().isEmpty() ? alert->text() : alert->informativeText();
    }

    // The memory keyring, letting the test act as another window would just before a write reaches it.
    class KeyringActingBeforeWrites : public SecretStore {
    public:
        explicit KeyringActingBeforeWrites(MemorySecretStore& inner) : m_inner(inner) {}
        std::function<void()> beforeWrite;
        QCoro::Task<SecretResult> read(QString key) override { return m_inner.read(key); }
        QCoro::Task<SecretResult> write(QString key, QString value) override {
            if (beforeWrite)
                std::exchange(beforeWrite, {})();
            return m_inner.write(key, value);
        }
        QCoro::Task<SecretResult> remove(QString key) override { return m_inner.remove(key); }

    private:
        MemorySecretStore& m_inner;
    };

    QPointer<OrganizationSheet> sheet;
    KeyringActingBeforeWrites keyring{secrets};
};

} // namespace

TEST_F(KeyTakeBackAlertTest, TheAddSheetNamesTheKeyItCouldNotTakeBack) {
    QSqlQuery refuse(store->database());
    ASSERT_TRUE(refuse.exec(
        QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE INSERT ON Item BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    const QString text = saveAndReadAlert(new AddOrgSheet(makeContext()));
    ASSERT_EQ(secrets.count(), 1);
    EXPECT_EQ(store->items()->size(), 0);
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("\u201CAcme\u201D was not saved to the database, but its private "
                                                  "key could not be removed from the keyring, which is locked.")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(secrets.keys().first())) << text.toStdString();
    QMessageBox* alert = visibleMessageBox(sheet, "Private Key Not Removed");
    ASSERT_NE(alert, nullptr);
    saveScreenshot(alert, "add-organization-key-left-alert");
}

TEST_F(KeyTakeBackAlertTest, TheEditSheetNamesTheKeyOfAnOrganizationDeletedWhileItWasWritten) {
    Item item;
    item.id = QUuid::createUuid();
    item.name = QStringLiteral("Acme");
    item.clientID = QStringLiteral("BUSINESSAPI.client-1");
    item.addedDate = clock.now();
    ASSERT_TRUE(store->insertItem(item));
    // Deleted from another window while the new key is on its way to the keyring.
    keyring.beforeWrite = [&] { ASSERT_TRUE(store->deleteOrganization(item.id)); };
    AppContext context = makeContext();
    context.secrets = &keyring;
    const QString text = saveAndReadAlert(new EditOrgSheet(context, item));
    EXPECT_EQ(secrets.value(OrganizationCredentialStore::accountName(item.id)), "PEM");
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("\u201CAcme\u201D was deleted meanwhile")));
    EXPECT_TRUE(text.contains(OrganizationCredentialStore::accountName(item.id))) << text.toStdString();
}
