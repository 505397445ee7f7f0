// A locked login keyring on a real Secret Service, a session whose Secret Service cannot be reached, and a
// desktop whose keyring is KWallet. Locking the keyring the whole suite shares would fail other test programs
// running at the same time, and the keyring QtKeychain uses is chosen once per process, so these cases run in
// child processes of this program with a D-Bus session (and gnome-keyring-daemon or a stand-in wallet) of
// their own.
#include "SecretServiceControl.h"
#include "store/KeychainSecretStore.h"
#include "store/OrganizationCredentialStore.h"
#include "store/OrganizationDirectory.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <unistd.h>

namespace {

constexpr const char* kChildVariable = "PELLORAN_OWN_KEYRING_SESSION";
constexpr const char* kNoServiceVariable = "PELLORAN_NO_SECRET_SERVICE";
constexpr const char* kWalletDesktopVariable = "PELLORAN_WALLET_DESKTOP";
constexpr const char* kStandInWalletVariable = "PELLORAN_STAND_IN_WALLET";
constexpr const char* kWalletBesideKeyringVariable = "PELLORAN_WALLET_BESIDE_KEYRING";

// A session bus of the test's own that can start no service but those of `serviceFolder`: the standard
// service folders would start a keyring.
class PrivateBus {
public:
    explicit PrivateBus(const QString& serviceFolder = {}) {
        if (!m_scratch.isValid())
            return;
        const QString services =
            serviceFolder.isEmpty() ? QString() : QStringLiteral("<servicedir>%1</servicedir>").arg(serviceFolder);
        QFile config(m_scratch.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>%2"
                           "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                           "<allow own=\"*\"/>"
                           "</policy></busconfig>\n")
                .arg(m_scratch.path(), services)
                .toUtf8());
        config.close();
        m_daemon.start(program(), {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        // Bounds against a hang, not measures of speed.
        if (!m_daemon.waitForStarted(120'000) || !m_daemon.waitForReadyRead(120'000))
            return;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }

    // The daemon's path; empty where it is not installed, the one case a test may skip for.
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")); }
    // Empty when no bus could be started.
    QString address() const { return m_address; }

private:
    QTemporaryDir m_scratch;
    QProcess m_daemon;
    QString m_address;
};

struct ChildRun {
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// This program again, running `filter` in `env`.
ChildRun runChild(const QProcessEnvironment& env, const QString& filter) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
    ChildRun run;
    if (!child.waitForStarted(120'000))
        return run;
    run.finished = child.waitForFinished(120'000);
    if (!run.finished)
        child.kill();
    run.output = QString::fromUtf8(child.readAll());
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return run;
}

// The few calls of KWallet's D-Bus service that QtKeychain makes, over entries kept in memory: entries are
// byte streams filed under a folder and a key. The wallet opens, or refuses to; it names its network wallet at
// once, only after ten seconds (long past the half second QtKeychain waits for that answer), or so the first
// time and at once after that, as a wallet that is starting does. One that leaves after a removal gives up its
// name on the bus before it answers that the entry is removed.
class StandInWallet : public QDBusVirtualObject {
public:
    enum class Mode { Open, Refusing, Late, LateAtFirst, LeavesAfterRemoval };
    explicit StandInWallet(Mode mode) : m_mode(mode) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.kde.KWallet"))
            return false;
        const QString method = message.member();
        const QVariantList arguments = message.arguments();
        const auto entry = [&] { return arguments.value(1).toString() + u'/' + arguments.value(2).toString(); };
        QVariant answer;
        const bool late = m_mode == Mode::Late || (m_mode == Mode::LateAtFirst && !m_named);
        if (method == QLatin1String("networkWallet") && late) {
            m_named = true;
            QTimer::singleShot(10'000, [connection, reply = message.createReply(QStringLiteral("kdewallet"))] {
                QDBusConnection(connection).send(reply);
            });
            return true;
        }
        if (method == QLatin1String("networkWallet"))
            answer = QStringLiteral("kdewallet");
        else if (method == QLatin1String("open"))
            answer = m_mode == Mode::Refusing ? -1 : 1; // a handle, or none
        else if (method == QLatin1String("entryType"))
            answer = m_entries.contains(entry()) ? 2 : 0; // a stream, or no such entry
        else if (method == QLatin1String("readEntry"))
            answer = m_entries.value(entry());
        else if (method == QLatin1String("writeEntry")) {
            m_entries.insert(entry(), arguments.value(3).toByteArray());
            answer = 0;
        } else if (method == QLatin1String("removeEntry")) {
            m_entries.remove(entry());
            answer = 0;
            if (m_mode == Mode::LeavesAfterRemoval)
                QDBusConnection(connection).unregisterService(QStringLiteral("org.kde.kwalletd5"));
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, method));
            return true;
        }
        connection.send(message.createReply(answer));
        return true;
    }

private:
    Mode m_mode;
    bool m_named = false; // whether it was asked for its network wallet before
    QMap<QString, QByteArray> m_entries;
};

// The stand-in wallet, served by a helper process (this program again) on the session bus of `env`, until it
// is ended.
class StandInWalletProcess {
public:
    explicit StandInWalletProcess(const QString& mode,
                                  QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
        env.insert(QString::fromLatin1(kStandInWalletVariable), mode);
        m_process.setProcessEnvironment(env);
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--gtest_filter=StandInWalletService.*")});
        if (!m_process.waitForStarted(120'000))
            return;
        // A bound against a hang, not a measure of speed.
        while (!serving() && m_process.waitForReadyRead(120'000))
            m_output += QString::fromUtf8(m_process.readAllStandardOutput());
    }
    ~StandInWalletProcess() { end(); }

    bool serving() const { return m_output.contains(QStringLiteral("stand-in wallet serving")); }
    QString output() const { return m_output; }

    // Closes its input: the wallet gives up its name on the bus, and the process ends. Its exit code, or -1.
    int end() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(120'000))
                m_process.kill();
            m_output += QString::fromUtf8(m_process.readAll());
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    QString m_output;
};

// Every call of the keyring, on an entry it never held, fails with `text`.
void expectEveryCallSays(KeychainSecretStore& keyring, const QString& text) {
    const QString entry = OrganizationCredentialStore::accountName(QUuid::createUuid());
    for (const SecretResult& result :
         {runTask(keyring.read(entry)), runTask(keyring.write(entry, "KEY")), runTask(keyring.remove(entry))}) {
        EXPECT_TRUE(result.failed());
        EXPECT_EQ(result.error, text);
    }
}

// The real keyring behind an organization directory, as the sheets use it.
struct KeyringDirectory {
    KeychainSecretStore keyring;
    TestApp<> app;
    AppContext context = [this] {
        AppContext made = app.makeContext();
        made.secrets = &keyring;
        return made;
    }();
    OrganizationDirectory directory{context};
};

// "Northwind" with a key, as the add sheet hands it over.
OrganizationDraft northwindDraft() {
    OrganizationDraft draft;
    draft.name = QStringLiteral("Northwind");
    draft.clientID = QStringLiteral("BUSINESSAPI.c");
    draft.privateKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----");
    return draft;
}

// Adds "Northwind" with a key, through the directory as the add sheet does.
Item addNorthwind(OrganizationDirectory& directory) {
    const OrganizationSaveResult added = runTask(directory.addOrganization(northwindDraft()));
    EXPECT_TRUE(added.organization.has_value()) << qPrintable(added.error.value_or(QString()));
    return added.organization.value_or(Item());
}

// What an edit sheet opened on the organization now is filled from, the keyring's answer included.
OrganizationSnapshot openedOn(OrganizationDirectory& directory, const Item& organization) {
    return {organization, OrganizationDirectory::keyDigest(runTask(directory.lookupPrivateKey(organization.id)))};
}

// Deletes an organization "Northwind" whose key would live in `keyring`; the record must go whatever the
// keyring says.
OrganizationRemoval removeNorthwind(KeychainSecretStore& keyring, QUuid* id) {
    TestApp<> app;
    AppContext context = app.makeContext();
    context.secrets = &keyring;
    Item item;
    item.id = QUuid::createUuid();
    item.name = QStringLiteral("Northwind");
    item.addedDate = app.clock.now();
    EXPECT_TRUE(app.store->insertItem(item));
    OrganizationDirectory directory(context);
    const OrganizationRemoval removal = runTask(directory.removeOrganization(item));
    EXPECT_TRUE(removal.recordRemoved);
    *id = item.id;
    return removal;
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

    const QString collection = defaultCollection();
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
    EXPECT_EQ(moved.error, QStringLiteral("Keyring save failed: The keyring is locked. Unlock it and try again."));
    EXPECT_EQ(store->item(item.id)->privateKeyPEM, legacy);
    EXPECT_EQ(runTask(credentials.savePrivateKey(item.id, legacy)),
              QStringLiteral("Keyring save failed: The keyring is locked. Unlock it and try again."));

    ASSERT_TRUE(unlock(collection));
    ASSERT_FALSE(collectionLocked(collection));
    EXPECT_EQ(runTask(credentials.loadPrivateKey(item.id)), stored) << "nothing was written while it was locked";
    EXPECT_TRUE(runTask(keyring.read(OrganizationCredentialStore::accountName(QUuid::createUuid()))).notFound());
    EXPECT_EQ(runTask(credentials.deletePrivateKey(item.id)), std::nullopt);
}

// Runs in the child: an organization added, the login collection locked, then the organization deleted.
// The keyring answers the removal as if it had worked; only a look afterwards shows the entry is still
// there, so the removal is not called done and the entry left behind is named. Unlocked, the key is found
// where it was and can be removed for good.
TEST(RealLockedKeyring, RemovalWhileLockedIsNotCalledDone) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs inside the private session that LockedKeyringIntegration starts";

    KeyringDirectory real;
    KeychainSecretStore& keyring = real.keyring;
    TestApp<>& app = real.app;
    OrganizationDirectory& directory = real.directory;
    OrganizationDraft draft = northwindDraft();
    const Item northwind = addNorthwind(directory);
    ASSERT_FALSE(northwind.id.isNull());
    const QUuid id = northwind.id;
    const QString entry = OrganizationCredentialStore::accountName(id);

    const QString collection = defaultCollection();
    ASSERT_FALSE(collection.isEmpty());
    ASSERT_TRUE(lock(collection));
    ASSERT_TRUE(collectionLocked(collection));

    EXPECT_TRUE(runTask(keyring.remove(entry)).isLocked());
    const OrganizationRemoval removal = runTask(directory.removeOrganization(northwind));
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

// Runs in the child: the key in the login collection, the "default" alias moved to a second collection that is
// open, and login locked. QtKeychain answers the removal and a read of the key as if it were gone, and the
// default collection is open; only the Secret Service's search across every collection finds the entry, locked
// away. Neither is called done or missing, and the record's own key is not written into the other collection.
TEST(RealLockedKeyring, AReadAndARemovalLookInEveryCollection) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs inside the private session that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    std::unique_ptr<Store> store = Store::openInMemory();
    OrganizationCredentialStore credentials(keyring, *store);
    Item item;
    item.id = QUuid::createUuid();
    item.name = QStringLiteral("Northwind");
    item.privateKeyPEM = QStringLiteral("LEGACY");
    item.addedDate = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(store->insertItem(item));
    const QString entry = OrganizationCredentialStore::accountName(item.id);
    ASSERT_TRUE(runTask(keyring.write(entry, QStringLiteral("KEY"))).ok());
    const QString login = defaultCollection();
    ASSERT_FALSE(login.isEmpty());
    const QString other = createCollection(QStringLiteral("Other"));
    ASSERT_FALSE(other.isEmpty());
    ASSERT_TRUE(makeDefault(other));
    ASSERT_TRUE(lock(login));
    ASSERT_FALSE(collectionLocked(other));

    const SecretResult read = runTask(keyring.read(entry));
    EXPECT_TRUE(read.isLocked()) << qPrintable(read.error);
    const SecretResult missing = runTask(keyring.read(OrganizationCredentialStore::accountName(QUuid::createUuid())));
    EXPECT_TRUE(missing.notFound()) << "an entry stored nowhere is missing, locked collections or not";
    EXPECT_EQ(runTask(credentials.credentialsWithError(item)).keyringError, SecretResult::lockedText());
    EXPECT_TRUE(runTask(credentials.migrateLegacyPrivateKey(item)).error.has_value());
    EXPECT_EQ(storedCopies(entry), 1);

    const SecretResult removal = runTask(keyring.remove(entry));
    EXPECT_TRUE(removal.isLocked()) << qPrintable(removal.error);
    const SecretResult absent = runTask(keyring.remove(OrganizationCredentialStore::accountName(QUuid::createUuid())));
    EXPECT_FALSE(absent.failed()) << "an entry stored nowhere is gone, locked collections or not";

    ASSERT_TRUE(unlock(login));
    EXPECT_EQ(runTask(keyring.read(entry)).value, QStringLiteral("KEY")) << "the key stayed where it was";
    EXPECT_TRUE(runTask(keyring.remove(entry)).ok());
    EXPECT_TRUE(runTask(keyring.read(entry)).notFound());
    EXPECT_TRUE(makeDefault(login));
}

// Runs in the child: the key in the login collection, the "default" alias moved to a second, open, collection,
// and login locked. The user types the same key again in the edit sheet and saves: QtKeychain would write a
// second entry into the open collection beside the one it cannot see. Nothing is written, nothing of the record
// changes, and the keyring is said to be locked. Unlocked, QtKeychain would still write beside the copy in login,
// and a read could find either: the key saved is the one entry left.
TEST(RealLockedKeyring, AKeyTypedAgainWhileACopyIsLockedAwayIsNotWrittenTwice) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs inside the private session that LockedKeyringIntegration starts";

    KeyringDirectory real;
    KeychainSecretStore& keyring = real.keyring;
    TestApp<>& app = real.app;
    OrganizationDirectory& directory = real.directory;
    OrganizationDraft draft = northwindDraft();
    const Item northwind = addNorthwind(directory);
    ASSERT_FALSE(northwind.id.isNull());
    const QUuid id = northwind.id;
    const QString entry = OrganizationCredentialStore::accountName(id);
    const OrganizationSnapshot opened = openedOn(directory, northwind);
    const QString login = defaultCollection();
    ASSERT_FALSE(login.isEmpty());
    const QString other = createCollection(QStringLiteral("Other"));
    ASSERT_FALSE(other.isEmpty());
    ASSERT_TRUE(makeDefault(other));
    ASSERT_TRUE(lock(login));

    draft.name = QStringLiteral("Northwind Trading");
    const OrganizationSaveResult edited = runTask(directory.editOrganization(opened, draft));
    EXPECT_EQ(edited.error, QStringLiteral("Keyring save failed: The keyring is locked. Unlock it and try again."));
    EXPECT_FALSE(edited.keyLeft.has_value());
    EXPECT_EQ(storedCopies(entry), 1);
    EXPECT_EQ(app.store->item(id)->name, QStringLiteral("Northwind")) << "nothing of the record changed";

    ASSERT_TRUE(unlock(login));
    draft.privateKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nNEW\n-----END PRIVATE KEY-----");
    const OrganizationSaveResult unlocked = runTask(directory.editOrganization(opened, draft));
    EXPECT_FALSE(unlocked.error.has_value()) << qPrintable(unlocked.error.value_or(QString()));
    EXPECT_EQ(storedCopies(entry), 1);
    EXPECT_EQ(runTask(keyring.read(entry)).value, draft.privateKey);
    EXPECT_TRUE(runTask(keyring.remove(entry)).ok());
    EXPECT_EQ(storedCopies(entry), 0);
    EXPECT_TRUE(makeDefault(login));
}

// Runs in the child: the key in a second, open, collection, and login, where new entries go, locked. A new key
// and key ID are saved: writing the key into login brings up the unlock prompt, and while it is up the second
// collection gets locked and login unlocked (the user unlocks it another way, then dismisses the prompt). The new key
// lands in login; the old copy stays, locked away, in the second collection. The save stands: the record gets the
// key ID that belongs to the key the keyring now gives, and the copy left behind is told apart from it, as a
// warning.
TEST(RealLockedKeyring, AKeyWrittenBesideACopyLockedAwayMeanwhileIsSavedWithItsKeyID) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs inside the private session that LockedKeyringIntegration starts";

    StandInPrompter prompter;
    ASSERT_TRUE(prompter.serving());
    KeyringDirectory real;
    KeychainSecretStore& keyring = real.keyring;
    OrganizationDirectory& directory = real.directory;
    const QString login = defaultCollection();
    ASSERT_FALSE(login.isEmpty());
    const QString other = createCollection(QStringLiteral("Other"));
    ASSERT_FALSE(other.isEmpty());
    ASSERT_TRUE(makeDefault(other));
    const Item northwind = addNorthwind(directory);
    ASSERT_FALSE(northwind.id.isNull());
    const QString entry = OrganizationCredentialStore::accountName(northwind.id);
    ASSERT_TRUE(makeDefault(login));
    ASSERT_TRUE(lock(login));
    const OrganizationSnapshot opened = openedOn(directory, northwind);
    ASSERT_TRUE(opened.keyDigest.has_value()) << "the key is read from the open collection";

    OrganizationDraft form = northwindDraft();
    form.keyID = QStringLiteral("KEYID-2");
    form.privateKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nNEW\n-----END PRIVATE KEY-----");
    prompter.whilePrompting = [&] {
        EXPECT_TRUE(lock(other));
        EXPECT_TRUE(unlock(login));
    };
    const OrganizationSaveResult saved = runTask(directory.editOrganization(opened, form));
    ASSERT_EQ(prompter.prompts(), 1) << "writing into login asked for it to be unlocked";
    EXPECT_FALSE(saved.error.has_value()) << qPrintable(saved.error.value_or(QString()));
    EXPECT_EQ(saved.warning,
              QStringLiteral("The key was written, but the keyring still holds an older copy of it elsewhere."));
    EXPECT_EQ(real.app.store->item(northwind.id)->keyID, QStringLiteral("KEYID-2"));
    EXPECT_EQ(runTask(keyring.read(entry)).value, form.privateKey) << "the key the record's key ID belongs to";
    EXPECT_EQ(storedCopies(entry), 2);

    ASSERT_TRUE(unlock(other, otherCollectionPassword()));
    EXPECT_TRUE(runTask(keyring.remove(entry)).ok());
    EXPECT_EQ(storedCopies(entry), 0);
}

// Runs in the child, on a bus where the Secret Service cannot be reached: every keyring call says so in the
// app's own words, and a deleted organization's key is named as left behind with them.
TEST(NoSecretService, TheKeyringIsNotAvailable) {
    if (qEnvironmentVariableIsEmpty(kNoServiceVariable))
        GTEST_SKIP() << "runs on the bus without a Secret Service that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    expectEveryCallSays(keyring, SecretResult::unavailableText());
    QUuid id;
    const OrganizationRemoval removal = removeNorthwind(keyring, &id);
    EXPECT_EQ(removal.keyLeft,
              OrganizationDirectory::keyLeftText(QString::fromUtf8("\u201CNorthwind\u201D was deleted"),
                                                 SecretResult::unavailableText(), id));
}

// The children below run on a KDE desktop with no Secret Service on the bus, and the stand-in wallet or none.

// The wallet's own "not found" is believed, for a key never stored and for the read that checks a removal.
TEST(WalletDesktop, TheWalletsOwnAnswersAreBelieved) {
    if (qEnvironmentVariableIsEmpty(kWalletDesktopVariable))
        GTEST_SKIP() << "runs on the desktop with a stand-in wallet that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    const QString entry = OrganizationCredentialStore::accountName(QUuid::createUuid());
    const SecretResult missing = runTask(keyring.read(entry));
    EXPECT_TRUE(missing.notFound()) << qPrintable(missing.error);
    const SecretResult written = runTask(keyring.write(entry, QStringLiteral("KEY")));
    ASSERT_TRUE(written.ok()) << qPrintable(written.error);
    EXPECT_EQ(runTask(keyring.read(entry)).value, QStringLiteral("KEY"));
    const SecretResult removed = runTask(keyring.remove(entry));
    EXPECT_TRUE(removed.ok()) << qPrintable(removed.error);
    EXPECT_TRUE(runTask(keyring.read(entry)).notFound());
}

// A wallet that refuses to open: every call says so in the app's words.
TEST(WalletDesktop, ARefusingWalletIsToldInTheAppsWords) {
    if (qEnvironmentVariableIsEmpty(kWalletDesktopVariable))
        GTEST_SKIP() << "runs on the desktop with a stand-in wallet that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    expectEveryCallSays(keyring, SecretResult::refusedText());
    std::unique_ptr<Store> store = Store::openInMemory();
    OrganizationCredentialStore credentials(keyring, *store);
    EXPECT_EQ(runTask(credentials.savePrivateKey(QUuid::createUuid(), QStringLiteral("KEY"))),
              QStringLiteral("Keyring save failed: The keyring refused access."));
}

// A KDE 4 desktop, whose keyring is always the wallet, without one: every call says the keyring is not available,
// and a deleted organization's key is named as one that may still be stored there.
TEST(WalletDesktop, AMissingWalletIsNotAvailable) {
    if (qEnvironmentVariableIsEmpty(kWalletDesktopVariable))
        GTEST_SKIP() << "runs on the desktop without a wallet that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    expectEveryCallSays(keyring, SecretResult::unavailableText());
    QUuid id;
    const OrganizationRemoval removal = removeNorthwind(keyring, &id);
    ASSERT_TRUE(removal.keyLeft.has_value());
    EXPECT_TRUE(removal.keyLeft->contains(QStringLiteral("The keyring is not available.\n\nThe key may still be stored "
                                                         "there as")))
        << qPrintable(*removal.keyLeft);
}

// A wallet that names its network wallet too late for QtKeychain, which then keeps entries in the Secret Service:
// here there is none, and the app must judge the same way and say the keyring is not available.
TEST(WalletDesktop, ALateWalletLeavesTheSecretService) {
    if (qEnvironmentVariableIsEmpty(kWalletDesktopVariable))
        GTEST_SKIP() << "runs on the desktop with a stand-in wallet that LockedKeyringIntegration starts";

    KeychainSecretStore keyring;
    const QString entry = OrganizationCredentialStore::accountName(QUuid::createUuid());
    for (const SecretResult& result :
         {runTask(keyring.read(entry)), runTask(keyring.write(entry, "KEY")), runTask(keyring.remove(entry))})
        EXPECT_EQ(result.error, SecretResult::unavailableText());
}

// The children below run on a KDE 5 desktop whose session has both a Secret Service (gnome-keyring-daemon, with
// an unlocked login collection) and the stand-in wallet, which each starts itself.

namespace {

// Deletes the organization and checks that the alert names its key as one that may still be in the keyring.
void expectRemovalMayHaveLeftTheKey(OrganizationDirectory& directory, const Item& organization) {
    const OrganizationRemoval removal = runTask(directory.removeOrganization(organization));
    EXPECT_TRUE(removal.recordRemoved);
    EXPECT_EQ(removal.keyLeft,
              OrganizationDirectory::keyLeftText(QString::fromUtf8("\u201CNorthwind\u201D was deleted"),
                                                 SecretResult::unavailableText(), organization.id));
}

} // namespace

// A wallet that is starting answers QtKeychain's first question too late and every later one at once: QtKeychain
// keeps the key in the Secret Service, and the app must judge by the Secret Service too. Locked there, the key
// reads as locked (not missing) and its removal is not called done.
TEST(WalletBesideKeyring, AWalletLateOnlyAtFirstLeavesTheSecretService) {
    if (qEnvironmentVariableIsEmpty(kWalletBesideKeyringVariable))
        GTEST_SKIP() << "runs in the session with a keyring and a wallet that LockedKeyringIntegration starts";

    StandInWalletProcess wallet(QStringLiteral("late-at-first"));
    ASSERT_TRUE(wallet.serving()) << qPrintable(wallet.output());
    KeychainSecretStore keyring;
    const QString entry = OrganizationCredentialStore::accountName(QUuid::createUuid());
    ASSERT_TRUE(runTask(keyring.write(entry, QStringLiteral("KEY"))).ok());
    ASSERT_EQ(storedCopies(entry), 1) << "QtKeychain keeps the key in the Secret Service";
    const QString login = defaultCollection();
    ASSERT_TRUE(lock(login));

    const SecretResult read = runTask(keyring.read(entry));
    EXPECT_TRUE(read.isLocked()) << qPrintable(read.error);
    const SecretResult removal = runTask(keyring.remove(entry));
    EXPECT_TRUE(removal.isLocked()) << qPrintable(removal.error);
    EXPECT_EQ(storedCopies(entry), 1);

    ASSERT_TRUE(unlock(login));
    EXPECT_TRUE(runTask(keyring.remove(entry)).ok());
    EXPECT_EQ(storedCopies(entry), 0);
}

// The wallet QtKeychain chose goes away during the session: every call says the keyring is not available (the
// Secret Service that is still there is not the keyring in use), and a deleted organization's key may still be
// stored.
TEST(WalletBesideKeyring, AWalletThatGoesIsNotAvailable) {
    if (qEnvironmentVariableIsEmpty(kWalletBesideKeyringVariable))
        GTEST_SKIP() << "runs in the session with a keyring and a wallet that LockedKeyringIntegration starts";

    StandInWalletProcess wallet(QStringLiteral("open"));
    ASSERT_TRUE(wallet.serving()) << qPrintable(wallet.output());
    KeyringDirectory real;
    KeychainSecretStore& keyring = real.keyring;
    OrganizationDirectory& directory = real.directory;
    const Item northwind = addNorthwind(directory);
    const OrganizationSnapshot opened = openedOn(directory, northwind);
    const QString entry = OrganizationCredentialStore::accountName(northwind.id);
    ASSERT_EQ(storedCopies(entry), 0) << "the key went to the wallet";
    ASSERT_EQ(wallet.end(), 0) << qPrintable(wallet.output());

    expectEveryCallSays(keyring, SecretResult::unavailableText());
    // Sync and Test Connection read the key; Save writes one.
    EXPECT_EQ(runTask(directory.lookupPrivateKey(northwind.id)).error, SecretResult::unavailableText());
    OrganizationDraft draft;
    draft.name = northwind.name;
    draft.privateKey = QStringLiteral("NEW KEY");
    EXPECT_EQ(runTask(directory.editOrganization(opened, draft)).error,
              QStringLiteral("Keyring save failed: The keyring is not available."));
    expectRemovalMayHaveLeftTheKey(directory, northwind);
}

// The wallet says it removed the key and then goes: the removal cannot be checked where the key was, so it may
// still be stored there.
TEST(WalletBesideKeyring, AWalletThatGoesAfterARemovalMayStillHoldTheKey) {
    if (qEnvironmentVariableIsEmpty(kWalletBesideKeyringVariable))
        GTEST_SKIP() << "runs in the session with a keyring and a wallet that LockedKeyringIntegration starts";

    StandInWalletProcess wallet(QStringLiteral("leaves-after-removal"));
    ASSERT_TRUE(wallet.serving()) << qPrintable(wallet.output());
    KeyringDirectory real;
    KeychainSecretStore& keyring = real.keyring;
    OrganizationDirectory& directory = real.directory;
    const Item northwind = addNorthwind(directory);
    ASSERT_EQ(runTask(keyring.read(OrganizationCredentialStore::accountName(northwind.id))).value,
              QStringLiteral("-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----"));
    expectRemovalMayHaveLeftTheKey(directory, northwind);
    EXPECT_EQ(wallet.end(), 0) << qPrintable(wallet.output());
}

// Runs as a helper process: serves the stand-in wallet on the bus until its input is closed.
TEST(StandInWalletService, ServesUntilItsInputCloses) {
    if (qEnvironmentVariableIsEmpty(kStandInWalletVariable))
        GTEST_SKIP() << "the stand-in wallet that LockedKeyringIntegration starts";

    const QString mode = qEnvironmentVariable(kStandInWalletVariable);
    const QMap<QString, StandInWallet::Mode> modes{
        {QStringLiteral("open"), StandInWallet::Mode::Open},
        {QStringLiteral("refusing"), StandInWallet::Mode::Refusing},
        {QStringLiteral("late"), StandInWallet::Mode::Late},
        {QStringLiteral("late-at-first"), StandInWallet::Mode::LateAtFirst},
        {QStringLiteral("leaves-after-removal"), StandInWallet::Mode::LeavesAfterRemoval},
    };
    ASSERT_TRUE(modes.contains(mode)) << qPrintable(mode);
    StandInWallet wallet(modes.value(mode));
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/modules/kwalletd5"), &wallet));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.kde.kwalletd5")));
    std::printf("stand-in wallet serving\n");
    std::fflush(stdout);
    bool closed = false;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            closed = true;
    });
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    bus.unregisterService(QStringLiteral("org.kde.kwalletd5"));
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
    env.insert(QStringLiteral("PELLORAN_CHILD_KEYRING_PASSWORD"), kLoginPassword);
    // The daemon asks the stand-in prompter for passwords; no desktop prompt can come up in a test.
    env.insert(QStringLiteral("GNOME_KEYRING_TEST_PROMPTER"), kStandInPrompterName);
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
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 5 tests"))) << qPrintable(output);
}

