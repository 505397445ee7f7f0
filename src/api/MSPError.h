#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <stdexcept>

// Failures of the API client, all thrown as exceptions out of the throwing coroutines
// (`MSPService::fetchAllDevices`, `fetchMDMServers`, `authorizedGET`, `AuthManager::validAccessToken`):
//
//  - `MSPError`: the client's own error with fixed user-facing texts: the token endpoint refused us
//    (`authFailed`) or the API answered with an HTTP status we treat as failure (`apiError`).
//  - `ApiFailure`: everything else that ends a request: transport (no connection, time-out, TLS),
//    an answer that cannot be decoded, an unusable private key, an unsafe address. Its `text()` is
//    user-readable and never holds a key, an assertion or a token.
//
// Callers that only want the text to show use `apiErrorText(std::current_exception())` inside `catch (...)`.
class MSPError : public std::exception {
public:
    enum class Kind { AuthFailed, ApiError };

    static MSPError authFailed(const QString& message) { return MSPError(Kind::AuthFailed, message, 0); }
    static MSPError apiError(int statusCode) { return MSPError(Kind::ApiError, QString(), statusCode); }

    Kind kind() const { return m_kind; }
    // The text of `authFailed`; empty for `apiError`.
    QString message() const { return m_message; }
    // The status of `apiError`; 0 for `authFailed`.
    int statusCode() const { return m_statusCode; }

    // "Authentication Error: <message>" or "API Error: <status text>".
    QString errorDescription() const;
    // The text after "API Error: " for a status ("Rate Limit Reached", "HTTP 503", ...).
    static QString statusText(int statusCode);

    const char* what() const noexcept override { return m_what.constData(); }

private:
    MSPError(Kind kind, QString message, int statusCode);
    Kind m_kind;
    QString m_message;
    int m_statusCode;
    QByteArray m_what;
};

// Any failure other than `MSPError`: transport, decoding, key, unsafe address.
class ApiFailure : public std::runtime_error {
public:
    explicit ApiFailure(const QString& text) : std::runtime_error(text.toStdString()), m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

// Thrown when the caller's cancellation check says stop during a back-off pause.
class ApiCancelled : public ApiFailure {
public:
    ApiCancelled() : ApiFailure(QStringLiteral("The operation was cancelled.")) {}
};

// The user-readable text of any exception the client throws (MSPError's description, ApiFailure's
// text, or what() of anything else). Safe to show and to log.
QString apiErrorText(const std::exception_ptr& error);
