#include "store/KeychainSecretStore.h"
#include "store/OrganizationCredentialStore.h"
#include "store/Store.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <qt6keychain/keychain.h>

namespace {

// Talks to the real Secret Service that run-tests starts in its private D-Bus session.
TEST(KeychainIntegration, SavesLoadsOverwritesAndDeletesARealKeyringEntry) {
    if (qEnvironmentVariableIsEmpty("PELLORAN_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "needs the private keyring session of run-tests";

    KeychainSecretStore keyring;
    ASSERT_EQ(keyring.service(), QStringLiteral("org.pelloran.Pelloran"));
    std::unique_ptr<Store> store = Store::openInMemory();
    OrganizationCredentialStore credentials(keyring, *store);
    const QUuid id = QUuid::createUuid(); // unique per run, so runs never see each other's entries
    const QString account = OrganizationCredentialStore::accountName(id);
    const QString first = QStringLiteral("-----BEGIN PRIVATE KEY-----\nFIRST\u00e9\n-----END PRIVATE KEY-----\n");
    const QString second = QStringLiteral("-----BEGIN PRIVATE KEY-----\nSECOND\n-----END PRIVATE KEY-----");

    const SecretResult before = runTask(keyring.read(account));
    EXPECT_TRUE(before.notFound()) << qPrintable(before.error);

    ASSERT_EQ(runTask(credentials.savePrivateKey(id, first)), std::nullopt);
    EXPECT_EQ(runTask(credentials.loadPrivateKey(id)), first);

    ASSERT_EQ(runTask(credentials.savePrivateKey(id, second)), std::nullopt);
    EXPECT_EQ(runTask(credentials.loadPrivateKey(id)), second);

    EXPECT_EQ(runTask(credentials.deletePrivateKey(id)), std::nullopt);
    const SecretResult after = runTask(keyring.read(account));
    EXPECT_TRUE(after.notFound()) << qPrintable(after.error);
    EXPECT_FALSE(runTask(keyring.remove(account)).failed()) << "removing a missing entry is no failure";
}

// A removal goes on after its caller let go of the store: what it checks afterwards must be the entry of the
// service it started with. Another store built in the same place under another name shows a check that
// reads the store's members after the await, as that store holds the same key.
TEST(KeychainIntegration, RemovalFinishesOnItsOwnServiceAfterTheStoreIsGone) {
    if (qEnvironmentVariableIsEmpty("PELLORAN_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "needs the private keyring session of run-tests";

    const QString first =
        QStringLiteral("org.pelloran.test.first.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString second =
        QStringLiteral("org.pelloran.test.second.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString account = OrganizationCredentialStore::accountName(QUuid::createUuid());
    KeychainSecretStore other(second);
    ASSERT_TRUE(runTask(other.write(account, QStringLiteral("kept"))).ok());

    std::optional<KeychainSecretStore> keyring(std::in_place, first);
    ASSERT_TRUE(runTask(keyring->write(account, QStringLiteral("removed"))).ok());
    QCoro::Task<SecretResult> removal = keyring->remove(account);
    keyring.reset();
    keyring.emplace(second);

    const SecretResult removed = runTask(std::move(removal));
    EXPECT_TRUE(removed.ok()) << qPrintable(removed.error);
    EXPECT_TRUE(runTask(KeychainSecretStore(first).read(account)).notFound());
    const SecretResult kept = runTask(other.read(account));
    EXPECT_EQ(kept.value, QStringLiteral("kept"));
    EXPECT_TRUE(runTask(other.remove(account)).ok());
}

// What the wallet's failures tell the user, by QtKeychain's error code (KWallet's texts as QtKeychain words
// them): a refusal and a wallet that cannot be reached in the app's words, whatever text came with them.
TEST(KeychainWalletFailure, IsToldByTheLibrarysErrorCode) {
    const QString couldNotOpen = QStringLiteral("Could not open wallet: org.freedesktop.DBus.Error.ServiceUnknown; "
                                                "The name org.kde.kwalletd was not provided by any .service files");
    struct Case {
        QKeychain::Error code;
        QString text;
        bool reachable;
        SecretStatus status;
        QString told;
    };
    const Case cases[] = {
        {QKeychain::AccessDenied, "Access to keychain denied", true, SecretStatus::Failed,
         "The keyring refused access."},
        {QKeychain::AccessDeniedByUser, "Denied", true, SecretStatus::Failed, "The keyring refused access."},
        {QKeychain::NoBackendAvailable, "No keychain service available", true, SecretStatus::Failed,
         "The keyring is not available."},
        {QKeychain::OtherError, couldNotOpen, false, SecretStatus::Failed, "The keyring is not available."},
        {QKeychain::AccessDenied, "Access to keychain denied", false, SecretStatus::Failed,
         "The keyring is not available."},
        {QKeychain::OtherError, "Unknown error", true, SecretStatus::Failed, "Unknown error"},
        {QKeychain::CouldNotDeleteEntry, "Could not delete", true, SecretStatus::Failed, "Could not delete"},
        {QKeychain::EntryNotFound, "Entry not found", true, SecretStatus::NotFound, "Entry not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.reachable ? "reachable" : "unreachable");
        const SecretResult told = KeychainSecretStore::walletFailure(c.code, c.text, c.reachable);
        EXPECT_EQ(told.status, c.status);
        EXPECT_EQ(told.error, c.told);
    }
}

} // namespace
