#include "ui/main/MainWindow.h"
#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "dashboard/DashboardView.h"
#include "store/AuditTrail.h"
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
#include "ui/main/EditOrgSheet.h"
#include "ui/main/WelcomeView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const TestKeyPair& testKey() {
    static const TestKeyPair key = generateP256Key();
    return key;
}

QString account(const QUuid& id) {
    return OrganizationCredentialStore::accountName(id);
}

// A keyring that cannot be read (locked), though writes would go through.
class UnreadableKeyring : public SecretStore {
public:
    explicit UnreadableKeyring(MemorySecretStore& inner) : m_inner(inner) {}
    QCoro::Task<SecretResult> read(QString) override { co_return SecretResult::failure("locked"); }
    QCoro::Task<SecretResult> write(QString key, QString value) override { return m_inner.write(key, value); }
    QCoro::Task<SecretResult> remove(QString key) override { return m_inner.remove(key); }

private:
    MemorySecretStore& m_inner;
};

class MainWindowTest : public ::testing::Test, public TestApp<> {
protected:
    void SetUp() override {
        server.start();
        server.addClient({"BUSINESSAPI.client-1", "team-1", "key-1", testKey().publicPem.toStdString()});
    }

    void TearDown() override {
        for (const QPointer<MainWindow>& w : windows)
            if (w)
                delete w.data();
        drainWorkInFlight();
        server.stop();
    }

    AppContext context() {
        AppContext c = makeContext();
        if (secretStore)
            c.secrets = secretStore;
        return c;
    }

    // A shown window whose start-up task has finished.
    MainWindow* openWindow() {
        auto* w = new MainWindow(context());
        windows.append(w);
        QSignalSpy started(w, &MainWindow::startupFinished);
        w->show();
        EXPECT_TRUE(waitUntil([&] { return started.count() > 0; }));
        processEvents();
        return w;
    }

    Item addOrganization(const QString& name, OrgType type = OrgType::Business, const QString& legacyKey = {}) {
        Item it;
        it.id = QUuid::createUuid();
        it.name = name;
        it.type = type;
        it.clientID = QStringLiteral("client-") + name;
        it.teamID = QStringLiteral("team");
        it.keyID = QStringLiteral("key");
        it.privateKeyPEM = legacyKey;
        it.addedDate = clock.now();
        EXPECT_TRUE(store->insertItem(it));
        return it;
    }

    void seedRows(const QUuid& id, const QString& name) {
        DeviceDMSCacheEntry cache;
        cache.organizationID = id;
        cache.deviceAPIID = "D1";
        cache.serialNumber = "S1";
        cache.assignedServerName = "MDM";
        cache.resolvedAt = clock.now();
        cache.resolutionSource = kResolutionMapping;
        ASSERT_TRUE(store->upsertDmsCacheEntry(cache));
        GlobalDeviceIndexEntry index;
        index.organizationID = id;
        index.organizationName = name;
        index.deviceAPIID = "D1";
        index.serialNumber = "S1";
        index.lastSeenAt = index.lastSyncedAt = clock.now();
        ASSERT_TRUE(store->upsertIndexEntry(index));
        ASSERT_TRUE(store->upsertMetrics(OrganizationSyncMetrics::create(id, clock.now())));
        SyncAuditEvent event = makeAuditEvent(id, name, "dashboardSyncCompleted", "info", "done");
        event.occurredAt = clock.now();
        ASSERT_TRUE(store->insertAuditEvent(event));
    }

    void failStoreStatement(const char* when) {
        QSqlQuery q(store->database());
        ASSERT_TRUE(
            q.exec(QStringLiteral("CREATE TEMP TRIGGER refuse %1 ON Item BEGIN SELECT RAISE(ABORT, 'refused'); END")
                       .arg(QLatin1String(when))));
    }

    SecretStore* secretStore = nullptr; // replaces `secrets` in the context when set
    QList<QPointer<MainWindow>> windows;
};

template <typename Sheet> Sheet* visibleSheet(QWidget* window) {
    for (Sheet* sheet : window->findChildren<Sheet*>())
        if (sheet->isVisible())
            return sheet;
    return nullptr;
}

TEST_F(MainWindowTest, EmptyStoreShowsTheWelcomeScreenAndItsButtonOpensTheAddSheet) {
    MainWindow* w = openWindow();
    EXPECT_EQ(w->detailStack()->currentWidget(), w->welcomeView());
    EXPECT_FALSE(w->refreshCurrentAction()->isEnabled());
    EXPECT_FALSE(w->refreshAllAction()->isEnabled());
    EXPECT_TRUE(w->globalSearchAction()->isEnabled());
    EXPECT_TRUE(w->diagnosticsAction()->isEnabled());
    EXPECT_EQ(w->autoRefreshSymbol(), "clock.badge.xmark");
    EXPECT_EQ(w->state().selectedOrganizationID, std::nullopt);
    saveScreenshot(w, "main-welcome-screen");

    w->welcomeView()->addButton()->click();
    EXPECT_NE(visibleSheet<AddOrgSheet>(w), nullptr);
    EXPECT_TRUE(w->state().showAddSheet);
}

