// A locked login keyring on a real Secret Service, and a session with no Secret Service at all. Locking the
// keyring the whole suite shares would fail other test programs running at the same time, so these cases run
// in child processes of this program with a D-Bus session (and gnome-keyring-daemon) of their own.
#include "store/KeychainSecretStore.h"
#include "store/OrganizationCredentialStore.h"
#include "store/OrganizationDirectory.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestApp.h"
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
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr const char* kChildVariable = "PELLORAN_OWN_KEYRING_SESSION";
constexpr const char* kNoServiceVariable = "PELLORAN_NO_SECRET_SERVICE";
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

// Runs in the child: an organization added, the login collection locked, then the organization deleted.
// The keyring answers the removal as if it had worked; only a read afterwards shows the entry is still
// there, so the removal is not called done and the entry left behind is named. Unlocked, the key is found
// where it was and can be removed for good.
TEST(RealLockedKeyring, RemovalWhileLockedIsNotCalledDone) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs inside the private session that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    TestApp<> app;
    AppContext context = app.makeContext();
    context.secrets = &keyring;
    OrganizationDirectory directory(context);
    OrganizationDraft draft;
    draft.name = QStringLiteral("Northwind");
    draft.clientID = QStringLiteral("BUSINESSAPI.c");
    draft.privateKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----");
    const OrganizationSaveResult added = runTask(directory.addOrganization(draft));
    ASSERT_TRUE(added.organization.has_value()) << qPrintable(added.error.value_or(QString()));
    const QUuid id = added.organization->id;
    const QString entry = OrganizationCredentialStore::accountName(id);

    const QString collection = loginCollection();
    ASSERT_FALSE(collection.isEmpty());
    ASSERT_TRUE(lock(collection));
    ASSERT_TRUE(collectionLocked(collection));

    EXPECT_TRUE(runTask(keyring.remove(entry)).isLocked());
    const OrganizationRemoval removal = runTask(directory.removeOrganization(*added.organization));
    EXPECT_TRUE(removal.recordRemoved);
    EXPECT_FALSE(app.store->item(id).has_value());
    EXPECT_EQ(removal.keyLeft,
              OrganizationDirectory::keyLeftText(QString::fromUtf8("\u201CNorthwind\u201D was deleted"),
                                                 SecretResult::lockedText(), id));

    ASSERT_TRUE(unlock(collection));
    EXPECT_EQ(runTask(keyring.read(entry)).value, draft.privateKey) << "the key stayed where it was";
    EXPECT_TRUE(runTask(keyring.remove(entry)).ok());
    EXPECT_TRUE(runTask(keyring.read(entry)).notFound());
}

// Runs in the child, on a bus where nothing provides the Secret Service: every keyring call says so in the
// app's own words, and a deleted organization's key is named as left behind with them.
TEST(NoSecretService, TheKeyringIsNotAvailable) {
    if (qEnvironmentVariableIsEmpty(kNoServiceVariable))
        GTEST_SKIP() << "runs on the bus without a Secret Service that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    const QString entry = OrganizationCredentialStore::accountName(QUuid::createUuid());
    for (const SecretResult& result :
         {runTask(keyring.read(entry)), runTask(keyring.write(entry, "KEY")), runTask(keyring.remove(entry))}) {
        EXPECT_TRUE(result.failed());
        EXPECT_EQ(result.error, SecretResult::unavailableText());
    }

    TestApp<> app;
    AppContext context = app.makeContext();
    context.secrets = &keyring;
    Item item;
    item.id = QUuid::createUuid();
    item.name = QStringLiteral("Northwind");
    item.addedDate = app.clock.now();
    ASSERT_TRUE(app.store->insertItem(item));
    OrganizationDirectory directory(context);
    const OrganizationRemoval removal = runTask(directory.removeOrganization(item));
    EXPECT_TRUE(removal.recordRemoved);
    EXPECT_EQ(removal.keyLeft,
              OrganizationDirectory::keyLeftText(QString::fromUtf8("\u201CNorthwind\u201D was deleted"),
                                                 SecretResult::unavailableText(), item.id));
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
    const QString script =
        QStringLiteral("printf '%s' \"$PELLORAN_CHILD_KEYRING_PASSWORD\" | gnome-keyring-daemon --daemonize --unlock "
                       "--components=secrets >/dev/null || exit 97; exec \"$0\" --gtest_filter='RealLockedKeyring.*'");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                                     script, QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(child.waitForStarted(120'000));
    const bool finished = child.waitForFinished(120'000);
    if (!finished)
        child.kill();
    const QString output = QString::fromUtf8(child.readAll());
    ASSERT_TRUE(finished) << qPrintable(output);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << qPrintable(output);
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 2 tests"))) << qPrintable(output);
}

TEST(LockedKeyringIntegration, NoSecretServiceRunsOnABusOfItsOwn) {
    if (!qEnvironmentVariableIsEmpty(kChildVariable) || !qEnvironmentVariableIsEmpty(kNoServiceVariable))
        GTEST_SKIP() << "the child's own case";
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // A bus that knows of no service to start: the session's standard service folders would start a keyring.
    QFile config(scratch.filePath(QStringLiteral("bus.conf")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                       "<allow own=\"*\"/>"
                       "</policy></busconfig>\n")
            .arg(scratch.path())
            .toUtf8());
    config.close();
    // A missing daemon skips; one that is there but slow to start is waited for (the bound is against a hang).
    const QString daemonProgram = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemonProgram.isEmpty())
        GTEST_SKIP() << "No dbus-daemon to run a bus on.";
    QProcess bus;
    bus.start(daemonProgram, {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForStarted(120'000)) << qPrintable(bus.errorString());
    ASSERT_TRUE(bus.waitForReadyRead(120'000)); // a bound against a hang, not a measure of speed
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kNoServiceVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("org.pelloran.Pelloran.data=true"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=NoSecretService.*")});
    ASSERT_TRUE(child.waitForStarted(120'000));
    const bool finished = child.waitForFinished(120'000);
    if (!finished)
        child.kill();
    const QString output = QString::fromUtf8(child.readAll());
    bus.kill();
    bus.waitForFinished();
    ASSERT_TRUE(finished) << qPrintable(output);
    EXPECT_EQ(child.exitCode(), 0) << qPrintable(output);
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << qPrintable(output);
    // The bus's own words stay in the log.
    EXPECT_TRUE(output.contains(QStringLiteral("no Secret Service"))) << qPrintable(output);
}
