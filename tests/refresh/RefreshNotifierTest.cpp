#include "RefreshFixture.h"

#include <QCoro/QCoroSignal>

namespace {
// Opened by the test. A signal of our own: awaiting QTimer's private timeout signal hands QCoro a null
// reference to the private tag, which the undefined-behaviour sanitizer rejects.
class DeliveryGate : public QObject {
    Q_OBJECT
public:
    void open() { emit opened(); }
signals:
    void opened();
};

class RefreshNotifierTest : public RefreshFixture {
protected:
    QDateTime at(int hour, int minute) const {
        return QDateTime(QDate(2026, 3, 2), QTime(hour, minute), Qt::LocalTime);
    }
    void notify(const QString& body, const QString& title = QStringLiteral("T")) {
        runTask(notifier->notifyAutoRefresh(title, body));
    }
    QStringList bodies() const {
        QStringList out;
        for (const auto& d : notifications->delivered)
            out << d.second;
        return out;
    }
};
} // namespace

TEST_F(RefreshNotifierTest, QuietHoursTable) {
    const struct {
        int start, end, hour, minute;
        bool quiet;
    } cases[] = {
        {22, 7, 23, 30, true},
        {22, 7, 6, 59, true},
        {22, 7, 7, 0, false},
        {22, 7, 21, 59, false},
        {9, 17, 16, 59, true},
        {9, 17, 17, 0, false},
        {9, 17, 8, 59, false},
        {9, 9, 0, 0, true},
        {9, 9, 9, 0, true},
        {9, 9, 23, 59, true},
        // Hand-edited hours outside 0 to 23 count modulo 24, as the status row shows them (25 reads 01:00).
        {25, 7, 0, 30, false},
        {25, 7, 3, 0, true},
        {-1, 3, 23, 30, true},
        {22, 31, 6, 59, true},
        {22, 31, 7, 0, false},
    };
    ar->setQuietHoursEnabled(true);
    for (const auto& c : cases) {
        ar->setQuietStartHour(c.start);
        ar->setQuietEndHour(c.end);
        EXPECT_EQ(notifier->isWithinQuietHours(at(c.hour, c.minute)), c.quiet)
            << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    }
    ar->setQuietHoursEnabled(false);
    EXPECT_FALSE(notifier->isWithinQuietHours(at(9, 30)));
}

TEST_F(RefreshNotifierTest, DirectNotificationsFollowTheSwitchAndQuietHours) {
    // Off: nothing delivered, nothing recorded.
    notify("ignored");
    EXPECT_TRUE(notifications->delivered.isEmpty());
    EXPECT_TRUE(events().isEmpty());

    ar->setNotificationsEnabled(true);
    processEvents();                // the switch's permission check
    ar->setQuietHoursEnabled(true); // 22-7 by default
    clock.set(at(23, 30));
    notify("Refreshed 1 of 1 organization indexes.");
    clock.set(at(7, 0).addDays(1));
    notify("Refreshed 2 of 2 organization indexes.", "Pelloran Auto-Refresh Completed");
    // The suppressed one is dropped, not delivered later.
    ASSERT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(notifications->delivered[0].first, "Pelloran Auto-Refresh Completed");
    EXPECT_EQ(trail(), (QStringList{"notificationSuppressedQuietHours: Refreshed 1 of 1 organization indexes.",
                                    "notificationSent: Refreshed 2 of 2 organization indexes."}));
    for (const SyncAuditEvent& e : events()) {
        EXPECT_EQ(e.organizationName, "Global");
        EXPECT_EQ(e.severity, "info");
    }

    // Without permission the event is still written; nothing is shown.
    notifications->authorized = false;
    notify("third");
    EXPECT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(kinds().last(), "notificationSent");
}