TEST_F(MainWindowTest, AddingThroughTheSheetStoresTrimmedIdentifiersAndSelectsTheNewRow) {
    MainWindow* w = openWindow();
    w->addOrganizationAction()->trigger();
    QPointer<AddOrgSheet> sheet = visibleSheet<AddOrgSheet>(w);
    ASSERT_TRUE(sheet);
    sheet->nameField()->setText(" Acme Corp ");
    sheet->typePicker()->setCurrentIndex(sheet->typePicker()->findText("School"));
    sheet->clientIDField()->setText("  SCHOOLAPI.client-9 ");
    sheet->teamIDField()->setText("team-9\t");
    sheet->keyIDField()->setText(" key-9");
    sheet->privateKeyEditor()->setPlainText("\n  " + testKey().pkcs8Pem + "  \n");
    saveScreenshot(sheet, "main-add-organization-sheet");
    ASSERT_TRUE(sheet->saveButton()->isEnabled());
    sheet->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet; }));

    const QList<Item> items = store->items().value();
    ASSERT_EQ(items.size(), 1);
    const Item& added = items.first();
    EXPECT_EQ(added.name, " Acme Corp ");
    EXPECT_EQ(added.type, OrgType::School);
    EXPECT_EQ(added.clientID, "SCHOOLAPI.client-9");
    EXPECT_EQ(added.teamID, "team-9");
    EXPECT_EQ(added.keyID, "key-9");
    EXPECT_EQ(added.privateKeyPEM, "");
    EXPECT_EQ(secrets.value(account(added.id)), testKey().pkcs8Pem.trimmed());

    ASSERT_TRUE(waitUntil([&] { return w->organizationList()->count() == 1; }));
    EXPECT_EQ(w->state().selectedOrganizationID, added.id);
    EXPECT_TRUE(w->organizationList()->item(0)->isSelected());
    EXPECT_EQ(w->detailStack()->currentWidget(), w->dashboardHost());
    EXPECT_TRUE(w->refreshCurrentAction()->isEnabled());
    EXPECT_TRUE(w->refreshAllAction()->isEnabled());
}

TEST_F(MainWindowTest, AddSheetFailuresLeaveNothingBehind) {
    MainWindow* w = openWindow();
    const auto fill = [](AddOrgSheet* sheet) {
        sheet->nameField()->setText("Acme");
        sheet->clientIDField()->setText("c");
        sheet->privateKeyEditor()->setPlainText("PEM");
    };

    // The keyring refuses: the alert tells why, no record exists, the sheet keeps its fields.
    QPointer<AddOrgSheet> sheet = static_cast<AddOrgSheet*>(w->openAddSheet());
    fill(sheet);
    secrets.failNext(MemorySecretStore::Operation::Write, "The keyring is locked");
    sheet->saveButton()->click();
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (alert = visibleMessageBox(sheet, "Couldn't Save Organization")) != nullptr; }));
    EXPECT_EQ(alert->informativeText(), "Keyring save failed: The keyring is locked");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->nameField()->text(), "Acme");
    EXPECT_EQ(store->items()->size(), 0);
    alert->close();

    // The store refuses: the key just written is taken out of the keyring again.
    failStoreStatement("BEFORE INSERT");
    sheet->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return visibleMessageBox(sheet, "Couldn't Save Organization") != nullptr; }));
    EXPECT_EQ(store->items()->size(), 0);
    EXPECT_EQ(secrets.count(), 0);
    EXPECT_GE(secrets.removeCount(), 1);

    // Cancel leaves without saving.
    visibleMessageBox(sheet, "Couldn't Save Organization")->close();
    sheet->cancelButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !sheet; }));
}

TEST_F(MainWindowTest, SaveAndTestEnablementFollowTheFieldsAsTyped) {
    MainWindow* w = openWindow();
    const struct {
        const char* name;
        const char* client;
        const char* team;
        const char* keyID;
        const char* pem;
        bool save;
        bool test;
    } cases[] = {
        {"", "c", "t", "k", "P", false, true}, // the test needs no name
        {"N", "", "t", "k", "P", false, false},
        {"N", "c", "", "", "P", true, false}, // team and key ID are not needed to save
        {"N", "c", "t", "k", "", false, false},
        {" ", "c", "t", "k", "\n", true, true}, // blanks enable Save; a line break is no space or tab
        {"N", " \t", "t", "k", "P", true, false},
        {"N", "c", "t", "k", " \t ", true, false},
    };
    AddOrgSheet* sheet = static_cast<AddOrgSheet*>(w->openAddSheet());
    for (const auto& c : cases) {
        sheet->nameField()->setText(c.name);
        sheet->clientIDField()->setText(c.client);
        sheet->teamIDField()->setText(c.team);
        sheet->keyIDField()->setText(c.keyID);
        sheet->privateKeyEditor()->setPlainText(c.pem);
        EXPECT_EQ(sheet->saveButton()->isEnabled(), c.save) << c.name << "|" << c.client << "|" << c.pem;
        EXPECT_EQ(sheet->testButton()->isEnabled(), c.test) << c.name << "|" << c.client << "|" << c.pem;
    }
    sheet->reject();

    // Edit: Save needs name and client ID; a blank key field tests with the stored key, if there is one.
    const Item withKey = addOrganization("Keyed");
    const Item emptyKey = addOrganization("Empty");
    const Item noKey = addOrganization("None");
    secrets.put(account(withKey.id), "STORED");
    secrets.put(account(emptyKey.id), "");
    const struct {
        Item org;
        const char* pem;
        bool test;
    } editCases[] = {
        {withKey, "", true}, {emptyKey, "", false}, {noKey, "", false}, {noKey, "\n", true}, {noKey, " ", false},
    };
    for (const auto& c : editCases) {
        auto* edit = static_cast<EditOrgSheet*>(w->openEditSheet(c.org));
        ASSERT_TRUE(waitUntil([&] { return edit->storedKeyChecked(); }));
        edit->privateKeyEditor()->setPlainText(c.pem);
        EXPECT_EQ(edit->testButton()->isEnabled(), c.test) << c.org.name.toStdString() << "|" << c.pem;
        EXPECT_TRUE(edit->saveButton()->isEnabled());
        edit->clientIDField()->setText("");
        EXPECT_FALSE(edit->saveButton()->isEnabled());
        edit->reject();
    }
}

