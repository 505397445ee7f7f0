/*
 * Builds the user-readable texts of the client's failures. An MSPError composes its description
 * from its kind and its message or status, and apiErrorText turns a caught exception of whatever
 * type into one text.
 */
#include "api/MSPError.h"

MSPError::MSPError(Kind kind, QString message, int statusCode)
    : m_kind(kind), m_message(std::move(message)), m_statusCode(statusCode) {
    // Built once and kept, because what() may not throw and hands out a pointer into this array.
    m_what = errorDescription().toUtf8();
}

QString MSPError::statusText(int statusCode) {
    switch (statusCode) {
    case 401:
        return QStringLiteral("Unauthorized \u2014 check credentials");
    case 403:
        return QStringLiteral("Forbidden \u2014 insufficient permissions");
    case 404:
        return QStringLiteral("Not Found \u2014 endpoint unavailable");
    case 409:
        return QStringLiteral("Conflict \u2014 resource state mismatch");
    case 429:
        return QStringLiteral("Rate Limit Reached");
    case 502:
        return QStringLiteral("Bad Gateway \u2014 Apple service issue");
    default:
        return QStringLiteral("HTTP %1").arg(statusCode);
    }
}

QString MSPError::errorDescription() const {
    if (m_kind == Kind::AuthFailed)
        return QStringLiteral("Authentication Error: ") + m_message;
    return QStringLiteral("API Error: ") + statusText(m_statusCode);
}

QString apiErrorText(const std::exception_ptr& error) {
    // std::rethrow_exception must not be given a null pointer.
    if (!error)
        return {};
    // Rethrowing lets the handlers pick the text by type. ApiFailure has to stand before
    // std::exception, which it derives from, or its handler would never be reached.
    try {
        std::rethrow_exception(error);
    } catch (const MSPError& e) {
        return e.errorDescription();
    } catch (const ApiFailure& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
