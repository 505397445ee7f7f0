/*
 * Checks the request throttling of SyncCoordinator at two levels. The Rules tests pass plain
 * bucket and endpoint values plus an explicit time in milliseconds, so a grant, wait or backoff is
 * exact arithmetic with no clock involved. The fixture tests then drive a real coordinator on the
 * test clock and sleeper, where acquire has to turn those waits into sleeps and the record calls
 * update state kept between requests. A bucket belongs to one organization, while the endpoint
 * state is shared by all of them, so a throttle of one can delay another.
 */
#include "api/SyncCoordinator.h"
#include "common/Clock.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Rules = SyncCoordinator::Rules;
using Bucket = SyncCoordinator::BucketState;
using Endpoint = SyncCoordinator::EndpointState;

TEST(SyncCoordinatorRules, PermitsSpacingAndEmptyWait) {
    // A new bucket starts with two tokens: the first grant leaves 1.0 and the second empties it,
    // so the third, still at time 0, must wait the 1000 ms that one token takes to refill.
    Bucket bucket = Rules::newBucket(0);
    const Endpoint clear;
    EXPECT_TRUE(Rules::acquirePass(bucket, clear, 0, false).granted);
    EXPECT_DOUBLE_EQ(bucket.tokens, 1.0);
    EXPECT_TRUE(Rules::acquirePass(bucket, clear, 0, false).granted);
    const auto third = Rules::acquirePass(bucket, clear, 0, false);
    EXPECT_FALSE(third.granted);
    EXPECT_EQ(third.waitMs, 1000);
    EXPECT_TRUE(Rules::acquirePass(bucket, clear, 1000, false).granted) << "one token refills per second";

    Bucket paced = Rules::newBucket(0);
    EXPECT_TRUE(Rules::acquirePass(paced, clear, 0, true).granted);
    // The copy is taken after the first grant so both variants start from the same state at 50 ms.
    // With spacing requested, grants are 200 ms apart, which leaves 200 - 50 = 150 ms to wait even
    // though a token is available.
    Bucket unpaced = paced;
    EXPECT_TRUE(Rules::acquirePass(unpaced, clear, 50, false).granted) << "tokens to spare and no spacing";
    const auto early = Rules::acquirePass(paced, clear, 50, true);
    EXPECT_FALSE(early.granted);
    EXPECT_EQ(early.waitMs, 150);
    EXPECT_TRUE(Rules::acquirePass(paced, clear, 200, true).granted);
}

TEST(SyncCoordinatorRules, BackOffByCount) {
    const qint64 bucket[] = {4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    const qint64 endpoint[] = {4, 8, 16, 32, 64, 128, 256, 512, 600, 600};
    // Both states carry over between iterations, so the nth applyThrottle sees n - 1 earlier ones.
    // The wait doubles from 4 s until it hits a ceiling, 300 s for the bucket and 600 s for the
    // endpoint: the eighth throttle would give 512 s, which the bucket cuts to 300. As the time is
    // 0, cooldownUntil equals the backoff itself.
    Bucket b = Rules::newBucket(0);
    Endpoint e;
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(Rules::bucketBackoffMs(n), bucket[n - 1] * 1000) << n;
        EXPECT_EQ(Rules::endpointBackoffMs(n), endpoint[n - 1] * 1000) << n;
        Rules::applyThrottle(b, e, 0, std::nullopt);
        EXPECT_EQ(b.cooldownUntil, bucket[n - 1] * 1000) << n;
        EXPECT_EQ(e.cooldownUntil, endpoint[n - 1] * 1000) << n;
        EXPECT_EQ(b.tokens, 0);
    }
    Rules::applySuccess(b, e);
    EXPECT_EQ(b.consecutiveThrottleCount, 0);
    EXPECT_FALSE(e.cooldownUntil);

    Bucket failing = Rules::newBucket(0);
    // A failure is not a plain increment: a count of 5 comes down to 3, while a count of 0 goes up
    // to 1.
    failing.consecutiveThrottleCount = 5;
    Rules::applyFailure(failing);
    EXPECT_EQ(failing.consecutiveThrottleCount, 3);
    Bucket fresh = Rules::newBucket(0);
    Rules::applyFailure(fresh);
    EXPECT_EQ(fresh.consecutiveThrottleCount, 1);
}

