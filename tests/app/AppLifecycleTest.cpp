// The application's own end: closing its last window while work that outlives windows is under way. The
// application runs in a child process (this test program, in the child's role below), so what it leaves
// behind is checked after that process has ended, as a user would find it.
#include "app/PelloranApp.h"
#include "refresh/FakeNotificationDaemon.h"
#include "refresh/OrganizationRefresh.h"
#include "refresh/RefreshNotifier.h"
#include "refresh/RefreshRun.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"
#include "ui/main/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

const char* const kChildTest = "AppLifecycle.ChildRole";
const char* const kFolderVariable = "PELLORAN_LIFECYCLE_FOLDER";
// "manual": "Refresh All Orgs"; "automatic": "Run Auto Refresh Now". "digest" or "direct" after a blank.
const char* const kRunVariable = "PELLORAN_LIFECYCLE_RUN";

// Holds the first organization's refresh until it is opened, so the window closes while the run is
// certainly under way.
class Gate : public QObject {
    Q_OBJECT
public:
    bool reached = false;
    void openNow() { emit opened(); }
signals:
    void opened();
};

} // namespace

// The child's role: the application with its store in the given folder, two organizations on a fake API
// peer, notifications on (with the digest on or off) and two lines queued for the digest. A manual or an
// automatic run starts, the window closes while the first organization is held, and the event loop runs
// until the application ends itself.
TEST(AppLifecycle, ChildRole) {
    const QString folder = qEnvironmentVariable(kFolderVariable);
    if (folder.isEmpty())
        GTEST_SKIP() << "Runs only as the child of AppLifecycle.ClosingTheLastWindowLetsItsWorkFinishThenQuits.";
    const QStringList run = qEnvironmentVariable(kRunVariable).split(QLatin1Char(' '));
    ASSERT_EQ(run.size(), 2);
    const bool automatic = run[0] == QLatin1String("automatic");
    const bool digest = run[1] == QLatin1String("digest");

    const TestKeyPair key = generateP256Key();
    FakeApiServer server;
    server.start();
    server.addClient({"BUSINESSAPI.client-1", "team-1", "key-1", key.publicPem.toStdString()});
    server.setDevices({FakeApiServer::deviceResource("D1", "SER1", "S1"), FakeApiServer::deviceResource("D2", "SER2")});
    server.setServers(FakeApiServer::serverResources({{"S1", "Main MDM"}}));

    MemorySecretStore secrets;
    Settings settings(QDir(folder).filePath(QStringLiteral("settings.conf")));
    PelloranApp::Options options;
    options.dataFolder = folder;
    options.settings = &settings;
    options.secrets = &secrets;
    options.endpoints = server.endpoints();
    options.quitAfterLastWindow = true;
    PelloranApp app(options);
    ASSERT_FALSE(app.databaseFailed());
    for (const char* name : {"Acme", "Globex"}) {
        Item item;
        item.id = QUuid::createUuid();
        item.name = QString::fromLatin1(name);
        item.clientID = QStringLiteral("BUSINESSAPI.client-1");
        item.teamID = QStringLiteral("team-1");
        item.keyID = QStringLiteral("key-1");
        ASSERT_TRUE(app.store().insertItem(item));
        secrets.put(OrganizationCredentialStore::accountName(item.id), key.pkcs8Pem);
    }
    AutoRefreshSettings autoRefresh(settings);
    autoRefresh.setNotificationsEnabled(true);
    autoRefresh.setDigestEnabled(digest);
    // The scheduler runs, so closing the window flushes the digest.
    autoRefresh.setCadence(AutoRefreshCadence::Every15m);

    MainWindow* window = app.newWindow();
    ASSERT_TRUE(waitUntil([&] { return window->refreshAllAction()->isEnabled(); }));
    // Two lines of earlier automatic runs wait for the next digest, which is not due yet.
    RefreshNotifications& queue = *window->refreshNotifier()->shared();
    queue.pendingDigestMessages = {QStringLiteral("Refreshed 1 of 1 organization indexes."),
                                   QStringLiteral("Refreshed 2 of 2 organization indexes.")};
    queue.lastDigestSentAt = QDateTime::currentDateTimeUtc();

    Gate gate;
    const AppContext context = app.context();
    window->refreshRun()->setOrganizationRefresher([&gate, context](Item organization) -> QCoro::Task<bool> {
        if (!gate.reached) {
            gate.reached = true;
            co_await qCoro(&gate, &Gate::opened);
        }
        co_return co_await refreshOrganization(context, organization);
    });
    if (automatic)
        window->runAutoRefreshNow();
    else
        window->refreshAllAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return gate.reached; }));

    // The window closes from the event loop, as a user closes it; the held refresh goes on after that.
    QTimer::singleShot(0, window, [window, &gate] {
        window->close();
        QTimer::singleShot(0, &gate, &Gate::openNow);
    });
    QCoreApplication::exec();
    EXPECT_EQ(app.openWindows(), 0);
    server.stop();
}

