// A locked login keyring on a real Secret Service. Locking the keyring the whole suite shares would fail
// other test programs running at the same time, so the locked case runs in a child process of this program
// with a D-Bus session and gnome-keyring-daemon of its own.
#include "store/KeychainSecretStore.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr const char* kChildVariable = "PELLORAN_OWN_KEYRING_SESSION";
const QString kPassword = QStringLiteral("pelloran-locked-keyring");
const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");

// The Secret Service's secret: (session, parameters, value, content type).
struct SecretStruct {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace

Q_DECLARE_METATYPE(SecretStruct)

QDBusArgument& operator<<(QDBusArgument& argument, const SecretStruct& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SecretStruct& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

namespace {

QString loginCollection() {
    QDBusInterface service(kSecrets, kServicePath, QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusReply<QDBusObjectPath> alias = service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    return alias.isValid() ? alias.value().path() : QString();
}

bool collectionLocked(const QString& path) {
    QDBusInterface properties(kSecrets, path, QStringLiteral("org.freedesktop.DBus.Properties"));
    const QDBusReply<QDBusVariant> locked = properties.call(
        QStringLiteral("Get"), QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked"));
    return locked.isValid() && locked.value().variant().toBool();
}

// Locking needs no prompt; unlocking without one goes through the daemon's own interface with the
// keyring's password, sent in a plain session on this connection.
bool lock(const QString& path) {
    QDBusInterface service(kSecrets, kServicePath, QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusMessage reply =
        service.call(QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(path)}));
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool unlock(const QString& path) {
    qDBusRegisterMetaType<SecretStruct>();
    QDBusInterface service(kSecrets, kServicePath, QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusMessage opened = service.call(QStringLiteral("OpenSession"), QStringLiteral("plain"),
                                             QVariant::fromValue(QDBusVariant(QString())));
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
        return false;
    SecretStruct secret{
        opened.arguments().at(1).value<QDBusObjectPath>(), {}, kPassword.toUtf8(), QStringLiteral("text/plain")};
    QDBusInterface internal(kSecrets, kServicePath,
                            QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"));
    const QDBusMessage reply = internal.call(QStringLiteral("UnlockWithMasterPassword"),
                                             QVariant::fromValue(QDBusObjectPath(path)), QVariant::fromValue(secret));
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

// Runs in the child: write a key, lock the login collection over D-Bus, and check that every path treats it
// as a locked keyring (never as "no key") and writes nothing; then unlock and find the key untouched.
TEST(RealLockedKeyring, InItsOwnSession) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs inside the private session that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    std::unique_ptr<Store> store = Store::openInMemory();
    OrganizationCredentialStore credentials(keyring, *store);
    const QString stored = QStringLiteral("-----BEGIN PRIVATE KEY-----\nSTORED\n-----END PRIVATE KEY-----");
    const QString legacy = QStringLiteral("-----BEGIN PRIVATE KEY-----\nLEGACY\n-----END PRIVATE KEY-----");
    Item item;
    item.id = QUuid::createUuid();
    item.name = QStringLiteral("Northwind");
    item.clientID = QStringLiteral("BUSINESSAPI.c");
    item.privateKeyPEM = legacy;
    item.addedDate = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(store->insertItem(item));
    ASSERT_EQ(runTask(credentials.savePrivateKey(item.id, stored)), std::nullopt);

    const QString collection = loginCollection();
    ASSERT_FALSE(collection.isEmpty());
    ASSERT_TRUE(lock(collection));
    ASSERT_TRUE(collectionLocked(collection));

    const SecretResult read = runTask(keyring.read(OrganizationCredentialStore::accountName(item.id)));
    EXPECT_TRUE(read.isLocked()) << qPrintable(read.error);
    const SecretResult missing = runTask(keyring.read(OrganizationCredentialStore::accountName(QUuid::createUuid())));
    EXPECT_TRUE(missing.isLocked()) << "while locked, no entry can be known to be missing";

    const CredentialsLookup lookup = runTask(credentials.credentialsWithError(item));
    EXPECT_EQ(lookup.keyringError, SecretResult::lockedText());
    const LegacyKeyMove moved = runTask(credentials.migrateLegacyPrivateKey(item));
    EXPECT_EQ(moved.error, QStringLiteral("Keychain save failed: The keyring is locked. Unlock it and try again."));
    EXPECT_EQ(store->item(item.id)->privateKeyPEM, legacy);
    EXPECT_EQ(runTask(credentials.savePrivateKey(item.id, legacy)),
              QStringLiteral("Keychain save failed: The keyring is locked. Unlock it and try again."));

    ASSERT_TRUE(unlock(collection));
    ASSERT_FALSE(collectionLocked(collection));
    EXPECT_EQ(runTask(credentials.loadPrivateKey(item.id)), stored) << "nothing was written while it was locked";
    EXPECT_TRUE(runTask(keyring.read(OrganizationCredentialStore::accountName(QUuid::createUuid()))).notFound());
    EXPECT_EQ(runTask(credentials.deletePrivateKey(item.id)), std::nullopt);
}

TEST(LockedKeyringIntegration, LockedCaseRunsInAPrivateKeyringSession) {
    if (qEnvironmentVariableIsEmpty("PELLORAN_KEYRING_AVAILABLE") || !qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "needs the keyring tools that run-tests provides";

    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString runtime = scratch.filePath(QStringLiteral("run"));
    for (const QString& sub : {QStringLiteral("home"), QStringLiteral("data"), QStringLiteral("run")})
        ASSERT_TRUE(QDir(scratch.path()).mkpath(sub));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), scratch.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), scratch.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("PELLORAN_CHILD_KEYRING_PASSWORD"), kPassword);
    // The shared daemon must not be found through these: the child starts its own.
    env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
    env.remove(QStringLiteral("GNOME_KEYRING_PID"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    // The daemon ends with the session bus that dbus-run-session closes when the test program exits.
    const QString script = QStringLiteral(
        "printf '%s' \"$PELLORAN_CHILD_KEYRING_PASSWORD\" | gnome-keyring-daemon --daemonize --unlock "
        "--components=secrets >/dev/null || exit 97; exec \"$0\" --gtest_filter=RealLockedKeyring.InItsOwnSession");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                                     script, QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(child.waitForStarted(10'000));
    const bool finished = child.waitForFinished(120'000);
    if (!finished)
        child.kill();
    const QString output = QString::fromUtf8(child.readAll());
    ASSERT_TRUE(finished) << qPrintable(output);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << qPrintable(output);
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << qPrintable(output);
}
