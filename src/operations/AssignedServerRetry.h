#pragma once

#include "api/AssignedServerLookupResult.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class MSPService;
class Sleeper;

// The outcome of one device's lookup with retries.
struct LiveDMSLookupOutcome {
    enum class Kind {
        Resolved,    // serverID, serverName as the lookup gave them
        Unavailable, // an HTTP status that is neither success nor throttling
        Failed,      // no usable answer
        RateLimited, // every attempt was throttled
    };
    Kind kind = Kind::Failed;
    QString serverID;
    QString serverName;
};

struct LiveDMSLookupResult {
    LiveDMSLookupOutcome outcome;
    int rateLimitHits = 0; // throttled answers the device's attempts received
};

// The wait after a throttled answer: the server's Retry-After when it gave one, else the back-off, held
// to 1..32 seconds (a value that is not a number waits the most).
double retryWaitSeconds(std::optional<double> retryAfter, double backoffSeconds);
// "Rate limited. Waiting Ns..." with the whole seconds of the wait.
QString rateLimitedWaitText(double waitSeconds);

// Looks up one device's assigned server, paced by the coordinator, repeating a throttled lookup up to
// `maxAttempts` times with a wait after every throttled answer (back-off from 2 s, doubling to at most
// 32 s). `showStatus` receives each wait's text. `service` and `sleeper` must outlive the call.
QCoro::Task<LiveDMSLookupResult> lookupAssignedServerWithRetry(MSPService* service, QString deviceAPIID,
                                                               int maxAttempts, Sleeper* sleeper,
                                                               std::function<void(QString)> showStatus);
