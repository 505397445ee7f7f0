/*
 * Puts lists of organizations through RefreshRun with a scripted refresher and checks what a run
 * leaves behind: status texts, signals, audit events, notifications and requested sleeps. The
 * refresher notes each name, sleeps two virtual seconds and then fails the names listed as
 * failing. A test either drives a run to its end with runWith, or starts it as a detached
 * coroutine and acts while the first refresh is suspended. Trail, deliveries and state pile up on
 * the fixture, so tests with several cases reset what they compare.
 */
#include "RefreshFixture.h"

#include <QSignalSpy>

namespace {
class RefreshRunTest : public RefreshFixture {
protected:
    // Switching notifications on starts a permission check that ends in the event loop; processing
    // events here keeps it from still being open when the first run starts.
    void SetUp() override {
        RefreshFixture::SetUp();
        useCountingRefresher();
        ar->setNotificationsEnabled(true);
        processEvents();
    }
    // Organizations whose name is in `failing` fail; every refresh takes 2 s of virtual time.
    void useCountingRefresher() {
        run->setOrganizationRefresher([this](Item org) -> QCoro::Task<bool> {
            refreshed << org.name;
            co_await sleeper.sleep(std::chrono::seconds(2));
            // The list is read after the wait and through the captured this, so a test can change
            // it between runs without installing the refresher again. The closure has to stay
            // alive until the coroutine ends, also when the run object is destroyed during the
            // wait, because a coroutine lambda keeps its captures in the closure and not in its
            // frame.
            co_return !failing.contains(org.name);
        });
    }
    void runWith(const QList<Item>& orgs, bool presentSummary, bool isAuto) {
        runTask(run->refreshOrganizations(orgs, presentSummary, isAuto));
    }

    QStringList refreshed;
    QStringList failing;
};
} // namespace