TEST(SyncCoordinatorRules, ServerHintsOnTheFirstThrottle) {
    // A usable hint replaces the bucket's backoff, with a floor of 1 s and a ceiling of one hour,
    // and may exceed the 300 s backoff limit. The endpoint takes the longer of that and its own 4
    // s, so a hint of 0 gives 1 s and 4 s. NaN and negative hints count as no hint.
    struct Case {
        std::optional<double> hint;
        qint64 bucketMs;
        qint64 endpointMs;
    } cases[] = {
        {10.0, 10'000, 10'000},
        {0.0, 1'000, 4'000},
        {1200.0, 1'200'000, 1'200'000},
        {1e300, 3'600'000, 3'600'000},
        {std::numeric_limits<double>::infinity(), 3'600'000, 3'600'000},
        {std::nan(""), 4'000, 4'000},
        {-5.0, 4'000, 4'000},
    };
    for (const Case& c : cases) {
        Bucket b = Rules::newBucket(0);
        Endpoint e;
        Rules::applyThrottle(b, e, 0, c.hint);
        EXPECT_EQ(b.cooldownUntil, c.bucketMs) << c.hint.value_or(-1);
        EXPECT_EQ(e.cooldownUntil, c.endpointMs) << c.hint.value_or(-1);
    }
}

