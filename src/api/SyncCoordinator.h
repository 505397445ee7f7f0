#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class Clock;
class Sleeper;

// Endpoints paced by the coordinator.
enum class SyncEndpoint { AssignedServerLookup };
QString syncEndpointDisplayName(SyncEndpoint endpoint); // "Assigned Server Lookup"
QList<SyncEndpoint> allSyncEndpoints();

// Process-wide pacing of per-device assigned-server lookups: one token bucket per organization and
// endpoint, a bucket cooldown after throttling and an endpoint-wide cooldown that holds back every
// organization. Lives on the main thread; instants are milliseconds on the injected clock's monotonic
// time, so a change of the wall clock never stretches or skips a cooldown.
//
// The decisions are the pure functions in `SyncCoordinator::Rules`; the member functions only look up
// state, apply a rule and, in `acquire`, sleep for the wait the rule asked for.
class SyncCoordinator {
public:
    struct EndpointDiagnostics {
        QString endpointName;
        int activeBucketCount = 0;
        int throttledBucketCount = 0;
        int globalCooldownRemainingSeconds = 0;
        int globalConsecutiveThrottleCount = 0;
        bool operator==(const EndpointDiagnostics&) const = default;
    };
    struct DiagnosticsSnapshot {
        QDateTime generatedAt;
        QList<EndpointDiagnostics> endpoints;
        bool operator==(const DiagnosticsSnapshot&) const = default;
    };

    struct BucketState {
        double tokens = 2.0;
        qint64 lastRefill = 0;
        std::optional<qint64> lastRequest;
        std::optional<qint64> cooldownUntil;
        int consecutiveThrottleCount = 0;
        bool operator==(const BucketState&) const = default;
    };
    struct EndpointState {
        std::optional<qint64> cooldownUntil;
        int consecutiveThrottleCount = 0;
        bool operator==(const EndpointState&) const = default;
    };

    // One pass of `acquire`: either a permit, or a wait after which the caller passes again.
    struct AcquireStep {
        bool granted = false;
        qint64 waitMs = 0;
        bool storeBucket = false; // the (possibly refilled) bucket is to be kept
    };

    struct Rules {
        static constexpr double kCapacity = 2.0;
        static constexpr qint64 kPacedSpacingMs = 200;
        static constexpr qint64 kEmptyWaitMs = 1000;
        static constexpr qint64 kMinCooldownMs = 1000;
        static constexpr double kMaxRetryAfterSeconds = 3600.0;
        static constexpr int kFailureCountCeiling = 3;

        static BucketState newBucket(qint64 now) { return BucketState{kCapacity, now, {}, {}, 0}; }
        // min(2^(n+1), 300) seconds, in ms.
        static qint64 bucketBackoffMs(int n);
        // min(2^(m+1), 600) seconds, in ms.
        static qint64 endpointBackoffMs(int m);
        // A server hint, clamped to [0, 3600] s; no value for NaN or a negative number.
        static std::optional<double> clampRetryAfter(std::optional<double> seconds);
        // One pass of acquire; may refill or take a token from `bucket`.
        static AcquireStep acquirePass(BucketState& bucket, const EndpointState& endpoint, qint64 now, bool paced);
        static void applyThrottle(BucketState& bucket, EndpointState& endpoint, qint64 now,
                                  std::optional<double> retryAfterSeconds);
        static void applySuccess(BucketState& bucket, EndpointState& endpoint);
        static void applyFailure(BucketState& bucket);
        static int remainingWholeSeconds(std::optional<qint64> until, qint64 now);
    };

    SyncCoordinator(const Clock& clock, Sleeper& sleeper);
    SyncCoordinator(const SyncCoordinator&) = delete;
    SyncCoordinator& operator=(const SyncCoordinator&) = delete;

    // The one coordinator of the process (system clock, real sleeper), created on first use.
    static SyncCoordinator& shared();

    // Waits until the organization may send one lookup. Returns true with a permit; false only when
    // `isCancelled` (checked after every wait) says the caller gave up.
    QCoro::Task<bool> acquire(QUuid organizationID, bool paced, std::function<bool()> isCancelled = {});
    void recordSuccess(const QUuid& organizationID);
    void recordThrottle(const QUuid& organizationID, std::optional<double> retryAfterSeconds);
    void recordFailure(const QUuid& organizationID);

    // State at the wall-clock instant `now` (mapped onto the monotonic clock).
    DiagnosticsSnapshot diagnosticsSnapshot(const QDateTime& now) const;
    EndpointDiagnostics endpointDiagnostics(SyncEndpoint endpoint, qint64 monotonicNow) const;

    // For tests and diagnostics.
    std::optional<BucketState> bucket(const QUuid& organizationID,
                                      SyncEndpoint endpoint = SyncEndpoint::AssignedServerLookup) const;
    EndpointState endpointState(SyncEndpoint endpoint = SyncEndpoint::AssignedServerLookup) const;

private:
    struct BucketKey {
        QUuid organizationID;
        SyncEndpoint endpoint;
        bool operator==(const BucketKey&) const = default;
    };
    friend size_t qHash(const BucketKey& key, size_t seed) {
        return qHashMulti(seed, key.organizationID, static_cast<int>(key.endpoint));
    }

    const Clock& m_clock;
    Sleeper& m_sleeper;
    QHash<BucketKey, BucketState> m_buckets;
    QHash<int, EndpointState> m_endpointStates;
};
