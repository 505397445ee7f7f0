/*
 * Rations lookup requests with one token bucket per organization and endpoint, plus a cool-down
 * per endpoint that all organizations share. A caller awaits `acquire`, which repeats a pass over
 * both states and sleeps until a token is granted or the caller cancels. The outcome reported
 * afterwards feeds back: a throttle sets both cool-downs, a success clears them, and another
 * failure only lengthens a later back-off. The arithmetic sits in `Rules`, which takes the time as
 * an argument, while the coordinator supplies clock, sleeper and stored state. State times are
 * monotonic milliseconds.
 */
#include "api/SyncCoordinator.h"

#include "common/Clock.h"

#include <algorithm>
#include <cmath>

QString syncEndpointDisplayName(SyncEndpoint endpoint) {
    switch (endpoint) {
    case SyncEndpoint::AssignedServerLookup:
        return QStringLiteral("Assigned Server Lookup");
    }
    return {};
}

// Diagnostics walk this list, so an endpoint left out of it would be absent from the snapshot.
QList<SyncEndpoint> allSyncEndpoints() {
    return {SyncEndpoint::AssignedServerLookup};
}

namespace {
qint64 secondsToMs(double seconds) {
    return static_cast<qint64>(std::llround(seconds * 1000.0));
}
// The cap is in seconds but the result is in milliseconds: exponent 3 with cap 300 gives 8000,
// exponent 9 gives 512 s, cut to 300000. A negative exponent counts as 0, giving one second.
qint64 powerOfTwoSeconds(int exponent, qint64 capSeconds) {
    // Past 2^10 every cap in use has long been reached; the bound also keeps the shift defined.
    if (exponent >= 20)
        return capSeconds * 1000;
    return std::min<qint64>(qint64(1) << std::max(exponent, 0), capSeconds) * 1000;
}
} // namespace

// Doubles with each consecutive count: 4 s for n = 1, 8 s for n = 2, and the 300 s cap from n = 8
// on.
qint64 SyncCoordinator::Rules::bucketBackoffMs(int n) {
    return powerOfTwoSeconds(n + 1, 300);
}
qint64 SyncCoordinator::Rules::endpointBackoffMs(int m) {
    return powerOfTwoSeconds(m + 1, 600);
}

// NaN needs its own test because it compares false with everything and would slip past the other
// checks into the rounding. No value makes `applyThrottle` fall back to the exponential back-off.
std::optional<double> SyncCoordinator::Rules::clampRetryAfter(std::optional<double> seconds) {
    if (!seconds || std::isnan(*seconds) || *seconds < 0)
        return std::nullopt;
    return std::min(*seconds, kMaxRetryAfterSeconds);
}

SyncCoordinator::AcquireStep SyncCoordinator::Rules::acquirePass(BucketState& bucket, const EndpointState& endpoint,
                                                                 qint64 now, bool paced) {
    // During the shared cool-down the bucket is left untouched and need not be stored; the elapsed
    // time is credited by a later pass.
    if (endpoint.cooldownUntil && now < *endpoint.cooldownUntil)
        return {false, *endpoint.cooldownUntil - now, false};

    const qint64 elapsed = now - bucket.lastRefill;
    if (elapsed > 0) {
        // One token returns per second, fractions included: 250 ms adds 0.25. The capacity limits
        // the burst after a long idle time.
        bucket.tokens = std::min(bucket.tokens + elapsed / 1000.0, kCapacity);
        bucket.lastRefill = now;
    }
    if (bucket.cooldownUntil && now < *bucket.cooldownUntil)
        return {false, *bucket.cooldownUntil - now, true};
    // Spacing applies to paced callers only, but it is measured from the last grant of either
    // kind, since unpaced grants set `lastRequest` too.
    if (paced && bucket.lastRequest) {
        const qint64 gap = kPacedSpacingMs - (now - *bucket.lastRequest);
        if (gap > 0)
            return {false, gap, true};
    }
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        bucket.lastRequest = now;
        return {true, 0, true};
    }
    return {false, kEmptyWaitMs, true};
}

void SyncCoordinator::Rules::applyThrottle(BucketState& bucket, EndpointState& endpoint, qint64 now,
                                           std::optional<double> retryAfterSeconds) {
    const int n = bucket.consecutiveThrottleCount + 1;
    bucket.consecutiveThrottleCount = n;
    const auto hint = clampRetryAfter(retryAfterSeconds);
    // A usable hint replaces the back-off even when it is shorter; the minimum still holds, so a
    // hint of 0 cannot produce an empty cool-down.
    const qint64 delay = std::max(hint ? secondsToMs(*hint) : bucketBackoffMs(n), kMinCooldownMs);
    bucket.cooldownUntil = now + delay;
    bucket.tokens = 0;

    const int m = endpoint.consecutiveThrottleCount + 1;
    endpoint.consecutiveThrottleCount = m;
    // The endpoint never cools down for less time than the bucket that was throttled. Its count
    // spans organizations, so one organization's first throttle may be the endpoint's third, with
    // back-offs of 4 s and 16 s.
    endpoint.cooldownUntil = now + std::max(delay, endpointBackoffMs(m));
}

// Clearing the endpoint lifts the cool-down for every organization, not just the one that
// succeeded. Tokens stay as they are, so normal pacing continues.
void SyncCoordinator::Rules::applySuccess(BucketState& bucket, EndpointState& endpoint) {
    bucket.consecutiveThrottleCount = 0;
    bucket.cooldownUntil.reset();
    endpoint.consecutiveThrottleCount = 0;
    endpoint.cooldownUntil.reset();
}

