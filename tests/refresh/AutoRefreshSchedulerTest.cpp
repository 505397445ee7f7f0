#include "RefreshFixture.h"

#include <cstdio>

namespace {
class AutoRefreshSchedulerTest : public RefreshFixture {
protected:
    void SetUp() override {
        RefreshFixture::SetUp();
        // Each refresh takes one second of virtual time and is noted with its start time.
        run->setOrganizationRefresher([this](Item org) -> QCoro::Task<bool> {
            refreshes.append({org.id, clock.now()});
            refreshedNames << org.name;
            co_await sleeper.sleep(std::chrono::seconds(1));
            co_return true;
        });
    }
    QDateTime nextRun(const Item& org) const { return state.nextRunByOrgID.value(org.id); }
    QStringList deferralTrail() const {
        QStringList out;
        for (const SyncAuditEvent& e : events())
            if (e.eventKind == "autoRefreshDeferredGuardrail")
                out << e.message + " | " + e.details;
        return out;
    }

    QList<QPair<QUuid, QDateTime>> refreshes;
    QStringList refreshedNames;
};
} // namespace

TEST_F(AutoRefreshSchedulerTest, NothingScheduledEndsTheLoopAtOnceAndClearsTheStatus) {
    addOrganization("A"); // cadence off by default
    state.lastStatusText = QString(kPermissionDeniedText);
    scheduler->start();
    EXPECT_FALSE(scheduler->isLoopRunning());
    EXPECT_FALSE(state.lastStatusText.has_value());
    EXPECT_EQ(sleeper.tickWaits, 0);
    EXPECT_TRUE(events().isEmpty());
}

TEST_F(AutoRefreshSchedulerTest, FirstTickOnlyRecordsAndAnOrganizationIsRefreshedAtTheFirstTickAtOrAfterItsTime) {
    const Item a = addOrganization("A");
    ar->setCadence(AutoRefreshCadence::Every5m);
    const QDateTime t = clock.now();
    scheduler->start();
    ASSERT_TRUE(scheduler->isLoopRunning());
    EXPECT_EQ(nextRun(a), t.addSecs(300));
    EXPECT_TRUE(refreshes.isEmpty());
    for (int i = 0; i < 9; ++i)
        nextTick(); // T+30 ... T+270
    EXPECT_TRUE(refreshes.isEmpty());
    nextTick(); // T+300: due (next <= now)
    ASSERT_EQ(refreshes.size(), 1);
    EXPECT_EQ(refreshes[0].second, t.addSecs(300));
    // Next time: the end of that run + the interval.
    EXPECT_EQ(nextRun(a), t.addSecs(301 + 300));
    EXPECT_EQ(state.lastStatusText, "Refreshed 1 of 1 organization indexes.");
}

TEST_F(AutoRefreshSchedulerTest, DueTableAndGuardrailLimits) {
    // Store order: 2 conservative, 4 standard, 7 aggressive, all due at the same time.
    QList<Item> orgs;
    for (int i = 0; i < 2; ++i)
        orgs << addOrganization(QStringLiteral("C%1").arg(i), OrgType::School);
    for (int i = 0; i < 4; ++i)
        orgs << addOrganization(QStringLiteral("S%1").arg(i));
    for (int i = 0; i < 7; ++i) {
        orgs << addOrganization(QStringLiteral("A%1").arg(i));
        ar->setGuardrailProfile(TenantGuardrailProfile::Aggressive, orgs.last().id, items());
    }
    ar->setCadence(AutoRefreshCadence::Every15m);
    const QDateTime now = clock.now();
    for (const Item& o : orgs)
        state.nextRunByOrgID.insert(o.id, now);
    const QList<Item> due = scheduler->dueAutoRefreshOrganizations(now);
    EXPECT_EQ(due.size(), 13);
    QStringList admitted;
    for (const Item& o : scheduler->applyTenantGuardrails(due))
        admitted << o.name;
    EXPECT_EQ(admitted, (QStringList{"C0", "S0", "S1", "S2", "A0", "A1", "A2", "A3", "A4", "A5"}));
    EXPECT_EQ(deferralTrail(), QStringList{"Deferred 3 org(s) due to tenant guardrail profile limits. | C1, S3, A6"});
    EXPECT_EQ(events().first().organizationName, "Global");

    // Due test: at or before now; entries of organizations no longer scheduled go; new ones get now + interval.
    const Item late = orgs[5];
    state.nextRunByOrgID.insert(late.id, now.addSecs(1));
    const QUuid gone = QUuid::createUuid();
    state.nextRunByOrgID.insert(gone, now);
    const Item unscheduled = orgs[0];
    ar->setCadenceOverride(OrganizationCadenceOverride::Off, unscheduled.id, items(), &state.nextRunByOrgID);
    const Item added = addOrganization("New");
    const QList<Item> due2 = scheduler->dueAutoRefreshOrganizations(now);
    EXPECT_EQ(due2.size(), 11); // 13 - late - unscheduled
    EXPECT_FALSE(state.nextRunByOrgID.contains(gone));
    EXPECT_FALSE(state.nextRunByOrgID.contains(unscheduled.id));
    EXPECT_EQ(nextRun(added), now.addSecs(900));
    EXPECT_EQ(nextRun(late), now.addSecs(1));

    // Oldest due first, store order among equals.
    state.nextRunByOrgID.insert(orgs[12].id, now.addSecs(-100));
    state.nextRunByOrgID.insert(orgs[3].id, now.addSecs(-50));
    const QList<Item> due3 = scheduler->dueAutoRefreshOrganizations(now);
    EXPECT_EQ(due3[0].name, "A6");
    EXPECT_EQ(due3[1].name, "S1");
    EXPECT_EQ(due3[2].name, "C1");
}