TEST(SyncCoordinatorRules, EndpointCooldownHoldsBackEveryOrganizationButABucketCooldownOnlyItsOwn) {
    Bucket throttled = Rules::newBucket(0);
    Endpoint endpoint;
    Rules::applyThrottle(throttled, endpoint, 0, std::nullopt); // both cool down 4 s

    Bucket other = Rules::newBucket(0);
    const auto held = Rules::acquirePass(other, endpoint, 1000, false);
    EXPECT_FALSE(held.granted);
    EXPECT_EQ(held.waitMs, 3000);
    // A refusal caused by the endpoint leaves the bucket with nothing to store.
    EXPECT_FALSE(held.storeBucket);

    Rules::applyThrottle(throttled, endpoint, 4000, 100.0); // bucket 100 s, endpoint max(100, 8) s
    // Without this override the endpoint would also cool down until 104,000 and hide the bucket's
    // own wait. With it, the other organization passes at 5000 while the throttled one still has
    // 104,000 - 5000 = 99,000 ms left.
    endpoint.cooldownUntil = 5000;                          // as if the endpoint's wait were over sooner
    EXPECT_TRUE(Rules::acquirePass(other, endpoint, 5000, false).granted);
    const auto stillCooling = Rules::acquirePass(throttled, endpoint, 5000, false);
    EXPECT_FALSE(stillCooling.granted);
    EXPECT_EQ(stillCooling.waitMs, 99'000);
}

TEST(SyncCoordinatorRules, RemainingSecondsRoundUp) {
    // Rounding up keeps a part second from being reported as less time than remains; a deadline
    // reached, passed or never set gives 0, not a negative number.
    EXPECT_EQ(Rules::remainingWholeSeconds(2100, 0), 3);
    EXPECT_EQ(Rules::remainingWholeSeconds(2000, 0), 2);
    EXPECT_EQ(Rules::remainingWholeSeconds(2000, 2000), 0);
    EXPECT_EQ(Rules::remainingWholeSeconds(2000, 5000), 0);
    EXPECT_EQ(Rules::remainingWholeSeconds(std::nullopt, 0), 0);
}

class SyncCoordinatorTest : public ::testing::Test, public TestApp<> {
protected:
    // Base classes are constructed before members, so the inherited clock and sleeper exist when
    // the coordinator receives them.
    SyncCoordinator coordinator{clock, sleeper};
    QUuid orgA = QUuid::createUuid();
    QUuid orgB = QUuid::createUuid();
};

TEST_F(SyncCoordinatorTest, SnapshotCountsBucketsAndRoundsTheEndpointCooldown) {
    const QDateTime now = clock.now();
    EXPECT_EQ(coordinator.diagnosticsSnapshot(now).endpoints,
              (QList<SyncCoordinator::EndpointDiagnostics>{{"Assigned Server Lookup", 0, 0, 0, 0}}));

    coordinator.recordSuccess(orgA);
    EXPECT_FALSE(coordinator.bucket(orgA)) << "success without a bucket changes nothing";

    runTask(coordinator.acquire(orgB, false));
    coordinator.recordThrottle(orgA, 2.1); // bucket 2.1 s, endpoint 4 s
    // The clock stays put and the later moment is passed in. At 1900 ms the endpoint has 4000 -
    // 1900 = 2100 ms left, shown as 3 s, and the bucket has 200 ms left, so it still counts as
    // throttled.
    auto snapshot = coordinator.diagnosticsSnapshot(now.addMSecs(1900));
    EXPECT_EQ(snapshot.generatedAt, now.addMSecs(1900));
    EXPECT_EQ(snapshot.endpoints.value(0),
              (SyncCoordinator::EndpointDiagnostics{"Assigned Server Lookup", 2, 1, 3, 1}));
    snapshot = coordinator.diagnosticsSnapshot(now.addMSecs(2100));
    EXPECT_EQ(snapshot.endpoints.value(0).throttledBucketCount, 0) << "a cooldown that has just passed";
    EXPECT_EQ(coordinator.diagnosticsSnapshot(now.addSecs(10)).endpoints.value(0).globalCooldownRemainingSeconds, 0);

    // Unlike the earlier success, this one finds a bucket, created by the throttle, and so clears
    // the endpoint state.
    coordinator.recordSuccess(orgA);
    EXPECT_EQ(coordinator.endpointState(), SyncCoordinator::EndpointState{});
}

TEST_F(SyncCoordinatorTest, AcquireSleepsForWhatTheRulesAsk) {
    // Three at once: two granted straight away, the third after the bucket refills.
    QList<qint64> grantedAt;
    auto grant = [&]() -> QCoro::Task<> {
        co_await coordinator.acquire(orgA, false);
        grantedAt << clock.monotonicMs();
    };
    const qint64 start = clock.monotonicMs();
    // QCoro tasks start running when called, so all three requests compete before the first
    // runTask. The lambda and the locals it captures must outlive them.
    auto a = grant();
    auto b = grant();
    auto c = grant();
    runTask(std::move(a));
    runTask(std::move(b));
    runTask(std::move(c));
    EXPECT_EQ(grantedAt, (QList<qint64>{start, start, start + 1000}));

    // A throttle of one organization holds the other back for the endpoint cooldown.
    coordinator.recordThrottle(orgA, std::nullopt);
    const qint64 before = clock.monotonicMs();
    EXPECT_TRUE(runTask(coordinator.acquire(orgB, true)));
    EXPECT_EQ(clock.monotonicMs() - before, 4000);
}

TEST_F(SyncCoordinatorTest, ACancelledWaiterGivesUp) {
    coordinator.recordThrottle(orgA, 600.0);
    int checks = 0;
    // The callback says stop on its first call, yet one full 600 s sleep is recorded: a waiter
    // learns of cancellation after its sleep, not before it.
    EXPECT_FALSE(runTask(coordinator.acquire(orgA, false, [&] { return ++checks >= 1; })));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(sleeper.sleeps(), (QList<qint64>{600'000}));
}
