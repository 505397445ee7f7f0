#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <optional>

namespace {

const QString kKeyringKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nKEYRING\n-----END PRIVATE KEY-----");
const QString kLegacyKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nLEGACY\n-----END PRIVATE KEY-----");

Item makeItem(const QString& legacyKey) {
    Item it;
    it.id = QUuid::createUuid();
    it.name = QStringLiteral("Northwind");
    it.type = OrgType::School;
    it.clientID = QStringLiteral(" SCHOOLAPI.client ");
    it.teamID = QStringLiteral("TEAM");
    it.keyID = QStringLiteral("KEY");
    it.privateKeyPEM = legacyKey;
    it.addedDate = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    return it;
}

class CredentialStoreTest : public ::testing::Test, public TestApp<> {
protected:
    OrganizationCredentialStore credentials{secrets, *store};

    Item stored(const QString& legacyKey) {
        Item it = makeItem(legacyKey);
        EXPECT_TRUE(store->insertItem(it));
        return it;
    }
    QString storedLegacy(const QUuid& id) { return store->item(id).value().privateKeyPEM; }
    std::optional<QString> keyring(const QUuid& id) {
        return secrets.value(OrganizationCredentialStore::accountName(id));
    }
};

// Every combination of what the keyring and the record hold, and what becomes of each.
TEST_F(CredentialStoreTest, CredentialsPickTheKeyAndMoveLegacyKeysOnlyWhenSafe) {
    struct Case {
        const char* name;
        std::optional<QString> inKeyring;  // entry present before the call
        QString legacy;                    // the record's legacy field
        std::optional<QString> readError;  // the keyring read fails with this message
        std::optional<QString> writeError; // the keyring write is refused with this message
        std::optional<QString> expectKey;  // key in the returned credentials (none: no credentials)
        std::optional<QString> expectKeyring;
        QString expectLegacy;
        bool expectKeyringError;
    };
    const QString padded = QStringLiteral(" ") + kLegacyKey + QStringLiteral("\n");
    const Case cases[] = {
        {"keyring and legacy both present: keyring wins, legacy untouched",
         kKeyringKey,
         kLegacyKey,
         {},
         {},
         kKeyringKey,
         kKeyringKey,
         kLegacyKey,
         false},
        {"empty keyring entry counts as missing: legacy moves over it",
         QString(),
         kLegacyKey,
         {},
         {},
         kLegacyKey,
         kLegacyKey,
         QString(),
         false},
        {"legacy key is trimmed on the way into the keyring",
         {},
         padded,
         {},
         {},
         kLegacyKey,
         kLegacyKey,
         QString(),
         false},
        {"whitespace-only legacy is no key and is left alone",
         {},
         QStringLiteral("  \n\t "),
         {},
         {},
         {},
         {},
         QStringLiteral("  \n\t "),
         false},
        {"refused write keeps the field and still serves the key",
         {},
         kLegacyKey,
         {},
         QStringLiteral("Access denied"),
         kLegacyKey,
         {},
         kLegacyKey,
         false},
        {"locked keyring: nothing written, record's key serves",
         {},
         kLegacyKey,
         QStringLiteral("Keyring is locked"),
         {},
         kLegacyKey,
         {},
         kLegacyKey,
         true},
        {"locked keyring and no legacy key: no credentials, error kept",
         {},
         QString(),
         QStringLiteral("No Secret Service"),
         {},
         {},
         {},
         QString(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecretStore fresh;
        OrganizationCredentialStore creds(fresh, *store);
        const Item item = stored(c.legacy);
        const QString account = OrganizationCredentialStore::accountName(item.id);
        if (c.inKeyring)
            fresh.put(account, *c.inKeyring);
        if (c.readError)
            fresh.failNext(MemorySecretStore::Operation::Read, *c.readError);
        if (c.writeError)
            fresh.failNext(MemorySecretStore::Operation::Write, *c.writeError);

        const CredentialsLookup got = runTask(creds.credentialsWithError(item));

        ASSERT_EQ(got.credentials.has_value(), c.expectKey.has_value());
        if (got.credentials) {
            EXPECT_EQ(got.credentials->privateKeyPEM, *c.expectKey);
            EXPECT_EQ(got.credentials->organizationID, item.id);
            EXPECT_EQ(got.credentials->clientId, item.clientID); // identifiers copied as stored
            EXPECT_EQ(got.credentials->teamId, item.teamID);
            EXPECT_EQ(got.credentials->keyId, item.keyID);
            EXPECT_EQ(got.credentials->type, OrgType::School);
        }
        EXPECT_EQ(fresh.value(account), c.expectKeyring);
        EXPECT_EQ(storedLegacy(item.id), c.expectLegacy);
        EXPECT_EQ(got.keyringError.has_value(), c.expectKeyringError);
        if (c.readError) {
            EXPECT_EQ(fresh.writeCount(), 0);
        }
    }
}

TEST_F(CredentialStoreTest, KeysAreFiledUnderTheUpperCaseAccountAndSavedInPlace) {
    const QUuid id = QUuid::fromString(QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}"));
    EXPECT_EQ(OrganizationCredentialStore::accountName(id),
              QStringLiteral("org.1B4E28BA-2FA1-11D2-883F-0016D3CCA427.private-key"));

    EXPECT_EQ(runTask(credentials.savePrivateKey(id, QStringLiteral("first"))), std::nullopt);
    EXPECT_EQ(runTask(credentials.savePrivateKey(id, QStringLiteral(" second\n"))), std::nullopt);
    EXPECT_EQ(secrets.keys(), QStringList{OrganizationCredentialStore::accountName(id)});
    // Saved exactly as handed over; trimming belongs to the callers that take keys from a record.
    EXPECT_EQ(runTask(credentials.loadPrivateKey(id)), QStringLiteral(" second\n"));

    EXPECT_EQ(runTask(credentials.deletePrivateKey(id)), std::nullopt);
    EXPECT_EQ(runTask(credentials.loadPrivateKey(id)), std::nullopt);
    EXPECT_EQ(runTask(credentials.deletePrivateKey(id)), std::nullopt) << "deleting a missing key is no error";
}

TEST_F(CredentialStoreTest, SaveFailuresCarryTheKeyringsMessageAndWriteNothing) {
    const QUuid id = QUuid::createUuid();
    secrets.failNext(MemorySecretStore::Operation::Write, QStringLiteral("The keyring is locked"));
    EXPECT_EQ(runTask(credentials.savePrivateKey(id, kLegacyKey)),
              QStringLiteral("Keyring save failed: The keyring is locked"));

    QString broken = QStringLiteral("-----BEGIN PRIVATE KEY-----");
    broken.append(QChar(0xD800)); // a lone surrogate cannot become UTF-8 without changing the key
    EXPECT_EQ(runTask(credentials.savePrivateKey(id, broken)),
              QStringLiteral("Could not encode the private key for secure storage."));
    EXPECT_EQ(secrets.count(), 0);
}

TEST_F(CredentialStoreTest, LoadTreatsEveryFailureAsNoKeyButLookupTellsThemApart) {
    const QUuid id = QUuid::createUuid();
    secrets.put(OrganizationCredentialStore::accountName(id), kKeyringKey);
    secrets.failNext(MemorySecretStore::Operation::Read, QStringLiteral("Keyring is locked"));
    EXPECT_EQ(runTask(credentials.loadPrivateKey(id)), std::nullopt);

    secrets.failNext(MemorySecretStore::Operation::Read, QStringLiteral("Keyring is locked"));
    const PrivateKeyLookup locked = runTask(credentials.lookupPrivateKey(id));
    EXPECT_EQ(locked.pem, std::nullopt);
    EXPECT_EQ(locked.error, QStringLiteral("Keyring is locked"));

    const PrivateKeyLookup missing = runTask(credentials.lookupPrivateKey(QUuid::createUuid()));
    EXPECT_EQ(missing.pem, std::nullopt);
    EXPECT_EQ(missing.error, std::nullopt);
}

TEST_F(CredentialStoreTest, MigrationMovesLegacyKeysWithoutEverReplacingAKeyringKey) {
    // A stored record: the key moves and the stored field is emptied.
    const Item legacy = stored(QStringLiteral("\n") + kLegacyKey + QStringLiteral("  "));
    LegacyKeyMove moved = runTask(credentials.migrateLegacyPrivateKey(legacy));
    EXPECT_EQ(moved.error, std::nullopt);
    EXPECT_EQ(moved.item.privateKeyPEM, QString());
    EXPECT_EQ(storedLegacy(legacy.id), QString());
    EXPECT_EQ(keyring(legacy.id), kLegacyKey);

    // The keyring already holds a key: it stays, the stale copy leaves the record.
    const Item both = stored(kLegacyKey);
    secrets.put(OrganizationCredentialStore::accountName(both.id), kKeyringKey);
    moved = runTask(credentials.migrateLegacyPrivateKey(both));
    EXPECT_EQ(moved.error, std::nullopt);
    EXPECT_EQ(keyring(both.id), kKeyringKey);
    EXPECT_EQ(storedLegacy(both.id), QString());

    // A record not yet in the store (the add sheet) comes back ready to insert.
    const Item fresh = makeItem(kLegacyKey);
    moved = runTask(credentials.migrateLegacyPrivateKey(fresh));
    EXPECT_EQ(moved.error, std::nullopt);
    EXPECT_EQ(moved.item.privateKeyPEM, QString());
    EXPECT_FALSE(store->item(fresh.id).has_value());
    EXPECT_EQ(keyring(fresh.id), kLegacyKey);

    // Blank fields are left as they are.
    const Item blank = stored(QStringLiteral(" \n"));
    moved = runTask(credentials.migrateLegacyPrivateKey(blank));
    EXPECT_EQ(moved.error, std::nullopt);
    EXPECT_EQ(moved.item.privateKeyPEM, QStringLiteral(" \n"));
    EXPECT_FALSE(keyring(blank.id).has_value());
}

TEST_F(CredentialStoreTest, MigrationFailuresKeepTheKeyInTheRecordAndReportWhy) {
    const Item locked = stored(kLegacyKey);
    secrets.failNext(MemorySecretStore::Operation::Read, QStringLiteral("Keyring is locked"));
    LegacyKeyMove moved = runTask(credentials.migrateLegacyPrivateKey(locked));
    EXPECT_EQ(moved.error, QStringLiteral("Keyring save failed: Keyring is locked"));
    EXPECT_EQ(moved.item.privateKeyPEM, kLegacyKey);
    EXPECT_EQ(storedLegacy(locked.id), kLegacyKey);
    EXPECT_EQ(secrets.writeCount(), 0);

    secrets.failNext(MemorySecretStore::Operation::Write, QStringLiteral("Access denied"));
    moved = runTask(credentials.migrateLegacyPrivateKey(locked));
    EXPECT_EQ(moved.error, QStringLiteral("Keyring save failed: Access denied"));
    EXPECT_EQ(storedLegacy(locked.id), kLegacyKey);
    EXPECT_EQ(secrets.count(), 0);
}

QStringList g_logged;
void captureLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    g_logged.append(message);
}
// The test main silences the app's categories; this test needs to see what they would write.
void enableAppCategories(QLoggingCategory* category) {
    const bool ours = QByteArray(category->categoryName()).startsWith("org.pelloran.Pelloran.");
    for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
        category->setEnabled(type, ours);
}

TEST_F(CredentialStoreTest, AFailedMoveIsLoggedWithoutTheKey) {
    const QLoggingCategory::CategoryFilter previousFilter = QLoggingCategory::installFilter(enableAppCategories);
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);

    const Item item = stored(kLegacyKey);
    secrets.failNext(MemorySecretStore::Operation::Write, QStringLiteral("Access denied"));
    const auto got = runTask(credentials.credentials(item));
    secrets.failNext(MemorySecretStore::Operation::Read, QStringLiteral("Keyring is locked"));
    runTask(credentials.migrateLegacyPrivateKey(item));

    qInstallMessageHandler(previous);
    QLoggingCategory::installFilter(previousFilter);
    ASSERT_TRUE(got.has_value());
    ASSERT_GE(g_logged.size(), 2);
    for (const QString& line : g_logged)
        EXPECT_FALSE(line.contains(QStringLiteral("LEGACY"))) << qPrintable(line);
}

} // namespace