TEST_F(RefreshRunTest, OutcomeTable) {
    const Item a = addOrganization("A");
    const Item b = addOrganization("B");
    const Item c = addOrganization("C");
    const struct {
        const char* name;
        QList<Item> orgs;
        QStringList failing;
        bool isAuto;
        QString summary;
        QString completionSeverity;
        QString details;
        QString title; // of the notification; empty: none
    } cases[] = {
        {"all succeed, automatic",
         {a, b, c},
         {},
         true,
         "Refreshed 3 of 3 organization indexes.",
         "info",
         "",
         kCompletedTitle},
        {"the second fails",
         {a, b, c},
         {"B"},
         true,
         "Refreshed 2 of 3 organization indexes. Failed: 1 (B).",
         "warning",
         "B",
         kCompletedWithErrorsTitle},
        {"two failures in run order",
         {a, b, c},
         {"A", "C"},
         true,
         "Refreshed 1 of 3 organization indexes. Failed: 2 (A, C).",
         "warning",
         "A, C",
         kCompletedWithErrorsTitle},
        {"manual: same summary, no notification",
         {a, b},
         {"B"},
         false,
         "Refreshed 1 of 2 organization indexes. Failed: 1 (B).",
         "warning",
         "B",
         ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // All cases share one fixture. Leftover events would shift the fixed positions read from
        // trail[0] on, and a leftover status or run time would break the manual case, which
        // expects both to be unset.
        clearTrail();
        notifications->delivered.clear();
        state = {};
        failing = k.failing;
        QSignalSpy presented(run.get(), &RefreshRun::summaryPresented);
        QSignalSpy running(run.get(), &RefreshRun::runningChanged);
        runWith(k.orgs, !k.isAuto, k.isAuto);

        EXPECT_EQ(run->refreshAllStatusText(), k.summary);
        EXPECT_FALSE(run->isRefreshingAllOrgs());
        ASSERT_EQ(running.count(), 2);
        EXPECT_TRUE(running[0][0].toBool());
        EXPECT_FALSE(running[1][0].toBool());
        EXPECT_EQ(presented.count(), k.isAuto ? 0 : 1);

        // Hides the fixture's trail() for the rest of the loop body. Whole events are needed
        // because severity, details and organization are compared, which the kind-and-message
        // strings of trail() leave out.
        const QList<SyncAuditEvent> trail = events();
        const qsizetype n = k.orgs.size();
        // One start event, one per organization and one completion, plus the notification event of
        // an automatic run: three organizations give 3 + 2 + 1 = 6, the manual case with two gives
        // 4.
        ASSERT_EQ(trail.size(), n + 2 + (k.isAuto ? 1 : 0));
        EXPECT_EQ(trail[0].eventKind, k.isAuto ? "autoRefreshStarted" : "manualRefreshStarted");
        EXPECT_EQ(trail[0].message, QStringLiteral("Refreshing %1 organization(s).").arg(n));
        // Results follow the order of the list and a failure does not end the run: with B failing,
        // trail[2] is the error and trail[3] is still C's success.
        for (qsizetype i = 0; i < n; ++i) {
            const bool failed = k.failing.contains(k.orgs[i].name);
            EXPECT_EQ(trail[1 + i].eventKind, failed ? "organizationRefreshFailed" : "organizationRefreshSucceeded");
            EXPECT_EQ(trail[1 + i].severity, failed ? "error" : "info");
            EXPECT_EQ(trail[1 + i].organizationID, k.orgs[i].id);
        }
        const SyncAuditEvent& done = trail[1 + n];
        EXPECT_EQ(done.eventKind, k.isAuto ? "autoRefreshCompleted" : "manualRefreshCompleted");
        EXPECT_EQ(done.severity, k.completionSeverity);
        EXPECT_EQ(done.message, k.summary);
        EXPECT_EQ(done.details, k.details);
        EXPECT_EQ(done.organizationName, "Global");
        if (k.isAuto) {
            EXPECT_EQ(trail.last().eventKind, "notificationSent");
            ASSERT_EQ(notifications->delivered.size(), 1);
            EXPECT_EQ(notifications->delivered[0], qMakePair(k.title, k.summary));
            EXPECT_EQ(state.lastStatusText, k.summary);
            EXPECT_EQ(state.lastRunAt, clock.now());
        } else {
            EXPECT_TRUE(notifications->delivered.isEmpty());
            EXPECT_FALSE(state.lastStatusText.has_value());
            EXPECT_FALSE(state.lastRunAt.has_value());
        }
    }
}

// An organization deleted during the run is passed over (before its turn) or not counted (during its own
// refresh); either way it leaves the total, so the refreshed and failed parts of the summary add up to it.
TEST_F(RefreshRunTest, AnOrganizationDeletedMidRunCountsInNeitherPartNorTheTotal) {
    const Item a = addOrganization("A");
    const Item b = addOrganization("B");
    const Item c = addOrganization("C");
    const struct {
        const char* name;
        QString deletedBefore; // deleted while this one is being refreshed
        QString deleted;
        QStringList failing;
        QString summary;
    } cases[] = {
        {"deleted before its turn", "A", "B", {}, "Refreshed 2 of 2 organization indexes."},
        {"deleted during its own refresh", "B", "B", {}, "Refreshed 2 of 2 organization indexes."},
        {"deleted before its turn, another failing",
         "A",
         "B",
         {"C"},
         "Refreshed 1 of 2 organization indexes. Failed: 1 (C)."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The previous case removed an organization from the store. It goes back in from the copy
        // made at the start, with the same id, so the three items stay usable.
        for (const Item& org : {a, b, c}) {
            if (!store->organizationExists(org.id)) {
                ASSERT_TRUE(store->insertItem(org));
            }
        }
        clearTrail();
        failing = k.failing;
        const Item doomed = k.deleted == "A" ? a : k.deleted == "B" ? b : c;
        run->setOrganizationRefresher([&](Item org) -> QCoro::Task<bool> {
            // In the first case B is deleted while A waits, so B's turn is skipped. In the second
            // B is deleted during its own refresh, which still answers true, but the run must not
            // count that answer. In the third A succeeds, B is gone and C fails, which gives 1 of
            // 2.
            if (org.name == k.deletedBefore)
                store->deleteOrganization(doomed.id);
            co_await sleeper.sleep(std::chrono::seconds(2));
            co_return !failing.contains(org.name);
        });
        runWith({a, b, c}, true, false);
        EXPECT_EQ(run->refreshAllStatusText(), k.summary);
        EXPECT_EQ(events().last().message, k.summary);
    }
}

TEST_F(RefreshRunTest, EmptyListsSkip) {
    QSignalSpy presented(run.get(), &RefreshRun::summaryPresented);
    // A manual request shows its message and records the skip, but sets no run time and sends no
    // notification.
    runWith({}, true, false);
    ASSERT_EQ(presented.count(), 1);
    EXPECT_EQ(presented[0][0].toString(), "No organizations available to refresh.");
    EXPECT_EQ(trail(), QStringList{"refreshSkipped: No organizations available to refresh."});
    EXPECT_FALSE(state.lastRunAt.has_value());
    EXPECT_TRUE(notifications->delivered.isEmpty());

    clearTrail();
    // An automatic request counts as a run even with nothing to do: status and run time are set
    // and a notification goes out. It presents no summary, so the spy still counts one at the end.
    runWith({}, false, true);
    EXPECT_EQ(trail(), (QStringList{"refreshSkipped: Auto-refresh skipped: no organizations selected.",
                                    "notificationSent: Auto-refresh skipped: no organizations selected."}));
    EXPECT_EQ(state.lastStatusText, QString(kAutoSkipText));
    EXPECT_EQ(state.lastRunAt, clock.now());
    ASSERT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(notifications->delivered[0].first, kSkippedTitle);
    EXPECT_EQ(presented.count(), 1);
}

TEST_F(RefreshRunTest, PausesFollowTheProfileOfEachOrganizationInAutomaticRunsOnly) {
    const Item c = addOrganization("Cons", OrgType::School); // conservative by default
    const Item s = addOrganization("Std");                   // standard by default
    const Item g = addOrganization("Aggr");
    ar->setGuardrailProfile(TenantGuardrailProfile::Aggressive, g.id, items());
    const Item last = addOrganization("Last", OrgType::School);
    const auto pauses = [&] {
        QList<qint64> out;
        for (qint64 ms : sleeper.sleeps())
            if (ms != 2000) // the refreshes' own time
                out << ms;
        return out;
    };
    // A pause belongs to the organization just finished: 4000 ms after Cons, 1500 ms after Std and
    // none after Aggr. Last is conservative too, yet adds nothing since no organization follows
    // it.
    runWith({c, s, g, last}, false, true);
    EXPECT_EQ(pauses(), (QList<qint64>{4000, 1500})); // none after the aggressive one, none after the last
    const qsizetype before = sleeper.sleeps().size();
    runWith({c, s}, true, false);
    EXPECT_EQ(sleeper.sleeps().size(), before + 2); // a manual run never pauses
    // A single organization is also the last one, so only its own refresh sleep is added: two from
    // the manual run plus this one make before + 3.
    runWith({c}, false, true);
    EXPECT_EQ(sleeper.sleeps().size(), before + 3);
    // Progress texts name each organization as it runs.
    QStringList progress;
    QObject::connect(run.get(), &RefreshRun::autoRefreshStatusChanged,
                     [&] { progress << state.lastStatusText.value_or(""); });
    runWith({c, s}, false, true);
    EXPECT_EQ(progress,
              (QStringList{"Running 1/2: Cons", "Running 2/2: Std", "Refreshed 2 of 2 organization indexes."}));
}

TEST_F(RefreshRunTest, ARequestDuringARunIsRefusedWithoutATrace) {
    const Item a = addOrganization("A");
    const Item b = addOrganization("B");
    bool firstDone = false;
    // The lambda is a temporary that is gone once this statement ends, while its coroutine goes
    // on. It therefore takes what it needs as parameters, which are copied into the coroutine
    // frame, and captures nothing.
    [](RefreshRun* r, QList<Item> orgs, bool* done) -> QCoro::Task<> {
        co_await r->refreshOrganizations(orgs, true, false);
        *done = true;
    }(run.get(), {a, b}, &firstDone);
    // The task starts at once and comes back at its first suspension, so the run is already inside
    // A's refresh here.
    ASSERT_TRUE(run->isRefreshingAllOrgs());
    const QStringList trailDuring = trail();
    const auto statusDuring = run->refreshAllStatusText();
    runWith({b}, false, true); // "Run Auto Refresh Now"
    runWith({}, false, true);  // even an empty one
    // An empty list would otherwise write refreshSkipped, as EmptyListsSkip shows, so the check
    // for a run in progress has to come before the check for an empty list.
    EXPECT_EQ(trail(), trailDuring);
    EXPECT_EQ(run->refreshAllStatusText(), statusDuring);
    EXPECT_FALSE(state.lastStatusText.has_value());
    EXPECT_TRUE(notifications->delivered.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    EXPECT_EQ(refreshed, (QStringList{"A", "B"}));
    EXPECT_EQ(run->refreshAllStatusText(), "Refreshed 2 of 2 organization indexes.");
}

// A run is not bound to its window: when the window goes away (its run and notifier with it) the run still
// refreshes the rest of its organizations, records its events and tells its outcome, but without its pauses
// and without touching the window. The window's closing flush is past by then, so a digest line goes out at
// once with whatever the queue still held; in quiet hours no window is left to send it later, so it is
// suppressed and recorded as a notification shown at once would be.
TEST_F(RefreshRunTest, ARunWhoseWindowWentAwayFinishesInTheStoreAndStillNotifies) {
    using Delivered = QList<QPair<QString, QString>>;
    const QString summary = QStringLiteral("Refreshed 1 of 2 organization indexes. Failed: 1 (B).");
    const struct {
        const char* name;
        bool digest;
        bool quiet;
        Delivered delivered;
        QString event;
    } cases[] = {
        {"delivered at once", false, false, {{kCompletedWithErrorsTitle, summary}}, "notificationSent: " + summary},
        {"digest",
         true,
         false,
         {{kDigestTitle, "held back\n" + summary}},
         "digestNotificationSent: Digest sent with 2 entries."},
        {"digest in quiet hours", true, true, {}, "notificationSuppressedQuietHours: " + summary},
    };
    const Item a = addOrganization("A");
    const Item b = addOrganization("B");
    failing = {"B"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearTrail();
        notifications->delivered.clear();
        ar->setDigestEnabled(c.digest);
        ar->setQuietHoursEnabled(c.quiet);
        ar->setQuietStartHour(9);
        ar->setQuietEndHour(9); // quiet all day, whatever the clock reads
        processEvents();
        // The case before destroyed both objects. The notifier comes first because the run takes a
        // pointer to it, and the refresher has to be installed again since it was set on the old
        // run.
        if (!notifier) {
            notifier = std::make_unique<RefreshNotifier>(context, &state, notifications);
            run = std::make_unique<RefreshRun>(context, &state, notifier.get());
            useCountingRefresher();
        }
        // A line that waits for the next digest, not due yet.
        digest().pendingDigestMessages = {"held back"};
        // With a digest just sent, the queued line is due only 900 s later, and one line is well
        // short of the more than five that force a digest. In the digest case it goes out early
        // only because the window is gone.
        digest().lastDigestSentAt = clock.now();
        refreshed.clear();
        bool finished = false;
        [](RefreshRun* r, QList<Item> orgs, bool* done) -> QCoro::Task<> {
            co_await r->refreshOrganizations(orgs, false, true);
            *done = true;
        }(run.get(), {a, b}, &finished);
        EXPECT_EQ(refreshed, QStringList{"A"});
        // A's own sleep is already on the list, so mid(sleepsBefore) below shows only what is
        // requested after the window is gone.
        const int sleepsBefore = int(sleeper.sleeps().size());
        // A is suspended in its refresh at this point. The run is destroyed before the notifier it
        // points to.
        run.reset();
        notifier.reset();
        ASSERT_TRUE(waitUntil([&] { return finished; }));
        EXPECT_EQ(refreshed, (QStringList{"A", "B"}));
        EXPECT_EQ(trail(), (QStringList{"autoRefreshStarted: Refreshing 2 organization(s).",
                                        "organizationRefreshSucceeded: Organization refresh succeeded.",
                                        "organizationRefreshFailed: Organization refresh failed.",
                                        "autoRefreshCompleted: Refreshed 1 of 2 organization indexes. Failed: 1 (B).",
                                        c.event}));
        // Only the refreshes' own waits: no pause after A once the window was gone.
        EXPECT_EQ(sleeper.sleeps().mid(sleepsBefore), QList<qint64>({2000}));
        // Without the digest the held line is left out. With it the queue goes out in order, the
        // held line first, as one message of two entries.
        EXPECT_EQ(notifications->delivered, c.delivered);
    }
}
