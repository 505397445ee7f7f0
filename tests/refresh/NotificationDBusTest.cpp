// The notifications against a notification service on D-Bus. Each test starts a bus daemon of its own,
// so the fake service never meets another test program that runs at the same time on the session bus.
#include "FakeNotificationDaemon.h"
#include "RefreshFixture.h"

#include <QSignalSpy>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>

namespace {

class NotificationDBusTest : public RefreshFixture {
protected:
    void SetUp() override {
        RefreshFixture::SetUp();
        daemon.setProgram(QStringLiteral("dbus-daemon"));
        daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                             QStringLiteral("--print-address=1")});
        daemon.start();
        ASSERT_TRUE(daemon.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return daemon.canReadLine(); }));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
        ++s_buses;
        clientName = QStringLiteral("client-%1").arg(s_buses);
        serviceName = QStringLiteral("service-%1").arg(s_buses);
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(clientName);
        QDBusConnection::disconnectFromBus(serviceName);
        daemon.kill();
        daemon.waitForFinished();
        RefreshFixture::TearDown();
    }
    // Puts the fake daemon on the bus under the well-known name.
    void registerDaemon() {
        QDBusConnection bus = QDBusConnection::connectToBus(address, serviceName);
        ASSERT_TRUE(bus.isConnected());
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                       QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    std::shared_ptr<DBusNotificationService> client(int timeoutMs = 3000) {
        QDBusConnection bus = QDBusConnection::connectToBus(address, clientName);
        EXPECT_TRUE(bus.isConnected());
        return std::make_shared<DBusNotificationService>(bus, timeoutMs);
    }

    static inline int s_buses = 0;
    QProcess daemon;
    QString address;
    QString clientName;
    QString serviceName;
    FakeNotificationDaemon fake;
};
} // namespace

TEST_F(NotificationDBusTest, AnAutomaticRunNotifiesThroughTheService) {
    registerDaemon();
    notifier->setService(client());
    ar->setNotificationsEnabled(true);
    processEvents();
    const Item org = addOrganization(QStringLiteral("Acme & <b>Sons</b>"));
    run->setOrganizationRefresher([](Item) -> QCoro::Task<bool> { co_return false; });
    runTask(run->refreshOrganizations({org}, false, true));

    ASSERT_TRUE(waitUntil([&] { return !fake.received.isEmpty(); }));
    const FakeNotificationDaemon::Received& n = fake.received.first();
    EXPECT_EQ(n.appName, "Pelloran");
    EXPECT_EQ(n.replacesId, 0u);
    EXPECT_EQ(n.summary, "Pelloran Auto-Refresh Completed With Errors");
    // The service reads no markup, so the name goes as it stands.
    EXPECT_EQ(n.body, "Refreshed 0 of 1 organization indexes. Failed: 1 (Acme & <b>Sons</b>).");
    EXPECT_TRUE(n.actions.isEmpty());
    EXPECT_EQ(n.timeout, -1);
    EXPECT_EQ(n.hints.value("desktop-entry").toString(), "org.pelloran.Pelloran");
    EXPECT_TRUE(ar->notificationsEnabled());
    EXPECT_EQ(kinds().last(), "notificationSent");

    // A service that reads markup in bodies gets the text escaped.
    fake.capabilities << QStringLiteral("body-markup");
    runTask(notifier->notifyAutoRefresh("T", "Acme & <b>Sons</b>"));
    ASSERT_TRUE(waitUntil([&] { return fake.received.size() == 2; }));
    EXPECT_EQ(fake.received[1].body, "Acme &amp; &lt;b&gt;Sons&lt;/b&gt;");
}

TEST_F(NotificationDBusTest, WithoutAServiceTheSwitchTurnsItselfOffWithTheMessage) {
    notifier->setService(client());
    QSignalSpy status(notifier.get(), &RefreshNotifier::statusTextChanged);
    ar->setNotificationsEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return status.count() > 0; }));
    EXPECT_FALSE(ar->notificationsEnabled());
    EXPECT_EQ(state.lastStatusText, QString(kPermissionDeniedText));
    // Delivering anyway (as a run may, when the switch was on) returns without a service and shows nothing.
    EXPECT_FALSE(runTask(notifier->ensureNotificationAuthorization()));
    runTask(client()->deliver("T", "body"));
}

TEST_F(NotificationDBusTest, AServiceThatNeverAnswersTimesOut) {
    fake.silent = true;
    registerDaemon();
    auto service = client(300);
    const QDateTime start = QDateTime::currentDateTimeUtc();
    EXPECT_FALSE(runTask(service->isAuthorized()));
    runTask(service->deliver("T", "B")); // returns, shows nothing
    EXPECT_LT(start.msecsTo(QDateTime::currentDateTimeUtc()), 10'000);
    EXPECT_TRUE(fake.received.isEmpty());
}