TEST_F(MainWindowTest, ConnectionTestReportsSuccessAndTheApiError) {
    MainWindow* w = openWindow();
    AddOrgSheet* sheet = static_cast<AddOrgSheet*>(w->openAddSheet());
    sheet->clientIDField()->setText(" BUSINESSAPI.client-1 ");
    sheet->teamIDField()->setText("team-1");
    sheet->keyIDField()->setText("key-1\t");
    sheet->privateKeyEditor()->setPlainText(testKey().pkcs8Pem + "\n\n");

    // The token's answer is held, so a second press comes while the first test is surely under way; it
    // starts no second test.
    const std::string tokenPath = "/auth/oauth2/v2/token";
    FakeApiServer::Reply held{200};
    held.held = true;
    server.script("POST", tokenPath, held);
    sheet->testButton()->click();
    EXPECT_TRUE(sheet->isTestingConnection());
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", tokenPath) == 1; }));
    sheet->testButton()->click();
    processEvents();
    EXPECT_TRUE(sheet->isTestingConnection());
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !sheet->isTestingConnection(); }));
    EXPECT_EQ(sheet->testConnectionResult(), "Connection successful");
    EXPECT_EQ(sheet->testConnectionSuccess(), true);
    EXPECT_TRUE(sheet->testButton()->isEnabled());
    EXPECT_EQ(server.count("POST", tokenPath), 1);
    EXPECT_EQ(server.count("GET", "/v1/mdmServers"), 1);

    FakeApiServer::Reply unauthorized;
    unauthorized.status = 401;
    unauthorized.body = R"({"errors":[]})";
    server.script("GET", "/v1/mdmServers", unauthorized);
    sheet->testButton()->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->testConnectionSuccess() == false; }));
    EXPECT_EQ(sheet->testConnectionResult(),
              QString::fromUtf8("Failed: API Error: Unauthorized \u2014 check credentials"));
    saveScreenshot(sheet, "main-add-organization-sheet-test-failed");

    // A key field of line breaks only enables the test, which then runs with an empty key and fails in the
    // client: the add sheet has no stored key to speak of.
    sheet->privateKeyEditor()->setPlainText("\n\n");
    ASSERT_TRUE(sheet->testButton()->isEnabled());
    sheet->testButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet->isTestingConnection(); }));
    EXPECT_EQ(sheet->testConnectionSuccess(), false);
    EXPECT_TRUE(sheet->testConnectionResult()->startsWith("Failed: ")) << sheet->testConnectionResult()->toStdString();
    // Nothing was stored by testing.
    EXPECT_EQ(store->items()->size(), 0);
    EXPECT_EQ(secrets.count(), 0);
}

TEST_F(MainWindowTest, EditKeepsTheStoredKeyUnlessANewOneIsTypedAndAppliesNothingOnFailure) {
    const Item org = addOrganization("Acme");
    // The peer knows the organization's client only by the stored key.
    const QString storedKey = testKey().pkcs8Pem;
    server.addClient({"client-Acme", "team", "key", testKey().publicPem.toStdString()});
    secrets.put(account(org.id), storedKey);
    MainWindow* w = openWindow();

    auto* edit = static_cast<EditOrgSheet*>(w->openEditSheet(org));
    EXPECT_EQ(edit->nameField()->text(), "Acme");
    EXPECT_EQ(edit->privateKeyEditor()->toPlainText(), "");
    EXPECT_EQ(edit->privateKeyEditor()->placeholderText(), "Leave blank to keep existing key");
    saveScreenshot(edit, "main-edit-organization-sheet");

    // A connection test with a blank key field signs with the stored key, which the peer accepts. The
    // window's own sync of the organization is over first, so the peer sees the test's requests alone.
    ASSERT_TRUE(waitUntil([&] { return edit->storedKeyChecked() && WorkTracker::allIdle(); }));
    server.clearLog();
    ASSERT_TRUE(edit->testButton()->isEnabled());
    edit->testButton()->click();
    ASSERT_TRUE(waitUntil([&] { return edit->testConnectionResult().has_value(); }));
    EXPECT_EQ(edit->testConnectionResult(), "Connection successful") << server.lastTokenRejection();
    EXPECT_EQ(edit->testConnectionSuccess(), true);
    EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 1);
    EXPECT_EQ(server.count("GET", "/v1/mdmServers"), 1);
    EXPECT_EQ(edit->privateKeyEditor()->toPlainText(), "");

    // Blank key: the record changes, the key stays.
    edit->nameField()->setText(" Acme Renamed ");
    edit->clientIDField()->setText("  client-2 \n");
    edit->typePicker()->setCurrentIndex(edit->typePicker()->findText("School"));
    QPointer<EditOrgSheet> guard(edit);
    edit->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !guard; }));
    Item stored = store->item(org.id).value();
    EXPECT_EQ(stored.name, " Acme Renamed ");
    EXPECT_EQ(stored.clientID, "client-2");
    EXPECT_EQ(stored.type, OrgType::School);
    EXPECT_EQ(secrets.value(account(org.id)), storedKey);

    // A refused key write applies nothing, and Cancel afterwards leaves the record as it was.
    edit = static_cast<EditOrgSheet*>(w->openEditSheet(stored));
    guard = edit;
    edit->nameField()->setText("Other");
    edit->privateKeyEditor()->setPlainText("NEW-KEY");
    secrets.failNext(MemorySecretStore::Operation::Write, "refused");
    edit->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return visibleMessageBox(edit, "Couldn't Save Organization") != nullptr; }));
    visibleMessageBox(edit, "Couldn't Save Organization")->close();
    edit->cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !guard; }));
    EXPECT_EQ(store->item(org.id)->name, " Acme Renamed ");
    EXPECT_EQ(secrets.value(account(org.id)), storedKey);

    // A new key (trimmed) replaces the stored one.
    edit = static_cast<EditOrgSheet*>(w->openEditSheet(stored));
    guard = edit;
    edit->privateKeyEditor()->setPlainText("  NEW-KEY\n");
    edit->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !guard; }));
    EXPECT_EQ(secrets.value(account(org.id)), "NEW-KEY");
    EXPECT_EQ(store->item(org.id)->name, " Acme Renamed ");
}