TEST_F(AutoRefreshSchedulerTest, ConservativeOrganizationsAreTakenOneATickWithDeferralEvents) {
    for (int i = 1; i <= 5; ++i)
        addOrganization(QStringLiteral("School %1").arg(i), OrgType::School);
    ar->setCadence(AutoRefreshCadence::Every60m);
    scheduler->start();
    for (int i = 0; i < 120; ++i)
        nextTick(); // one hour
    for (int i = 0; i < 5; ++i)
        nextTick();
    EXPECT_EQ(refreshedNames, (QStringList{"School 1", "School 2", "School 3", "School 4", "School 5"}));
    EXPECT_EQ(deferralTrail(),
              (QStringList{
                  "Deferred 4 org(s) due to tenant guardrail profile limits. | School 2, School 3, School 4, School 5",
                  "Deferred 3 org(s) due to tenant guardrail profile limits. | School 3, School 4, School 5",
                  "Deferred 2 org(s) due to tenant guardrail profile limits. | School 4, School 5",
                  "Deferred 1 org(s) due to tenant guardrail profile limits. | School 5"}));
}

TEST_F(AutoRefreshSchedulerTest, ATickDuringAManualRunIsRefusedAndTheOrganizationWaitsAnInterval) {
    const Item a = addOrganization("A");
    ar->setCadence(AutoRefreshCadence::Every5m);
    scheduler->start();
    for (int i = 0; i < 9; ++i)
        nextTick();
    // A manual run that is still going when the tick comes: it lasts until the test opens its gate.
    const auto gate = std::make_shared<SleepCut>();
    run->setOrganizationRefresher([this, gate](Item org) -> QCoro::Task<bool> {
        refreshedNames << org.name;
        co_await qCoro(gate.get(), &SleepCut::cut);
        co_return true;
    });
    bool manualDone = false;
    [](RefreshRun* r, QList<Item> orgs, bool* done) -> QCoro::Task<> {
        co_await r->refreshOrganizations(orgs, true, false);
        *done = true;
    }(run.get(), {a}, &manualDone);
    ASSERT_TRUE(run->isRefreshingAllOrgs());
    const QStringList before = kinds();
    nextTick(); // T+300: A is due and admitted, but the run is refused
    EXPECT_FALSE(manualDone);
    gate->cutShort();
    ASSERT_TRUE(waitUntil([&] { return manualDone; }));
    EXPECT_EQ(refreshedNames, QStringList{"A"}); // only the manual run's
    EXPECT_EQ(kinds(), (before + QStringList{"organizationRefreshSucceeded", "manualRefreshCompleted"}));
    EXPECT_EQ(nextRun(a), clock.now().addSecs(300));
}

TEST_F(AutoRefreshSchedulerTest, RunAutoRefreshNowLeavesTheNextTimesAlone) {
    const Item a = addOrganization("A");
    ar->setCadence(AutoRefreshCadence::Every15m);
    scheduler->start();
    const QDateTime next = nextRun(a);
    runTask(run->refreshOrganizations(ar->scheduledOrganizations(items()), false, true));
    EXPECT_EQ(refreshedNames, QStringList{"A"});
    EXPECT_EQ(nextRun(a), next);
}