// Every way the bus cannot bring up a Secret Service: nobody owns the name and nothing can start it, or the
// program listed for it fails to start. The bus's own words stay in the log.
TEST(LockedKeyringIntegration, NoSecretServiceRunsOnABusOfItsOwn) {
    if (!qEnvironmentVariableIsEmpty(kChildVariable) || !qEnvironmentVariableIsEmpty(kNoServiceVariable) ||
        !qEnvironmentVariableIsEmpty(kWalletDesktopVariable))
        GTEST_SKIP() << "the child's own case";
    struct Case {
        const char* name;
        const char* serviceFile; // what the bus may start for the name, if anything
        const char* logged;
    };
    const Case cases[] = {
        {"nothing to start", nullptr, "org.freedesktop.DBus.Error.ServiceUnknown"},
        {"a program that fails to start", "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n",
         "exited with status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir services;
        ASSERT_TRUE(services.isValid());
        if (c.serviceFile) {
            QFile file(services.filePath(QStringLiteral("org.freedesktop.secrets.service")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.serviceFile);
        }
        if (PrivateBus::program().isEmpty())
            GTEST_SKIP() << "No dbus-daemon to run a bus on.";
        const PrivateBus bus(c.serviceFile ? services.path() : QString());
        ASSERT_FALSE(bus.address().isEmpty()) << "the installed dbus-daemon did not start a bus";

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kNoServiceVariable), QStringLiteral("1"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("org.pelloran.Pelloran.data=true"));
        const ChildRun run = runChild(env, QStringLiteral("NoSecretService.*"));
        ASSERT_TRUE(run.finished) << qPrintable(run.output);
        EXPECT_EQ(run.exitCode, 0) << qPrintable(run.output);
        EXPECT_TRUE(run.output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << qPrintable(run.output);
        EXPECT_TRUE(run.output.contains(QStringLiteral("no Secret Service"))) << qPrintable(run.output);
        EXPECT_TRUE(run.output.contains(QString::fromLatin1(c.logged))) << qPrintable(run.output);
    }
}

// KDE desktops (as QtKeychain tells desktops apart), each on a bus of its own with no Secret Service: KWallet
// stood in for by a helper process, or no wallet at all. QtKeychain decides its backend once per process, so
// each runs in a child of its own.
TEST(LockedKeyringIntegration, WalletDesktopsRunOnABusOfTheirOwn) {
    if (!qEnvironmentVariableIsEmpty(kChildVariable) || !qEnvironmentVariableIsEmpty(kNoServiceVariable) ||
        !qEnvironmentVariableIsEmpty(kWalletDesktopVariable) || !qEnvironmentVariableIsEmpty(kStandInWalletVariable))
        GTEST_SKIP() << "the child's own case";
    if (PrivateBus::program().isEmpty())
        GTEST_SKIP() << "No dbus-daemon to run a bus on.";
    struct Case {
        const char* test;
        const char* wallet; // the stand-in's mode, or none for no wallet on the bus
        const char* kdeVersion;
        const char* logged; // the keyring's own words, which go to the log only
    };
    const Case cases[] = {
        {"TheWalletsOwnAnswersAreBelieved", "open", "5", nullptr},
        {"ARefusingWalletIsToldInTheAppsWords", "refusing", "5", "Access to keychain denied"},
        {"AMissingWalletIsNotAvailable", nullptr, "4", "Could not open wallet"},
        {"ALateWalletLeavesTheSecretService", "late", "5", "org.freedesktop.DBus.Error.ServiceUnknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test);
        const PrivateBus bus;
        ASSERT_FALSE(bus.address().isEmpty()) << "the installed dbus-daemon did not start a bus";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());

        std::optional<StandInWalletProcess> wallet;
        if (c.wallet) {
            wallet.emplace(QString::fromLatin1(c.wallet), env);
            ASSERT_TRUE(wallet->serving()) << qPrintable(wallet->output());
        }

        env.insert(QString::fromLatin1(kWalletDesktopVariable), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        env.insert(QStringLiteral("KDE_SESSION_VERSION"), QString::fromLatin1(c.kdeVersion));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("org.pelloran.Pelloran.data=true"));
        const ChildRun run = runChild(env, QStringLiteral("WalletDesktop.") + QString::fromLatin1(c.test));
        if (wallet) {
            EXPECT_EQ(wallet->end(), 0) << qPrintable(wallet->output());
        }
        ASSERT_TRUE(run.finished) << qPrintable(run.output);
        EXPECT_EQ(run.exitCode, 0) << qPrintable(run.output);
        EXPECT_TRUE(run.output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << qPrintable(run.output);
        if (c.logged) {
            EXPECT_TRUE(run.output.contains(QString::fromLatin1(c.logged))) << qPrintable(run.output);
        }
    }
}

// KDE 5 desktops whose session has a Secret Service as well as a wallet, each in a session of its own: the
// wallet's and the keyring's answers must not be mixed up. QtKeychain decides its backend once per process, so
// each case runs in a child of its own; each child starts its own stand-in wallet.
TEST(LockedKeyringIntegration, WalletDesktopsBesideAKeyringRunInSessionsOfTheirOwn) {
    if (qEnvironmentVariableIsEmpty("PELLORAN_KEYRING_AVAILABLE") || !qEnvironmentVariableIsEmpty(kChildVariable) ||
        !qEnvironmentVariableIsEmpty(kWalletBesideKeyringVariable) ||
        !qEnvironmentVariableIsEmpty(kStandInWalletVariable))
        GTEST_SKIP() << "needs the keyring tools that run-tests provides";
    if (PrivateBus::program().isEmpty())
        GTEST_SKIP() << "No dbus-daemon to run a bus on.";
    struct Case {
        const char* test;
        const char* backend; // as the log names the backend QtKeychain chose
    };
    const Case cases[] = {
        {"AWalletLateOnlyAtFirstLeavesTheSecretService", "Keyring backend: Secret Service"},
        {"AWalletThatGoesIsNotAvailable", "Keyring backend: KWallet"},
        {"AWalletThatGoesAfterARemovalMayStillHoldTheKey", "Keyring backend: KWallet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const QString runtime = scratch.filePath(QStringLiteral("run"));
        for (const QString& sub : {QStringLiteral("home"), QStringLiteral("data"), QStringLiteral("run")})
            ASSERT_TRUE(QDir(scratch.path()).mkpath(sub));
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A bus that can start nothing: neither a wallet of the machine's nor anything else.
        const PrivateBus bus;
        ASSERT_FALSE(bus.address().isEmpty()) << "the installed dbus-daemon did not start a bus";

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kWalletBesideKeyringVariable), QStringLiteral("1"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        env.insert(QStringLiteral("HOME"), scratch.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), scratch.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("PELLORAN_CHILD_KEYRING_PASSWORD"), kLoginPassword);
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        env.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("org.pelloran.Pelloran.data=true"));
        env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
        env.remove(QStringLiteral("GNOME_KEYRING_PID"));
        // The daemon ends with the bus, when the test's bus goes.
        const QString script = QStringLiteral(
            "printf '%s' \"$PELLORAN_CHILD_KEYRING_PASSWORD\" | gnome-keyring-daemon --daemonize --unlock "
            "--components=secrets >/dev/null || exit 97; exec \"$0\" --gtest_filter=\"$1\"");
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QCoreApplication::applicationFilePath(),
                                           QStringLiteral("WalletBesideKeyring.") + QString::fromLatin1(c.test)});
        ASSERT_TRUE(child.waitForStarted(120'000));
        const bool finished = child.waitForFinished(120'000);
        if (!finished)
            child.kill();
        const QString output = QString::fromUtf8(child.readAll());
        ASSERT_TRUE(finished) << qPrintable(output);
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << qPrintable(output);
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << qPrintable(output);
        EXPECT_TRUE(output.contains(QString::fromLatin1(c.backend))) << qPrintable(output);
    }
}