TEST_F(RefreshNotifierTest, DigestScenarios) {
    ar->setNotificationsEnabled(true);
    ar->setDigestEnabled(true);
    processEvents();
    clock.set(at(10, 0));

    // The first line of a window goes out at once as a one-line digest.
    notify("line 1");
    ASSERT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(notifications->delivered[0], qMakePair(QString(kDigestTitle), QStringLiteral("line 1")));
    EXPECT_EQ(trail().last(), "digestNotificationSent: Digest sent with 1 entries.");

    // Lines 2 to 6 wait; the sixth makes more than five queued.
    for (int i = 2; i <= 6; ++i) {
        clock.advance(std::chrono::minutes(1));
        notify(QStringLiteral("line %1").arg(i));
    }
    EXPECT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(digest().pendingDigestMessages.size(), 5);
    notify("line 7");
    ASSERT_EQ(notifications->delivered.size(), 2);
    EXPECT_EQ(notifications->delivered[1].second, "line 2\nline 3\nline 4\nline 5\nline 6\nline 7");
    EXPECT_TRUE(digest().pendingDigestMessages.isEmpty());

    // 900 s after the last digest a waiting line is due at the next flush, not a second earlier.
    const QDateTime sent = clock.now();
    notify("line 8");
    clock.set(sent.addSecs(899));
    runTask(notifier->flushDigestIfNeeded(false));
    EXPECT_EQ(notifications->delivered.size(), 2);
    clock.set(sent.addSecs(900));
    runTask(notifier->flushDigestIfNeeded(false));
    ASSERT_EQ(notifications->delivered.size(), 3);
    EXPECT_EQ(notifications->delivered[2].second, "line 8");

    // Eleven lines during quiet hours: held, then the first due flush sends the eight oldest; the rest go.
    ar->setQuietHoursEnabled(true);
    clock.set(at(23, 0));
    for (int i = 1; i <= 11; ++i)
        notify(QStringLiteral("q%1").arg(i));
    runTask(notifier->flushDigestIfNeeded(true)); // forced, but quiet hours still hold it
    EXPECT_EQ(notifications->delivered.size(), 3);
    EXPECT_EQ(digest().pendingDigestMessages.size(), 11);
    clock.set(at(7, 0).addDays(1));
    runTask(notifier->flushDigestIfNeeded(false));
    ASSERT_EQ(notifications->delivered.size(), 4);
    EXPECT_EQ(notifications->delivered[3].second.split('\n'),
              (QStringList{"q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8"}));
    EXPECT_EQ(trail().last(), "digestNotificationSent: Digest sent with 8 entries.");
    EXPECT_TRUE(digest().pendingDigestMessages.isEmpty());
    // Nothing about the held lines was recorded as suppressed: the digest only queues.
    EXPECT_FALSE(kinds().contains("notificationSuppressedQuietHours"));
}

TEST_F(RefreshNotifierTest, TogglesDiscardOrRefuse) {
    ar->setNotificationsEnabled(true);
    ar->setDigestEnabled(true);
    processEvents();
    clock.set(at(10, 0));
    notify("first"); // sent at once
    notify("a");
    notify("b");
    // Digest switched off: the queued lines are gone without a digest or an event.
    const qsizetype eventsBefore = events().size();
    ar->setDigestEnabled(false);
    processEvents();
    EXPECT_TRUE(digest().pendingDigestMessages.isEmpty());
    EXPECT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(events().size(), eventsBefore);

    // Notifications switched off with lines queued: the next flush empties the queue without sending.
    ar->setDigestEnabled(true);
    digest().pendingDigestMessages = {"x", "y"};
    ar->setNotificationsEnabled(false);
    runTask(notifier->flushDigestIfNeeded(false));
    EXPECT_TRUE(digest().pendingDigestMessages.isEmpty());
    EXPECT_EQ(notifications->delivered.size(), 1);

    // Switching on without a service: switched off again, with the message for the status row.
    notifications->authorized = false;
    ar->setNotificationsEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return !ar->notificationsEnabled(); }));
    EXPECT_EQ(state.lastStatusText, QString(kPermissionDeniedText));
}

TEST_F(RefreshNotifierTest, LinesQueuedDuringADigestDeliveryAreKeptForTheNext) {
    // A service that answers only when told, so a second line arrives while the first digest is out.
    class SlowNotifications : public FakeNotifications {
    public:
        QCoro::Task<> deliver(QString title, QString body) override {
            if (holding)
                co_await qCoro(&m_gate, &DeliveryGate::opened);
            delivered.append({title, body});
        }
        // Lets the held delivery end; later ones go out at once.
        void release() {
            holding = false;
            m_gate.open();
        }

    private:
        bool holding = true;
        DeliveryGate m_gate;
    };
    auto slow = std::make_shared<SlowNotifications>();
    notifier->setService(slow);
    ar->setNotificationsEnabled(true);
    ar->setDigestEnabled(true);
    processEvents();
    clock.set(at(10, 0));
    bool firstDone = false;
    [](RefreshNotifier* n, bool* done) -> QCoro::Task<> {
        co_await n->notifyAutoRefresh(QStringLiteral("T"), QStringLiteral("one"));
        *done = true;
    }(notifier.get(), &firstDone);
    EXPECT_FALSE(firstDone);
    notify("two"); // queued while "one" is being delivered; not due yet
    processEvents();
    EXPECT_FALSE(firstDone);
    slow->release();
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    ASSERT_EQ(slow->delivered.size(), 1);
    EXPECT_EQ(slow->delivered[0].second, "one");
    EXPECT_EQ(digest().pendingDigestMessages, QStringList{"two"});
    runTask(notifier->flushDigestIfNeeded(true));
    ASSERT_EQ(slow->delivered.size(), 2);
    EXPECT_EQ(slow->delivered[1].second, "two");
}

#include "RefreshNotifierTest.moc"
