#pragma once

#include <QString>

#include <optional>

// The outcome of one assigned-server lookup. Callers switch over `kind`.
struct AssignedServerLookupResult {
    enum class Kind {
        Success,     // serverID, serverName ("Unknown" when the answer named none)
        RateLimited, // retryAfter: the answer's Retry-After when it was a plain number (at most 3600 s)
        Unavailable, // statusCode: any status but 200, 429 and 502
        Failed,      // no usable answer (token, transport, undecodable 200, not HTTP, cancelled)
    };

    Kind kind = Kind::Failed;
    QString serverID;
    QString serverName;
    std::optional<double> retryAfter;
    int statusCode = 0;

    static AssignedServerLookupResult success(QString id, QString name) {
        return {Kind::Success, std::move(id), std::move(name), std::nullopt, 200};
    }
    static AssignedServerLookupResult rateLimited(std::optional<double> retryAfter) {
        return {Kind::RateLimited, {}, {}, retryAfter, 0};
    }
    static AssignedServerLookupResult unavailable(int status) {
        return {Kind::Unavailable, {}, {}, std::nullopt, status};
    }
    static AssignedServerLookupResult failed() { return {}; }
};