TEST_F(MainWindowTest, EditTestWithoutAnyUsableKeySaysSo) {
    const Item org = addOrganization("Acme");
    secrets.put(account(org.id), ""); // an empty entry is no key
    MainWindow* w = openWindow();
    auto* edit = static_cast<EditOrgSheet*>(w->openEditSheet(org));
    edit->privateKeyEditor()->setPlainText("\n\n");
    ASSERT_TRUE(edit->testButton()->isEnabled());
    edit->testButton()->click();
    ASSERT_TRUE(waitUntil([&] { return edit->testConnectionResult().has_value(); }));
    EXPECT_EQ(edit->testConnectionResult(), "No private key available");
    EXPECT_EQ(edit->testConnectionSuccess(), false);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(MainWindowTest, DeletingRemovesExactlyThatOrganizationAndMovesTheSelection) {
    const Item a = addOrganization("Alpha");
    const Item b = addOrganization("Bravo", OrgType::School);
    seedRows(a.id, a.name);
    seedRows(b.id, b.name);
    SyncAuditEvent global = makeAuditEvent(std::nullopt, kGlobalOrganizationName, "autoRefreshStarted", "info", "go");
    global.occurredAt = clock.now();
    ASSERT_TRUE(store->insertAuditEvent(global));
    secrets.put(account(a.id), "KEY-A");
    secrets.put(account(b.id), "KEY-B");
    AutoRefreshSettings ar(settings);
    const QList<Item> both{a, b};
    ar.setCadenceOverride(OrganizationCadenceOverride::Every5m, a.id, both);
    ar.setCadenceOverride(OrganizationCadenceOverride::Off, b.id, both);
    ar.setGuardrailProfile(TenantGuardrailProfile::Aggressive, a.id, both);

    MainWindow* w = openWindow();
    MainWindow* other = openWindow();
    ASSERT_EQ(w->state().selectedOrganizationID, a.id);
    w->mutableState().autoRefresh.nextRunByOrgID.insert(a.id, clock.now());

    runTask(w->deleteOrganization(a));
    ASSERT_TRUE(
        waitUntil([&] { return w->organizationList()->count() == 1 && other->organizationList()->count() == 1; }));

    EXPECT_FALSE(store->item(a.id).has_value());
    EXPECT_EQ(store->dmsCacheEntries(a.id)->size(), 0);
    EXPECT_EQ(store->indexEntries(a.id)->size(), 0);
    EXPECT_EQ(store->dmsCacheEntries(b.id)->size(), 1);
    EXPECT_EQ(store->indexEntries(b.id)->size(), 1);
    const QList<OrganizationSyncMetrics> metrics = store->metrics().value();
    ASSERT_EQ(metrics.size(), 1);
    EXPECT_EQ(metrics.first().organizationID, b.id);
    // The dashboards write events of their own; none of A's may remain, B's and the global one stay.
    const auto eventCount = [&](const std::optional<QUuid>& org, const QString& kind) {
        const QList<SyncAuditEvent> events = store->auditEvents().value();
        return std::count_if(events.begin(), events.end(), [&](const SyncAuditEvent& e) {
            return e.organizationID == org && (kind.isEmpty() || e.eventKind == kind);
        });
    };
    EXPECT_EQ(eventCount(a.id, {}), 0);
    EXPECT_EQ(eventCount(b.id, "dashboardSyncCompleted"), 1);
    EXPECT_EQ(eventCount(std::nullopt, "autoRefreshStarted"), 1);
    EXPECT_FALSE(secrets.contains(account(a.id)));
    EXPECT_EQ(secrets.value(account(b.id)), "KEY-B");

    EXPECT_EQ(ar.orgIDsRaw(), "");
    EXPECT_EQ(ar.cadenceOverridesByOrganization(),
              (QHash<QUuid, OrganizationCadenceOverride>{{b.id, OrganizationCadenceOverride::Off}}));
    EXPECT_EQ(ar.guardrailProfilesRaw(), "");
    EXPECT_FALSE(w->state().autoRefresh.nextRunByOrgID.contains(a.id));
    EXPECT_EQ(w->state().selectedOrganizationID, b.id);
    EXPECT_EQ(other->state().selectedOrganizationID, b.id);

    // Deleting the last one leaves no selection and brings the welcome screen back.
    runTask(w->deleteOrganization(b));
    ASSERT_TRUE(waitUntil([&] { return w->organizationList()->count() == 0; }));
    EXPECT_EQ(w->state().selectedOrganizationID, std::nullopt);
    EXPECT_EQ(w->detailStack()->currentWidget(), w->welcomeView());
    EXPECT_EQ(secrets.count(), 0);
    EXPECT_EQ(eventCount(b.id, {}), 0);
    EXPECT_EQ(eventCount(std::nullopt, "autoRefreshStarted"), 1);
}

TEST_F(MainWindowTest, AFailedDeletionKeepsTheKeyAndTellsTheUser) {
    const Item a = addOrganization("Alpha");
    secrets.put(account(a.id), "KEY-A");
    MainWindow* w = openWindow();
    failStoreStatement("BEFORE DELETE");
    runTask(w->deleteOrganization(a));
    EXPECT_NE(visibleMessageBox(w, "Couldn't Delete Organization"), nullptr);
    EXPECT_TRUE(store->item(a.id).has_value());
    EXPECT_EQ(secrets.value(account(a.id)), "KEY-A");
    EXPECT_EQ(w->state().selectedOrganizationID, a.id);
}

// The store rows go first; when the keyring then refuses to remove the key (locked), the user is told
// which organization's key is left and where, so it can be removed by hand.
TEST_F(MainWindowTest, AKeyLeftInTheKeyringAfterADeletionIsNamed) {
    const Item a = addOrganization("Alpha");
    const Item b = addOrganization("Bravo");
    secrets.put(account(a.id), "KEY-A");
    secrets.put(account(b.id), "KEY-B");
    MainWindow* w = openWindow();
    secrets.failNext(MemorySecretStore::Operation::Remove, SecretResult::locked());
    runTask(w->deleteOrganization(a));
    EXPECT_FALSE(store->item(a.id).has_value());
    EXPECT_EQ(secrets.value(account(a.id)), "KEY-A");
    QMessageBox* box = visibleMessageBox(w, "Private Key Not Removed");
    ASSERT_NE(box, nullptr);
    const QString text = box->informativeText().isEmpty() ? box->text() : box->informativeText();
    EXPECT_TRUE(text.contains(QString::fromUtf8("\u201CAlpha\u201D was deleted"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("keyring, which is locked."))) << text.toStdString();
    EXPECT_TRUE(text.contains(account(a.id))) << text.toStdString();
    // The organization is gone: there is nothing to try again, only the entry to remove once unlocked.
    EXPECT_FALSE(text.contains(QStringLiteral("try again"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Unlock the keyring, then remove that entry"))) << text.toStdString();
    saveScreenshot(box, "delete-organization-key-left-alert");
    box->close();
    processEvents();

    // A key that goes as it should is not mentioned.
    runTask(w->deleteOrganization(b));
    EXPECT_FALSE(secrets.contains(account(b.id)));
    EXPECT_EQ(visibleMessageBox(w, "Private Key Not Removed"), nullptr);
}

TEST_F(MainWindowTest, TwoWindowsKeepTheirOwnSelectionAndShareTheSettings) {
    const Item a = addOrganization("Alpha");
    const Item b = addOrganization("Bravo", OrgType::School);
    MainWindow* first = openWindow();
    MainWindow* second = openWindow();
    EXPECT_EQ(first->state().selectedOrganizationID, a.id);
    EXPECT_EQ(second->state().selectedOrganizationID, a.id);

    second->organizationList()->item(1)->setSelected(true);
    EXPECT_EQ(second->state().selectedOrganizationID, b.id);
    EXPECT_EQ(first->state().selectedOrganizationID, a.id);
    EXPECT_TRUE(first->organizationList()->item(0)->isSelected());

    // A setting chosen in one window is what the other shows.
    EXPECT_EQ(second->autoRefreshSymbol(), "clock.badge.xmark");
    first->autoRefreshSettings().setCadence(AutoRefreshCadence::Every15m);
    EXPECT_EQ(first->autoRefreshSymbol(), "clock.arrow.circlepath");
    EXPECT_EQ(second->autoRefreshSymbol(), "clock.arrow.circlepath");

    // Organizations exist, none selected: the placeholder.
    first->setSelectedOrganizationID(std::nullopt);
    EXPECT_EQ(first->detailStack()->currentWidget(), first->placeholderView());
    EXPECT_FALSE(first->refreshCurrentAction()->isEnabled());
    EXPECT_TRUE(first->refreshAllAction()->isEnabled());
    saveScreenshot(first, "main-window-two-organizations-placeholder");

    // A selection whose organization is gone still enables Refresh Current, and reaches no dashboard.
    first->setSelectedOrganizationID(QUuid::createUuid());
    EXPECT_EQ(first->detailStack()->currentWidget(), first->placeholderView());
    EXPECT_TRUE(first->refreshCurrentAction()->isEnabled());
}

QAction* menuAction(QMenu* menu, const QString& path) {
    const QStringList parts = path.split('/');
    for (int i = 0; menu && i < parts.size(); ++i) {
        QAction* found = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == parts.at(i))
                found = a;
        if (!found || i == parts.size() - 1)
            return found;
        menu = found->menu();
    }
    return nullptr;
}

TEST_F(MainWindowTest, AutoRefreshMenuSelectsNoneAndAllOrganizations) {
    addOrganization("Alpha");
    addOrganization("Bravo");
    MainWindow* w = openWindow();
    AutoRefreshSettings ar(settings);
    w->rebuildAutoRefreshMenu();
    QAction* none = menuAction(w->autoRefreshMenu(), "Scheduled Organizations/Select None");
    ASSERT_NE(none, nullptr);
    none->trigger();
    EXPECT_EQ(ar.orgIDsRaw(), "[]");
    w->rebuildAutoRefreshMenu();
    QAction* all = menuAction(w->autoRefreshMenu(), "Scheduled Organizations/Select All");
    ASSERT_NE(all, nullptr);
    all->trigger();
    EXPECT_EQ(ar.orgIDsRaw(), "");
}

TEST_F(MainWindowTest, RequestsCarryFreshIdentifiersForTheirOrganization) {
    const Item a = addOrganization("Alpha");
    const Item b = addOrganization("Bravo");
    MainWindow* w = openWindow();
    const QUuid initialRefresh = w->state().refreshRequestID;

    w->requestRefreshOfSelection();
    const QUuid firstRefresh = w->state().refreshRequestID;
    w->requestRefreshOfSelection();
    EXPECT_NE(w->state().refreshRequestID, firstRefresh);
    EXPECT_NE(firstRefresh, initialRefresh);
    EXPECT_EQ(w->state().refreshTargetOrganizationID, a.id);

    // Another organization: selected and focused, no new refresh request.
    const QUuid refreshBefore = w->state().refreshRequestID;
    const QUuid focusBefore = w->state().focusRequestID;
    w->openSearchResult(b.id, "SERIAL-1");
    EXPECT_EQ(w->state().selectedOrganizationID, b.id);
    EXPECT_EQ(w->state().focusTargetOrganizationID, b.id);
    EXPECT_EQ(w->state().focusSerial, "SERIAL-1");
    EXPECT_NE(w->state().focusRequestID, focusBefore);
    EXPECT_EQ(w->state().refreshRequestID, refreshBefore);
    EXPECT_EQ(w->state().refreshTargetOrganizationID, a.id);

    // The same organization again: a new focus and a refresh request.
    w->openSearchResult(b.id, "SERIAL-2");
    EXPECT_NE(w->state().refreshRequestID, refreshBefore);
    EXPECT_EQ(w->state().refreshTargetOrganizationID, b.id);
    EXPECT_TRUE(w->organizationList()->item(1)->isSelected());

    // The refresh commands are off while a run of this window is in progress.
    w->setRefreshingAllOrgs(true);
    EXPECT_FALSE(w->refreshCurrentAction()->isEnabled());
    EXPECT_FALSE(w->refreshAllAction()->isEnabled());
    w->setRefreshingAllOrgs(false);
    w->presentRefreshSummary(std::nullopt);
    QMessageBox* summary = visibleMessageBox(w, "Refresh Summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->informativeText(), "Completed.");
}

TEST_F(MainWindowTest, StartupMovesLegacyKeysIntoTheKeyring) {
    const struct {
        const char* label;
        QString legacy;
        std::optional<QString> keyring; // entry before start-up
        bool keyringReadFails;
        QString expectedField;
        std::optional<QString> expectedKeyring;
    } cases[] = {
        {"blank field is skipped", " \n\t", std::nullopt, false, " \n\t", std::nullopt},
        {"legacy key moves", " LEGACY\n", std::nullopt, false, "", QStringLiteral("LEGACY")},
        {"keyring key wins", "LEGACY", QStringLiteral("KEYRING"), false, "", QStringLiteral("KEYRING")},
        {"empty keyring entry is replaced", "LEGACY", QStringLiteral(""), false, "", QStringLiteral("LEGACY")},
        {"unreadable keyring keeps the field", "LEGACY", QStringLiteral("KEYRING"), true, "LEGACY",
         QStringLiteral("KEYRING")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store = Store::openInMemory();
        secrets = MemorySecretStore();
        const Item org = addOrganization("Legacy", OrgType::Business, c.legacy);
        if (c.keyring)
            secrets.put(account(org.id), *c.keyring);
        UnreadableKeyring locked(secrets);
        secretStore = c.keyringReadFails ? &locked : nullptr;
        MainWindow* w = openWindow();
        EXPECT_EQ(w->state().selectedOrganizationID, org.id);
        EXPECT_EQ(store->item(org.id)->privateKeyPEM, c.expectedField);
        EXPECT_EQ(secrets.value(account(org.id)), c.expectedKeyring);
        delete w;
        secretStore = nullptr;
    }
}

// After a legacy key moves to the keyring no copy of it may stay on disk: not in the record's old page,
// not in free space, not in the write-ahead log (which a crash would keep).
TEST_F(MainWindowTest, AMovedLegacyKeyLeavesNoCopyInAnyStoreFile) {
    const QString dataFolder = QDir(folder).filePath("data");
    const QString path = QDir(dataFolder).filePath("default.store");
    const QString pem = testKey().pkcs8Pem.trimmed();
    store = Store::openFile(path);
    ASSERT_TRUE(store);
    const Item org = addOrganization("Legacy", OrgType::Business, pem);
    addOrganization("Neighbour");
    store.reset(); // the key now sits in the store file itself, as an older version left it
    store = Store::openFile(path);
    ASSERT_TRUE(store);

    openWindow();
    ASSERT_EQ(secrets.value(account(org.id)), pem);
    ASSERT_EQ(store->item(org.id)->privateKeyPEM, "");

    QStringList keyLines;
    for (const QString& line : pem.split('\n'))
        if (!line.startsWith("-----") && line.size() >= 16)
            keyLines.append(line);
    ASSERT_FALSE(keyLines.isEmpty());
    const QStringList files = QDir(dataFolder).entryList({"default.store*"}, QDir::Files);
    ASSERT_TRUE(files.contains("default.store"));
    for (const QString& name : files) {
        QFile f(QDir(dataFolder).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        for (const QString& line : keyLines)
            EXPECT_FALSE(bytes.contains(line.toUtf8())) << name.toStdString() << " holds " << line.toStdString();
    }
}

// What a label puts on screen: its text as it stands, or what Qt makes of it when it takes it for markup.
QString shownText(const QLabel* label) {
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
}

QString shownToolTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}

// Every label of the alert that carries `text` shows it literally and opens no link; at least one does.
void expectShownLiterally(QMessageBox* box, const QString& text) {
    ASSERT_NE(box, nullptr);
    int found = 0;
    for (const QLabel* label : box->findChildren<QLabel*>()) {
        if (!label->text().contains(QStringLiteral("file:///etc/passwd")))
            continue;
        ++found;
        EXPECT_TRUE(shownText(label).contains(text)) << shownText(label).toStdString();
        EXPECT_FALSE(label->openExternalLinks());
    }
    EXPECT_GT(found, 0) << box->text().toStdString();
}

// An organization name (or any outside text) that looks like markup is shown as typed: in the sidebar's
// tooltip and in the alerts that carry it, never rendered, never a link that opens a local file.
TEST_F(MainWindowTest, MarkupInOutsideTextIsShownLiterally) {
    const QString markup = R"(<b>x</b><a href="file:///etc/passwd">y</a>)";
    const Item org = addOrganization(markup);
    MainWindow* w = openWindow();
    ASSERT_EQ(w->organizationList()->count(), 1);
    EXPECT_EQ(shownToolTip(w->organizationList()->item(0)->toolTip()), markup);

    w->presentRefreshSummary(QStringLiteral("Refreshed 1 organization: ") + markup);
    expectShownLiterally(visibleMessageBox(w, "Refresh Summary"), markup);
    visibleMessageBox(w, "Refresh Summary")->close();

    failStoreStatement("BEFORE DELETE");
    runTask(w->deleteOrganization(org));
    QMessageBox* failed = visibleMessageBox(w, "Couldn't Delete Organization");
    expectShownLiterally(failed, markup);
    saveScreenshot(failed, "main-delete-failed-alert-markup");
}

// The window is titled with the selected organization's name, which follows renames and selection.
TEST_F(MainWindowTest, TheWindowTitleIsTheSelectedOrganizationsName) {
    addOrganization("Alpha");
    Item b = addOrganization("R&D Lab", OrgType::School);
    MainWindow* w = openWindow();
    EXPECT_EQ(w->windowTitle(), "Alpha");
    w->setSelectedOrganizationID(b.id);
    EXPECT_EQ(w->windowTitle(), "R&D Lab");
    b.name = "R&D Lab West";
    ASSERT_TRUE(store->updateItem(b));
    EXPECT_TRUE(waitUntil([&] { return w->windowTitle() == "R&D Lab West"; }));
    w->setSelectedOrganizationID(std::nullopt);
    EXPECT_EQ(w->windowTitle(), "Pelloran");
}

void collectMenuActions(QMenu* menu, QSet<QAction*>* out) {
    for (QAction* a : menu->actions()) {
        out->insert(a);
        if (a->menu())
            collectMenuActions(a->menu(), out);
    }
}

// Every toolbar command, the auto-refresh menu and the dashboard's Sync are in the menu bar, the toolbar
// buttons take Tab focus, and the commands without a toolbar-free path have shortcuts that work.
TEST_F(MainWindowTest, EveryToolbarCommandIsReachableByKeyboard) {
    const Item org = addOrganization("Alpha");
    MainWindow* w = openWindow();
    QSet<QAction*> inMenus;
    for (QAction* top : w->menuBar()->actions())
        if (top->menu())
            collectMenuActions(top->menu(), &inMenus);
    auto* toolbar = w->findChild<QToolBar*>("mainToolbar");
    ASSERT_NE(toolbar, nullptr);
    int commands = 0;
    for (QAction* a : toolbar->actions()) {
        if (a->isSeparator())
            continue;
        ++commands;
        QWidget* button = toolbar->widgetForAction(a);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus) << a->text().toStdString();
        // The auto-refresh button is a widget of its own; its menu is the command.
        QAction* command =
            button == static_cast<QWidget*>(w->autoRefreshButton()) ? w->autoRefreshMenu()->menuAction() : a;
        EXPECT_TRUE(inMenus.contains(command)) << a->text().toStdString();
    }
    EXPECT_EQ(commands, 6);
    EXPECT_TRUE(inMenus.contains(w->syncAction()));
    w->organizationMenu()->adjustSize();
    saveScreenshot(w->organizationMenu(), "main-organization-menu");

    // Sync from the menu runs the shown dashboard's sync once more.
    const auto syncsStarted = [&] {
        const QList<SyncAuditEvent> events = store->auditEvents().value_or(QList<SyncAuditEvent>{});
        return std::count_if(events.begin(), events.end(),
                             [&](const SyncAuditEvent& e) { return e.eventKind == "dashboardSyncStarted"; });
    };
    ASSERT_TRUE(waitUntil([&] { return syncsStarted() == 1 && !w->dashboard()->view()->isLoading(); }));
    ASSERT_TRUE(w->syncAction()->isEnabled());
    w->syncAction()->trigger();
    EXPECT_TRUE(waitUntil([&] { return syncsStarted() == 2; }));
    w->setSelectedOrganizationID(std::nullopt);
    EXPECT_FALSE(w->syncAction()->isEnabled());

    // The shortcuts of Add Organization and Diagnostics.
    for (QMessageBox* box : w->findChildren<QMessageBox*>())
        box->close();
    QApplication::setActiveWindow(w);
    QSignalSpy diagnostics(w, &MainWindow::diagnosticsRequested);
    QTest::keyClick(w, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(diagnostics.count(), 1);
    for (QDialog* sheet : w->findChildren<QDialog*>())
        sheet->close(); // the diagnostics sheet it opened
    QApplication::setActiveWindow(w);
    QTest::keyClick(w, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NE(visibleSheet<AddOrgSheet>(w), nullptr);
    Q_UNUSED(org);
}

// The add sheet by keyboard alone: after "Test Connection" the focus is back on it, so Space and Return
// test again instead of reaching "Cancel" and losing the form; Return on "Cancel" closes the sheet.
TEST_F(MainWindowTest, AddSheetByKeyboardKeepsTheFocusOnTestConnection) {
    MainWindow* w = openWindow();
    QApplication::setActiveWindow(w);
    QTest::keyClick(w, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    QPointer<AddOrgSheet> sheet = visibleSheet<AddOrgSheet>(w);
    ASSERT_TRUE(sheet);
    QApplication::setActiveWindow(sheet);
    // Every key goes to the control that has the keyboard focus.
    const auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    };
    const auto type = [](const char* text) { QTest::keyClicks(QApplication::focusWidget(), text); };
    ASSERT_EQ(QApplication::focusWidget(), sheet->nameField());
    type("Acme");
    press(Qt::Key_Tab); // Type
    press(Qt::Key_Tab);
    type("BUSINESSAPI.client-1");
    press(Qt::Key_Tab);
    type("team-1");
    press(Qt::Key_Tab);
    type("key-1");
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), sheet->privateKeyEditor());
    QGuiApplication::clipboard()->setText(testKey().pkcs8Pem);
    press(Qt::Key_V, Qt::ControlModifier);
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), sheet->testButton());

    int tests = 0;
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Space, Qt::Key_Return}) {
        press(key);
        ++tests;
        ASSERT_TRUE(waitUntil([&] { return sheet && !sheet->isTestingConnection(); }));
        EXPECT_EQ(server.count("GET", "/v1/mdmServers"), tests);
        EXPECT_EQ(sheet->testConnectionSuccess(), true);
        EXPECT_EQ(QApplication::focusWidget(), sheet->testButton());
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->nameField()->text(), "Acme");
        EXPECT_EQ(sheet->privateKeyEditor()->toPlainText(), testKey().pkcs8Pem);
    }

    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), sheet->cancelButton());
    press(Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !sheet || !sheet->isVisible(); }));
    EXPECT_EQ(store->items()->size(), 0);
}

