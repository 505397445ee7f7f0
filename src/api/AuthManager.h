#pragma once

#include "api/HttpExchange.h"
#include "common/ApiEndpoints.h"
#include "store/OrganizationCredentials.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class QNetworkAccessManager;
struct TokenResponse;

// One token request in flight and its outcome, shared by every caller waiting for it. Held by the
// waiters themselves, so it outlives the manager: a manager that goes away answers it with an error
// rather than leaving its waiters suspended for ever.
class PendingTokenRequest : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        QString token;
        std::exception_ptr error;
    };
    std::shared_ptr<const Outcome> outcome() const { return m_outcome; }
    // Stores the outcome and wakes the waiters on the next turn of the event loop.
    void finish(std::shared_ptr<const Outcome> outcome);

Q_SIGNALS:
    void finished();

private:
    std::shared_ptr<const Outcome> m_outcome;
};

// Obtains and caches the access token of one REST client. The token is reused while more than 30 s of
// its life remain; concurrent callers without a usable token share one request to the token endpoint.
// Lives on the main thread, owned by its MSPService, and must outlive the coroutines awaiting it.
class AuthManager : public QObject {
    Q_OBJECT
public:
    AuthManager(OrganizationCredentials credentials, QUrl tokenEndpoint, QNetworkAccessManager* network,
                const Clock& clock, QObject* parent = nullptr);
    ~AuthManager() override;

    // A token with more than 30 s of life left. Throws MSPError::authFailed for a refused request and
    // ApiFailure for key, transport and decoding failures. `forceRefresh` skips only the reuse check.
    // Callers still waiting when the manager is destroyed get ApiFailure. After its first suspension the
    // coroutine touches nothing of the manager, so it may end after the manager is gone.
    QCoro::Task<QString> validAccessToken(bool forceRefresh = false);

    // Where the token is requested.
    const QUrl& tokenEndpoint() const { return m_tokenEndpoint; }

    // Network time-out of the token POST (60 s unless a test shortens it).
    void setTransferTimeout(int ms) { m_limits.idleTimeoutMs = ms; }
    // Its time-outs and the size of the answer it reads (the small-read cap).
    void setTransferLimits(const TransferLimits& limits) { m_limits = limits; }

    // How many token POSTs this manager has started.
    int requestCount() const { return m_requestCount; }

private:
    // Runs one token request to its end and answers `pending`; started without being awaited.
    QCoro::Task<> runRequest(std::shared_ptr<PendingTokenRequest> pending);
    // Signs the assertion and posts it; touches no member after sending.
    QCoro::Task<TokenResponse> requestAccessToken();

    struct TokenEnvelope {
        QString accessToken;
        qint64 expiresAtMs = 0; // on Clock::boottimeMs, which counts a suspend
    };

    OrganizationCredentials m_credentials;
    QUrl m_tokenEndpoint;
    QNetworkAccessManager* m_network;
    const Clock& m_clock;
    std::optional<TokenEnvelope> m_currentToken;
    std::shared_ptr<PendingTokenRequest> m_pending;
    int m_requestCount = 0;
    TransferLimits m_limits;
};

// Pieces of the client assertion, exposed for tests.
namespace jwt {
// RFC 4648 section 5, without padding.
QByteArray base64Url(const QByteArray& bytes);
// Compact JSON text with "/" written as "\/", the way the assertion's header and claims are encoded.
QByteArray jsonString(const QString& value);
// The DER bytes of a PEM private key after stripping its PKCS#8 / SEC1 armour and white space.
// Throws MSPError::authFailed("Invalid Key Format") when what is left is not padded base64. The stripped
// text is wiped before this returns; the caller wipes the DER once it is done with it.
QByteArray privateKeyDer(const QString& pem);
// Signs `signingInput` with ES256 and returns r||s (64 bytes). Throws ApiFailure for a key that is not
// an EC P-256 private key in PKCS#8 or SEC1 DER.
QByteArray signES256(const QByteArray& der, const QByteArray& signingInput);
// The full assertion: base64url(header).base64url(claims).base64url(signature).
QByteArray makeClientAssertion(const OrganizationCredentials& credentials, const QString& audience, qint64 iat,
                               const QString& jti);
} // namespace jwt
