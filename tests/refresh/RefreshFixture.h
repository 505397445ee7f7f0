#pragma once

#include "common/AppContext.h"
#include "common/Clock.h"
#include "refresh/AutoRefreshScheduler.h"
#include "refresh/AutoRefreshSettings.h"
#include "refresh/NotificationService.h"
#include "refresh/RefreshNotifier.h"
#include "refresh/RefreshRun.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestApp.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QSqlQuery>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

inline const TestKeyPair& refreshTestKey() {
    static const TestKeyPair key = generateP256Key();
    return key;
}

// A notification service that is there (or not) and keeps what it was asked to show.
class FakeNotifications : public NotificationService {
public:
    bool authorized = true;
    QList<QPair<QString, QString>> delivered; // title, body
    QCoro::Task<bool> isAuthorized() override { co_return authorized; }
    QCoro::Task<> deliver(QString title, QString body) override {
        delivered.append({title, body});
        co_return;
    }
};

// Virtual time in which the scheduler's 30-second waits last until the test lets them end (`release`);
// every other sleep moves the clock at once and yields to the event loop once, as a real sleep would.
class TickSleeper : public QObject, public Sleeper {
    Q_OBJECT
public:
    explicit TickSleeper(ManualClock& clock) : m_clock(clock) {}
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        m_sleeps.append(duration.count());
        if (duration == kSchedulerTick) {
            ++tickWaits;
            ++waiting;
            co_await qCoro(this, &TickSleeper::released);
            --waiting;
            co_return;
        }
        m_clock.advance(duration);
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(0);
        co_await timer;
    }
    const QList<qint64>& sleeps() const { return m_sleeps; }
    // The clock moves once however many loops (a restarted one among them) were waiting.
    void release() {
        m_clock.advance(kSchedulerTick);
        emit released();
    }
    // Loops whose scheduler is gone wait for a tick that would never come; ticks let them see that they
    // ended and finish, instead of staying suspended past the test.
    void releaseEndedLoops() {
        for (int turn = 0; waiting > 0 && turn < 100; ++turn) {
            release();
            processEvents();
        }
        EXPECT_EQ(waiting, 0) << "a scheduler loop kept waiting after its scheduler was gone";
    }

    int tickWaits = 0; // 30-second waits begun
    int waiting = 0;   // 30-second waits not yet ended

signals:
    void released();

private:
    ManualClock& m_clock;
    QList<qint64> m_sleeps;
};

// An in-memory store, settings in a scratch file, a memory keyring, virtual time, the fake API peer, and
// one window's worth of auto-refresh objects over a fake notification service.
class RefreshFixture : public ::testing::Test, public TestApp<TickSleeper> {
protected:
    RefreshFixture() : TestApp(QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::LocalTime)) {}
    void SetUp() override {
        server.start();
        server.addClient({"BUSINESSAPI.client-1", "team-1", "key-1", refreshTestKey().publicPem.toStdString()});
        server.addClient({"SCHOOLAPI.client-1", "team-1", "key-1", refreshTestKey().publicPem.toStdString()});
        context = makeContext();
        ar = std::make_unique<AutoRefreshSettings>(settings);
        notifications = std::make_shared<FakeNotifications>();
        notifier = std::make_unique<RefreshNotifier>(context, &state, notifications);
        run = std::make_unique<RefreshRun>(context, &state, notifier.get());
        scheduler = std::make_unique<AutoRefreshScheduler>(
            context, &state, [this] { return store->items().value_or(QList<Item>()); }, run.get(), notifier.get());
    }
    void TearDown() override {
        scheduler.reset();
        run.reset();
        notifier.reset();
        sleeper.releaseEndedLoops();
        drainWorkInFlight();
        server.stop();
    }

    Item addOrganization(const QString& name, OrgType type = OrgType::Business, bool withKey = true) {
        Item item;
        item.id = QUuid::createUuid();
        item.name = name;
        item.type = type;
        item.clientID =
            type == OrgType::School ? QStringLiteral("SCHOOLAPI.client-1") : QStringLiteral("BUSINESSAPI.client-1");
        item.teamID = QStringLiteral("team-1");
        item.keyID = QStringLiteral("key-1");
        item.addedDate = clock.now();
        EXPECT_TRUE(store->insertItem(item));
        if (withKey)
            secrets.put(OrganizationCredentialStore::accountName(item.id), refreshTestKey().pkcs8Pem);
        return item;
    }
    QList<Item> items() const { return store->items().value_or(QList<Item>()); }
    // The window's digest queue, which its notifier keeps.
    RefreshNotifications& digest() const { return *notifier->shared(); }

    // Audit events, oldest first.
    QList<SyncAuditEvent> events() const {
        QList<SyncAuditEvent> out;
        for (const SyncAuditEvent& e : store->auditEvents().value_or(QList<SyncAuditEvent>()))
            out.prepend(e);
        return out;
    }
    // Oldest first, as "kind: message".
    QStringList trail() const {
        QStringList out;
        for (const SyncAuditEvent& e : events())
            out << e.eventKind + QStringLiteral(": ") + e.message;
        return out;
    }
    QStringList kinds() const {
        QStringList out;
        for (const SyncAuditEvent& e : events())
            out << e.eventKind;
        return out;
    }
    // Ends the scheduler's current wait and lets the next tick run up to its own wait (or the loop's end).
    void nextTick() {
        const int before = sleeper.tickWaits;
        sleeper.release();
        ASSERT_TRUE(waitUntil([&] { return sleeper.tickWaits > before || !scheduler->isLoopRunning(); }));
    }
    static FakeApiServer::Reply reply(int status, std::string body = "{}") {
        FakeApiServer::Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    void clearTrail() { QSqlQuery(store->database()).exec(QStringLiteral("DELETE FROM SyncAuditEvent")); }

    static std::string device(const std::string& id, const std::string& serial, const std::string& serverId = {},
                              const std::string& status = "ASSIGNED") {
        std::string r = FakeApiServer::deviceResource(id, serial, serverId);
        r.replace(r.find("\"ASSIGNED\""), 10, "\"" + status + "\"");
        return r;
    }
    static std::string servers(const std::vector<std::pair<std::string, std::string>>& list) {
        return FakeApiServer::serverResources(list);
    }

    AppContext context;
    std::unique_ptr<AutoRefreshSettings> ar;
    AutoRefreshWindowState state;
    std::shared_ptr<FakeNotifications> notifications;
    std::unique_ptr<RefreshNotifier> notifier;
    std::unique_ptr<RefreshRun> run;
    std::unique_ptr<AutoRefreshScheduler> scheduler;
};