TEST_F(AutoRefreshSchedulerTest, AProfileChangeRestartsTheLoopAndEveryOrganizationWaitsAFullInterval) {
    const Item a = addOrganization("A");
    const Item b = addOrganization("B");
    ar->setCadence(AutoRefreshCadence::Every5m);
    scheduler->start();
    EXPECT_EQ(scheduler->loopsStarted(), 1);
    for (int i = 0; i < 5; ++i)
        nextTick();
    // Settings outside the task key restart nothing.
    ar->setQuietHoursEnabled(true);
    ar->setNotificationsEnabled(true);
    EXPECT_EQ(scheduler->loopsStarted(), 1);
    // Choosing the default profile again stores nothing and restarts nothing.
    ar->setGuardrailProfile(TenantGuardrailProfile::Standard, b.id, items());
    EXPECT_EQ(scheduler->loopsStarted(), 1);
    ar->setGuardrailProfile(TenantGuardrailProfile::Aggressive, b.id, items());
    EXPECT_EQ(scheduler->loopsStarted(), 2);
    const QDateTime restart = clock.now();
    EXPECT_EQ(nextRun(a), restart.addSecs(300));
    EXPECT_EQ(nextRun(b), restart.addSecs(300));
    for (int i = 0; i < 10; ++i)
        nextTick();
    ASSERT_EQ(refreshes.size(), 2);
    EXPECT_EQ(refreshes[0].second, restart.addSecs(300));
}

// Choosing a cadence override restarts the loop; the organization is then due one of its intervals after
// the restart, at the tick that starts then, not a tick later.
TEST_F(AutoRefreshSchedulerTest, AnOverrideChosenWhileTheLoopRunsIsDueOneIntervalAfterTheRestart) {
    const struct {
        const char* name;
        OrganizationCadenceOverride before; // Inherit: none stored
        OrganizationCadenceOverride chosen;
        int interval;
    } cases[] = {
        {"override chosen", OrganizationCadenceOverride::Inherit, OrganizationCadenceOverride::Every15m, 900},
        {"override changed", OrganizationCadenceOverride::Every30m, OrganizationCadenceOverride::Every15m, 900},
        {"back to the global cadence", OrganizationCadenceOverride::Every15m, OrganizationCadenceOverride::Inherit,
         300},
    };
    const Item a = addOrganization("A");
    ar->setCadence(AutoRefreshCadence::Every5m);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        scheduler->shutdown();
        scheduler = std::make_unique<AutoRefreshScheduler>(
            context, &state, [this] { return items(); }, run.get(), notifier.get());
        refreshes.clear();
        ar->setCadenceOverride(k.before, a.id, items(), &state.nextRunByOrgID);
        scheduler->start();
        nextTick();
        nextTick();
        const int loops = scheduler->loopsStarted();
        ar->setCadenceOverride(k.chosen, a.id, items(), &state.nextRunByOrgID);
        ASSERT_EQ(scheduler->loopsStarted(), loops + 1);
        const QDateTime restart = clock.now();
        EXPECT_EQ(nextRun(a), restart.addSecs(k.interval));
        for (int i = 0; i < k.interval / 30; ++i)
            nextTick();
        ASSERT_EQ(refreshes.size(), 1);
        EXPECT_EQ(refreshes[0].second, restart.addSecs(k.interval));
    }
}

namespace {
// The run's pauses last until the test's next tick release, unless something cuts them short.
class PauseHoldingSleeper : public TickSleeper {
public:
    using TickSleeper::TickSleeper;
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        if (duration == kSchedulerTick) {
            co_await TickSleeper::sleep(duration);
            co_return;
        }
        ++held;
        co_await qCoro(static_cast<TickSleeper*>(this), &TickSleeper::released);
        --held;
    }
    int held = 0;
};
} // namespace

