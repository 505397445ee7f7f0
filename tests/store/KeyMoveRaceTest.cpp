// A locked keyring is not a missing key, and a key saved while an old one is being moved always wins.
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestSupport.h"

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

namespace {

const QString kOldKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nOLD\n-----END PRIVATE KEY-----");
const QString kNewKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nNEW\n-----END PRIVATE KEY-----");

// A keyring whose next read answer or next write can be held back, so a test can put another call in
// between, the way D-Bus round trips interleave with the user's own actions. A held read is answered as the
// keyring stood when it was asked; a held write lands when released.
class HeldSecretStore : public SecretStore {
public:
    MemorySecretStore inner;
    bool holdNextRead = false;
    bool holdNextWrite = false;
    bool readHeld = false;
    bool writeHeld = false;

    QCoro::Task<SecretResult> read(QString key) override {
        const SecretResult result = co_await inner.read(key);
        if (holdNextRead) {
            holdNextRead = false;
            readHeld = true;
            while (readHeld)
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        co_return result;
    }
    QCoro::Task<SecretResult> write(QString key, QString value) override {
        if (holdNextWrite) {
            holdNextWrite = false;
            writeHeld = true;
            while (writeHeld)
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        co_return co_await inner.write(key, value);
    }
    QCoro::Task<SecretResult> remove(QString key) override { return inner.remove(key); }
};

class KeyMoveRaceTest : public ::testing::Test {
protected:
    std::unique_ptr<Store> store = Store::openInMemory();
    HeldSecretStore secrets;
    // The start-up move and the edit sheet each have their own credential store.
    OrganizationCredentialStore mover{secrets, *store};
    OrganizationCredentialStore sheet{secrets, *store};

    Item legacyRecord() {
        Item it;
        it.id = QUuid::createUuid();
        it.name = QStringLiteral("Northwind");
        it.clientID = QStringLiteral("BUSINESSAPI.c");
        it.privateKeyPEM = kOldKey;
        it.addedDate = QDateTime::currentDateTimeUtc();
        EXPECT_TRUE(store->insertItem(it));
        return it;
    }
    std::optional<QString> keyring(const Item& it) {
        return secrets.inner.value(OrganizationCredentialStore::accountName(it.id));
    }
};

} // namespace

// The move read "no key"; the user then saved a new key; the move must not write the old one over it.
TEST_F(KeyMoveRaceTest, AKeySavedBetweenTheMovesReadAndWriteWins) {
    const Item item = legacyRecord();
    for (const bool viaCredentials : {false, true}) {
        secrets.inner.remove(OrganizationCredentialStore::accountName(item.id));
        Item record = store->item(item.id).value();
        record.privateKeyPEM = kOldKey;
        ASSERT_TRUE(store->updateItem(record));

        secrets.holdNextRead = true;
        std::optional<LegacyKeyMove> moved;
        std::optional<CredentialsLookup> lookup;
        const auto run = [&]() -> QCoro::Task<> {
            if (viaCredentials)
                lookup = co_await mover.credentialsWithError(record);
            else
                moved = co_await mover.migrateLegacyPrivateKey(record);
        };
        run();
        ASSERT_TRUE(waitUntil([&] { return secrets.readHeld; }));
        EXPECT_EQ(runTask(sheet.savePrivateKey(item.id, kNewKey)), std::nullopt);
        secrets.readHeld = false;
        ASSERT_TRUE(waitUntil([&] { return moved || lookup; }));

        EXPECT_EQ(keyring(item), kNewKey) << "via credentials: " << viaCredentials;
        if (moved) {
            EXPECT_EQ(moved->error, std::nullopt);
            EXPECT_EQ(store->item(item.id)->privateKeyPEM, QString()) << "the stale copy goes";
        }
        moved.reset();
        lookup.reset();
    }
}

// The move's write is already on its way when the user saves: the save waits for it and lands last.
TEST_F(KeyMoveRaceTest, ASaveStartedWhileTheMoveWritesLandsAfterIt) {
    const Item item = legacyRecord();
    secrets.holdNextWrite = true;
    std::optional<LegacyKeyMove> moved;
    const auto run = [&]() -> QCoro::Task<> { moved = co_await mover.migrateLegacyPrivateKey(item); };
    run();
    ASSERT_TRUE(waitUntil([&] { return secrets.writeHeld; }));

    std::optional<std::optional<QString>> saved;
    const auto save = [&]() -> QCoro::Task<> { saved = co_await sheet.savePrivateKey(item.id, kNewKey); };
    save();
    processEvents();
    EXPECT_FALSE(saved) << "the save waits for the write in flight";
    secrets.writeHeld = false;
    ASSERT_TRUE(waitUntil([&] { return moved && saved; }));
    EXPECT_EQ(*saved, std::nullopt);
    EXPECT_EQ(keyring(item), kNewKey);
    EXPECT_EQ(secrets.inner.writeCount(), 2);
}

// A locked keyring answers every entry as unreadable: nothing is written to it, the record keeps its key,
// and the user reads what is wrong.
TEST(LockedKeyring, IsAnErrorOfItsOwnAndNothingIsWritten) {
    std::unique_ptr<Store> store = Store::openInMemory();
    MemorySecretStore secrets;
    OrganizationCredentialStore credentials(secrets, *store);
    Item item;
    item.id = QUuid::createUuid();
    item.name = QStringLiteral("Northwind");
    item.privateKeyPEM = kOldKey;
    item.addedDate = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(store->insertItem(item));
    secrets.setLocked(true);

    const CredentialsLookup withLegacy = runTask(credentials.credentialsWithError(item));
    EXPECT_EQ(withLegacy.keyringError, SecretResult::lockedText());
    ASSERT_TRUE(withLegacy.credentials) << "the record's own key serves the operation";
    EXPECT_EQ(withLegacy.credentials->privateKeyPEM, kOldKey);

    const LegacyKeyMove moved = runTask(credentials.migrateLegacyPrivateKey(item));
    EXPECT_EQ(moved.error, QStringLiteral("Keyring save failed: The keyring is locked. Unlock it and try again."));
    EXPECT_EQ(store->item(item.id)->privateKeyPEM, kOldKey);

    Item keyless = item;
    keyless.privateKeyPEM.clear();
    const CredentialsLookup without = runTask(credentials.credentialsWithError(keyless));
    EXPECT_FALSE(without.credentials);
    EXPECT_EQ(without.keyringError, SecretResult::lockedText());
    EXPECT_EQ(secrets.writeCount(), 0);
    EXPECT_EQ(secrets.count(), 0);
}