// Sets no cool-down; the raised count takes effect at the next throttle that brings no usable
// hint.
void SyncCoordinator::Rules::applyFailure(BucketState& bucket) {
    bucket.consecutiveThrottleCount = std::min(bucket.consecutiveThrottleCount + 1, kFailureCountCeiling);
}

int SyncCoordinator::Rules::remainingWholeSeconds(std::optional<qint64> until, qint64 now) {
    if (!until || *until <= now)
        return 0;
    const qint64 ms = *until - now;
    // Rounds up, so a cool-down still running never shows as 0: 1 ms gives 1, 1001 ms gives 2.
    return static_cast<int>((ms + 999) / 1000);
}

SyncCoordinator::SyncCoordinator(const Clock& clock, Sleeper& sleeper) : m_clock(clock), m_sleeper(sleeper) {}

SyncCoordinator& SyncCoordinator::shared() {
    static SyncCoordinator instance(Clock::system(), Sleeper::real());
    return instance;
}

QCoro::Task<bool> SyncCoordinator::acquire(QUuid organizationID, bool paced, std::function<bool()> isCancelled) {
    const BucketKey key{organizationID, SyncEndpoint::AssignedServerLookup};
    for (;;) {
        const qint64 now = m_clock.monotonicMs();
        auto found = m_buckets.constFind(key);
        // Works on a copy and looks it up afresh on each round, because other coroutines may
        // change the table during the sleep. Nothing suspends between this read and the insert
        // below.
        BucketState bucket = found != m_buckets.constEnd() ? *found : Rules::newBucket(now);
        const EndpointState endpoint = m_endpointStates.value(static_cast<int>(key.endpoint));
        const AcquireStep step = Rules::acquirePass(bucket, endpoint, now, paced);
        if (step.storeBucket)
            m_buckets.insert(key, bucket);
        if (step.granted)
            co_return true;
        // The wait is only an estimate: another waiter may take the token first, so the loop runs
        // the whole pass again. Cancellation is asked only after a sleep, so an immediate grant
        // never consults it.
        co_await m_sleeper.sleep(std::chrono::milliseconds(step.waitMs));
        if (isCancelled && isCancelled())
            co_return false;
    }
}

void SyncCoordinator::recordSuccess(const QUuid& organizationID) {
    auto it = m_buckets.find({organizationID, SyncEndpoint::AssignedServerLookup});
    if (it == m_buckets.end())
        return;
    EndpointState& endpoint = m_endpointStates[static_cast<int>(SyncEndpoint::AssignedServerLookup)];
    Rules::applySuccess(*it, endpoint);
}

void SyncCoordinator::recordThrottle(const QUuid& organizationID, std::optional<double> retryAfterSeconds) {
    const qint64 now = m_clock.monotonicMs();
    const BucketKey key{organizationID, SyncEndpoint::AssignedServerLookup};
    auto it = m_buckets.find(key);
    // A throttle is recorded even without an earlier `acquire`, whereas success and failure ignore
    // an organization that has no bucket.
    if (it == m_buckets.end())
        it = m_buckets.insert(key, Rules::newBucket(now));
    EndpointState& endpoint = m_endpointStates[static_cast<int>(key.endpoint)];
    Rules::applyThrottle(*it, endpoint, now, retryAfterSeconds);
}

void SyncCoordinator::recordFailure(const QUuid& organizationID) {
    auto it = m_buckets.find({organizationID, SyncEndpoint::AssignedServerLookup});
    if (it != m_buckets.end())
        Rules::applyFailure(*it);
}

SyncCoordinator::DiagnosticsSnapshot SyncCoordinator::diagnosticsSnapshot(const QDateTime& now) const {
    // The caller's wall-clock instant, placed on the monotonic time line the state is kept in.
    const qint64 monotonicNow = m_clock.monotonicMs() + m_clock.now().msecsTo(now);
    DiagnosticsSnapshot snapshot;
    snapshot.generatedAt = now;
    for (SyncEndpoint endpoint : allSyncEndpoints())
        snapshot.endpoints.append(endpointDiagnostics(endpoint, monotonicNow));
    return snapshot;
}

SyncCoordinator::EndpointDiagnostics SyncCoordinator::endpointDiagnostics(SyncEndpoint endpoint,
                                                                          qint64 monotonicNow) const {
    EndpointDiagnostics d;
    d.endpointName = syncEndpointDisplayName(endpoint);
    for (auto it = m_buckets.constBegin(); it != m_buckets.constEnd(); ++it) {
        if (it.key().endpoint != endpoint)
            continue;
        ++d.activeBucketCount;
        if (it->cooldownUntil && *it->cooldownUntil > monotonicNow)
            ++d.throttledBucketCount;
    }
    // `value` yields a default state for an endpoint with no entry and, unlike `operator[]`, adds
    // nothing to the table.
    const EndpointState state = m_endpointStates.value(static_cast<int>(endpoint));
    d.globalCooldownRemainingSeconds = Rules::remainingWholeSeconds(state.cooldownUntil, monotonicNow);
    d.globalConsecutiveThrottleCount = state.consecutiveThrottleCount;
    return d;
}

std::optional<SyncCoordinator::BucketState> SyncCoordinator::bucket(const QUuid& organizationID,
                                                                    SyncEndpoint endpoint) const {
    auto it = m_buckets.constFind({organizationID, endpoint});
    if (it == m_buckets.constEnd())
        return std::nullopt;
    return *it;
}

SyncCoordinator::EndpointState SyncCoordinator::endpointState(SyncEndpoint endpoint) const {
    return m_endpointStates.value(static_cast<int>(endpoint));
}