// A scheduler restart cancels the loop's task, and cancelling the task that awaits an automatic run cuts
// the run's pauses short (the one under way too); the run itself still refreshes every organization.
TEST_F(AutoRefreshSchedulerTest, ARestartCutsTheRunsPausesShort) {
    addOrganization("A");
    addOrganization("B");
    ar->setCadence(AutoRefreshCadence::Every5m);
    PauseHoldingSleeper holding(clock);
    AppContext held = context;
    held.sleeper = &holding;
    RefreshRun heldRun(held, &state, notifier.get());
    QStringList names;
    heldRun.setOrganizationRefresher([&names](Item org) -> QCoro::Task<bool> {
        names << org.name;
        co_return true;
    });
    auto loop = std::make_unique<AutoRefreshScheduler>(
        held, &state, [this] { return items(); }, &heldRun, notifier.get());
    loop->start();
    for (int i = 0; i < 10 && names.isEmpty(); ++i) {
        const int before = holding.tickWaits;
        holding.release();
        ASSERT_TRUE(waitUntil([&] { return holding.tickWaits > before || holding.held > 0; }));
    }
    // A is refreshed and the run waits in its 1.5 s pause before B.
    ASSERT_EQ(names, QStringList{"A"});
    ASSERT_EQ(holding.held, 1);
    ar->setCadence(AutoRefreshCadence::Every15m); // restarts the loop
    EXPECT_TRUE(waitUntil([&] { return names.size() == 2; }));
    EXPECT_EQ(names, (QStringList{"A", "B"}));
    EXPECT_FALSE(heldRun.isRefreshingAllOrgs());

    // Every wait still held ends, one release at a time (a signal's awaiters resume queued).
    loop->shutdown();
    for (int i = 0; i < 3; ++i) {
        holding.release();
        processEvents(5);
    }
    loop.reset();
    processEvents();
}

TEST_F(AutoRefreshSchedulerTest, TheFirstOrganizationOfAnEmptyScheduleStartsTheLoop) {
    ar->setCadence(AutoRefreshCadence::Every5m);
    scheduler->start();
    EXPECT_FALSE(scheduler->isLoopRunning());
    const Item a = addOrganization("A"); // the schedule covers all organizations: the key does not change
    scheduler->organizationsChanged();
    ASSERT_TRUE(scheduler->isLoopRunning());
    EXPECT_EQ(nextRun(a), clock.now().addSecs(300));
}

TEST_F(AutoRefreshSchedulerTest, CancellationForcesADigestFlush) {
    addOrganization("A");
    ar->setCadence(AutoRefreshCadence::Every5m);
    ar->setNotificationsEnabled(true);
    ar->setDigestEnabled(true);
    processEvents();
    digest().lastDigestSentAt = clock.now();
    digest().pendingDigestMessages = {"one", "two"};
    scheduler->start();
    nextTick();
    EXPECT_TRUE(notifications->delivered.isEmpty()); // not due yet
    // A restart flushes the waiting loop's digest...
    ar->setCadence(AutoRefreshCadence::Every15m);
    ASSERT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(notifications->delivered[0].second, "one\ntwo");
    // ...and so does closing the window.
    digest().pendingDigestMessages = {"three"};
    scheduler->shutdown();
    EXPECT_FALSE(scheduler->isLoopRunning());
    ASSERT_EQ(notifications->delivered.size(), 2);
    EXPECT_EQ(notifications->delivered[1].second, "three");
    EXPECT_EQ(kinds().count("digestNotificationSent"), 2);
    // The ended loop ticks no more.
    const int waits = sleeper.tickWaits;
    sleeper.release();
    processEvents(10);
    EXPECT_EQ(sleeper.tickWaits, waits);
}

// 50 School organizations (conservative: one per tick) on a 5-minute cadence for 24 hours of virtual time:
// every one is refreshed again within 30 minutes.
TEST_F(AutoRefreshSchedulerTest, TwentyFourHoursOfFiftySchoolOrganizations) {
    QList<Item> orgs;
    for (int i = 1; i <= 50; ++i)
        orgs << addOrganization(QStringLiteral("School %1").arg(i), OrgType::School);
    ar->setCadence(AutoRefreshCadence::Every5m);
    const QDateTime start = clock.now();
    scheduler->start();
    while (start.secsTo(clock.now()) < 24 * 3600)
        nextTick();

    QHash<QUuid, QList<QDateTime>> times;
    for (const auto& r : refreshes)
        times[r.first].append(r.second);
    qint64 worstGap = 0;
    qint64 worstFirst = 0;
    for (const Item& o : orgs) {
        const QList<QDateTime>& list = times.value(o.id);
        ASSERT_GE(list.size(), 40) << o.name.toStdString();
        worstFirst = std::max(worstFirst, start.secsTo(list.first()));
        for (qsizetype i = 1; i < list.size(); ++i)
            worstGap = std::max(worstGap, list[i - 1].secsTo(list[i]));
        // And at the end of the day nobody has been left waiting.
        worstGap = std::max(worstGap, list.last().secsTo(clock.now()));
    }
    std::printf("[ simulation ] 24 h, 50 conservative organizations every 5 min: %lld refreshes, worst gap %lld s "
                "(%.1f min), first refresh of the last organization after %lld s\n",
                (long long)refreshes.size(), (long long)worstGap, worstGap / 60.0, (long long)worstFirst);
    EXPECT_LE(worstGap, 30 * 60);
}