// Space and Return pressed again while a connection test waits for its token neither close the sheet nor
// start a second test: the focus stays on "Test Connection", the form stays as typed, and once the answer
// comes the test ends as usual, in the add and the edit sheet alike.
TEST_F(MainWindowTest, KeysPressedDuringAConnectionTestKeepTheSheetAndItsForm) {
    Item org = addOrganization("Acme");
    org.clientID = "BUSINESSAPI.client-1";
    org.teamID = "team-1";
    org.keyID = "key-1";
    ASSERT_TRUE(store->updateItem(org));
    secrets.put(account(org.id), testKey().pkcs8Pem);
    MainWindow* w = openWindow();
    // The window's own sync of the organization asks for a token too; it is over before a token is held.
    ASSERT_TRUE(waitUntil([&] {
        const QList<SyncAuditEvent> events = store->auditEvents().value_or(QList<SyncAuditEvent>{});
        return std::any_of(events.begin(), events.end(),
                           [](const SyncAuditEvent& e) { return e.eventKind == "dashboardSyncCompleted"; });
    }));
    const struct {
        const char* name;
        std::function<OrganizationSheet*()> open;
    } sheets[] = {
        {"add",
         [&] {
             OrganizationSheet* sheet = w->openAddSheet();
             sheet->nameField()->setText("Beta");
             sheet->clientIDField()->setText("BUSINESSAPI.client-1");
             sheet->teamIDField()->setText("team-1");
             sheet->keyIDField()->setText("key-1");
             sheet->privateKeyEditor()->setPlainText(testKey().pkcs8Pem);
             return sheet;
         }},
        {"edit", [&] { return w->openEditSheet(org); }},
    };
    const std::string tokenPath = "/auth/oauth2/v2/token";
    for (const auto& s : sheets) {
        SCOPED_TRACE(s.name);
        QPointer<OrganizationSheet> sheet = s.open();
        ASSERT_TRUE(sheet);
        // The edit sheet enables the test once it has found the stored key.
        ASSERT_TRUE(waitUntil([&] { return sheet->testButton()->isEnabled(); }));
        QApplication::setActiveWindow(sheet);
        const auto form = [&] {
            return QStringList{sheet->nameField()->text(), sheet->clientIDField()->text(), sheet->teamIDField()->text(),
                               sheet->keyIDField()->text(), sheet->privateKeyEditor()->toPlainText()};
        };
        const QStringList typed = form();
        FakeApiServer::Reply held{200};
        held.held = true;
        server.script("POST", tokenPath, held);
        const int tokenRequests = server.count("POST", tokenPath);
        const int serverLists = server.count("GET", "/v1/mdmServers");
        sheet->testButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        ASSERT_TRUE(waitUntil([&] { return server.count("POST", tokenPath) > tokenRequests; }));
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(QApplication::focusWidget(), key);
            processEvents();
            ASSERT_TRUE(sheet && sheet->isVisible()) << int(key);
            EXPECT_EQ(QApplication::focusWidget(), sheet->testButton()) << int(key);
            EXPECT_TRUE(sheet->isTestingConnection()) << int(key);
        }
        EXPECT_EQ(form(), typed);
        saveScreenshot(sheet, QStringLiteral("main-%1-organization-sheet-testing").arg(QLatin1String(s.name)));
        server.releaseHeld();
        ASSERT_TRUE(waitUntil([&] { return !sheet->isTestingConnection(); }));
        EXPECT_EQ(sheet->testConnectionResult(), "Connection successful");
        EXPECT_EQ(server.count("GET", "/v1/mdmServers"), serverLists + 1); // one test, not one per key
        EXPECT_EQ(QApplication::focusWidget(), sheet->testButton());
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(form(), typed);
        sheet->reject();
        processEvents();
    }
    EXPECT_EQ(store->items()->size(), 1);
}

} // namespace

