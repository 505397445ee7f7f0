/*
 * Repeats a device's assigned-server lookup for as long as the service answers that it is
 * throttled. Each throttled answer is turned into one clamped wait, which feeds both the status
 * text and the sleep; any other answer ends the loop at once. The back-off is local to the call,
 * so lookups do not influence each other's waits.
 */
#include "operations/AssignedServerRetry.h"

#include "api/MSPService.h"
#include "common/Clock.h"

#include <cmath>

namespace {
constexpr double kInitialBackoffSeconds = 2;
constexpr double kMinWaitSeconds = 1;
constexpr double kMaxWaitSeconds = 32;
} // namespace

double retryWaitSeconds(std::optional<double> retryAfter, double backoffSeconds) {
    const double wait = retryAfter ? *retryAfter : backoffSeconds;
    // NaN needs its own test because it compares false with everything and would otherwise pass
    // through both limits.
    if (std::isnan(wait) || wait >= kMaxWaitSeconds)
        return kMaxWaitSeconds;
    return wait < kMinWaitSeconds ? kMinWaitSeconds : wait;
}

QString rateLimitedWaitText(double waitSeconds) {
    // The cast drops the fraction: a wait of 1.9 shows as 1s, though the sleep lasts 1900 ms.
    return QStringLiteral("Rate limited. Waiting %1s...").arg(qint64(waitSeconds));
}

QCoro::Task<LiveDMSLookupResult> lookupAssignedServerWithRetry(MSPService* service, QString deviceAPIID,
                                                               int maxAttempts, Sleeper* sleeper,
                                                               std::function<void(QString)> showStatus) {
    using Kind = AssignedServerLookupResult::Kind;
    double backoff = kInitialBackoffSeconds;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        const AssignedServerLookupResult answer = co_await service->lookupAssignedServer(deviceAPIID, true);
        switch (answer.kind) {
        case Kind::Success:
            // Reaching attempt n means n earlier answers were throttled, so the index doubles as
            // the hit count.
            co_return LiveDMSLookupResult{{LiveDMSLookupOutcome::Kind::Resolved, answer.serverID, answer.serverName},
                                          attempt};
        case Kind::Unavailable:
            co_return LiveDMSLookupResult{{LiveDMSLookupOutcome::Kind::Unavailable, {}, {}}, attempt};
        case Kind::Failed:
            co_return LiveDMSLookupResult{{LiveDMSLookupOutcome::Kind::Failed, {}, {}}, attempt};
        case Kind::RateLimited:
            break;
        }
        const double wait = retryWaitSeconds(answer.retryAfter, backoff);
        if (showStatus)
            showStatus(rateLimitedWaitText(wait));
        co_await sleeper->sleep(std::chrono::milliseconds(qint64(std::llround(wait * 1000))));
        // Checked after the sleep, so even the last throttled answer is waited out before giving
        // up.
        if (attempt + 1 == maxAttempts)
            co_return LiveDMSLookupResult{{LiveDMSLookupOutcome::Kind::RateLimited, {}, {}}, maxAttempts};
        // Doubles after every throttled answer, also when the server's own wait was used.
        backoff = std::min(backoff * 2, kMaxWaitSeconds);
    }
    // Reached only when maxAttempts is zero or less.
    co_return LiveDMSLookupResult{{LiveDMSLookupOutcome::Kind::RateLimited, {}, {}}, 0};
}