namespace {
// `received`: title and body of each notification shown, sorted.
void closeTheLastWindowDuringARun(const QString& run, bool digest, const QString& kind,
                                  const QList<QPair<QString, QString>>& received,
                                  const std::optional<QString>& runNotification) {
    // A bus of this test's own, with the fake notification daemon on it.
    // A missing daemon skips; one that is there but slow to start is waited for (the bound is against a hang).
    const QString daemonProgram = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemonProgram.isEmpty())
        GTEST_SKIP() << "No dbus-daemon to run a notification service on.";
    QProcess bus;
    bus.start(daemonProgram, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                              QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForStarted(120'000)) << qPrintable(bus.errorString());
    ASSERT_TRUE(waitUntil([&] { return bus.canReadLine(); }));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    FakeNotificationDaemon daemon;
    {
        QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("lifecycle-daemon"));
        ASSERT_TRUE(connection.isConnected());
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &daemon,
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    const QString folder = QDir(makeScratchFolder()).filePath(QStringLiteral("Pelloran"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kFolderVariable), folder);
    env.insert(QString::fromLatin1(kRunVariable), run);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("org.pelloran.Pelloran.general=true"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1").arg(QLatin1String(kChildTest))});
    ASSERT_TRUE(child.waitForStarted(120'000));
    // The daemon answers from this process's event loop while the child works; the bound only ends a
    // child that never quits.
    const bool ended = waitUntil([&] { return child.state() == QProcess::NotRunning; }, std::chrono::seconds(120));
    if (!ended) {
        child.kill();
        child.waitForFinished();
    }
    const QString output = QString::fromUtf8(child.readAll());
    QDBusConnection::disconnectFromBus(QStringLiteral("lifecycle-daemon"));
    bus.kill();
    bus.waitForFinished();
    ASSERT_TRUE(ended) << "The application did not quit after its last window closed.\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();

    // The run refreshed both organizations after its window had closed; the queued digest went out when the
    // window closed, at some point during the run, and the run's own notification after its last event.
    auto store = Store::openFile(QDir(folder).filePath(QStringLiteral("default.store")));
    ASSERT_TRUE(store);
    QStringList trail;
    const QList<SyncAuditEvent> events = store->auditEvents().value_or(QList<SyncAuditEvent>());
    for (auto it = events.crbegin(); it != events.crend(); ++it)
        if (!it->eventKind.startsWith(QLatin1String("dashboardSync")))
            trail.append(it->eventKind + QStringLiteral(": ") + it->message);
    const QString closingFlush = QStringLiteral("digestNotificationSent: Digest sent with 2 entries.");
    EXPECT_EQ(trail.removeAll(closingFlush), digest ? 1 : 0) << trail.join('\n').toStdString();
    QStringList expected{kind + QStringLiteral("RefreshStarted: Refreshing 2 organization(s)."),
                         QStringLiteral("organizationRefreshSucceeded: Organization refresh succeeded."),
                         QStringLiteral("organizationRefreshSucceeded: Organization refresh succeeded."),
                         kind + QStringLiteral("RefreshCompleted: Refreshed 2 of 2 organization indexes.")};
    if (runNotification)
        expected.append(*runNotification);
    EXPECT_EQ(trail, expected) << trail.join('\n').toStdString();
    EXPECT_EQ(store->indexEntries().value_or(QList<GlobalDeviceIndexEntry>()).size(), 4);

    QList<QPair<QString, QString>> shown;
    for (const FakeNotificationDaemon::Received& r : daemon.received)
        shown.append({r.summary, r.body});
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, received) << output.toStdString();
}
} // namespace

// Work started in a window goes on after the last window closed, and the application quits once it has
// ended. The closing window flushes the lines queued for the digest; an automatic run still tells its own
// outcome afterwards, as a notification of its own or as a digest line that goes out at once, since no
// window is left to flush it later.
TEST(AppLifecycle, ClosingTheLastWindowLetsItsWorkFinishThenQuits) {
    const QString queuedDigest =
        QStringLiteral("Refreshed 1 of 1 organization indexes.\nRefreshed 2 of 2 organization indexes.");
    const QString outcome = QStringLiteral("Refreshed 2 of 2 organization indexes.");
    const QString digestTitle = QStringLiteral("Pelloran Auto-Refresh Digest");
    const struct {
        const char* run;
        bool digest;
        const char* kind; // of the run's events
        QList<QPair<QString, QString>> received;
        std::optional<QString> runNotification;
    } cases[] = {
        {"manual digest", true, "manual", {{digestTitle, queuedDigest}}, std::nullopt},
        {"automatic digest",
         true,
         "auto",
         {{digestTitle, queuedDigest}, {digestTitle, outcome}},
         QStringLiteral("digestNotificationSent: Digest sent with 1 entries.")},
        {"automatic direct",
         false,
         "auto",
         {{QStringLiteral("Pelloran Auto-Refresh Completed"), outcome}},
         QStringLiteral("notificationSent: ") + outcome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        closeTheLastWindowDuringARun(QString::fromLatin1(c.run), c.digest, QString::fromLatin1(c.kind), c.received,
                                     c.runNotification);
    }
}

#include "AppLifecycleTest.moc"
#include "refresh/moc_FakeNotificationDaemon.cpp"