// Deleting the organization while the window's sync of it waits for its first device page (of three): the
// sync asks nothing more in its name (before, it went on to the further pages and the server list), and no
// alert is raised for the run that ended.
TEST_F(MainWindowTest, DeletingAnOrganizationWhileItSyncsAsksNothingMoreInItsName) {
    Item org = addOrganization("Acme");
    org.clientID = "BUSINESSAPI.client-1";
    org.teamID = "team-1";
    org.keyID = "key-1";
    ASSERT_TRUE(store->updateItem(org));
    secrets.put(account(org.id), testKey().pkcs8Pem);
    server.setDevices({FakeApiServer::deviceResource("D1", "SER1"), FakeApiServer::deviceResource("D2", "SER2"),
                       FakeApiServer::deviceResource("D3", "SER3")},
                      1);
    FakeApiServer::Reply held;
    held.held = true;
    held.body = R"({"data":[)" + FakeApiServer::deviceResource("D1", "SER1") + R"(],"links":{"next":")" +
                server.origin() + R"(/v1/orgDevices?cursor=1"}})";
    server.script("GET", "/v1/orgDevices", held);
    MainWindow* w = openWindow();
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices") == 1; }));

    server.clearLog();
    runTask(w->deleteOrganization(org));
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
    processEvents();
    EXPECT_EQ(server.requestLines(), QStringList());
    EXPECT_EQ(visibleMessageBox(w, "Sync Error"), nullptr);
    EXPECT_FALSE(store->item(org.id).has_value());
    EXPECT_EQ(w->organizationList()->count(), 0);
}
