#include "api/AuthManager.h"

#include "api/ApiRecords.h"
#include "api/HttpExchange.h"
#include "api/MSPError.h"
#include "common/Clock.h"

#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {
constexpr qint64 kReuseMarginMs = 30'000;
constexpr qint64 kAssertionLifetimeSeconds = 15'552'000; // 180 days

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// Overwrites a working copy of key material before its memory goes back to the allocator, on every way
// out of the scope. The bytes are written through the shared data itself: every sharer is one of this
// code's own working copies, and a write through data() would detach and wipe a fresh copy instead.
class WipedOnExit {
public:
    explicit WipedOnExit(const QByteArray& bytes) : m_bytes(bytes) {}
    ~WipedOnExit() {
        if (!m_bytes.isEmpty())
            OPENSSL_cleanse(const_cast<char*>(m_bytes.constData()), size_t(m_bytes.size()));
    }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
    const QByteArray& m_bytes;
};

QByteArray formEncode(const QList<std::pair<QByteArray, QByteArray>>& fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty())
            out += '&';
        out +=
            QUrl::toPercentEncoding(QString::fromUtf8(name)) + '=' + QUrl::toPercentEncoding(QString::fromUtf8(value));
    }
    return out;
}
} // namespace

namespace jwt {

QByteArray base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray jsonString(const QString& value) {
    QByteArray out = "\"";
    for (const char32_t c : value.toUcs4()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20)
                out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0')).toLatin1();
            else
                out += QString::fromUcs4(&c, 1).toUtf8();
        }
    }
    out += '"';
    return out;
}

QByteArray privateKeyDer(const QString& pem) {
    // The key's text is stripped inside one buffer of the PEM's length, written once and compacted in place,
    // so no other copy of the bare base64 body is ever made; the buffer is wiped on every way out. A
    // character beyond ASCII cannot be base64 and stands as '?', which fails below as it would have.
    QByteArray work(pem.size(), Qt::Uninitialized);
    const WipedOnExit wipeWork(work);
    char* const text = work.data();
    qsizetype length = 0;
    for (const QChar c : pem)
        text[length++] = c.unicode() < 0x80 ? char(c.unicode()) : '?';

    // Every occurrence of each boundary line, in this order, each pass scanning what the last one left.
    static constexpr std::string_view kBoundaries[] = {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----",
                                                       "-----BEGIN EC PRIVATE KEY-----",
                                                       "-----END EC PRIVATE KEY-----"};
    for (const std::string_view line : kBoundaries) {
        const std::string_view all(text, size_t(length));
        size_t from = 0, kept = 0;
        for (size_t hit = all.find(line); hit != std::string_view::npos; hit = all.find(line, from)) {
            std::memmove(text + kept, text + from, hit - from);
            kept += hit - from;
            from = hit + line.size();
        }
        std::memmove(text + kept, text + from, size_t(length) - from);
        length = qsizetype(kept + (size_t(length) - from));
    }
    qsizetype kept = 0;
    for (qsizetype i = 0; i < length; ++i)
        if (text[i] != '\n' && text[i] != '\r' && text[i] != '\t' && text[i] != ' ')
            text[kept++] = text[i];
    length = kept;

    // Standard, padded base64 and nothing else.
    const auto invalid = [] { return MSPError::authFailed(QStringLiteral("Invalid Key Format")); };
    if (length % 4 != 0)
        throw invalid();
    const std::string_view body(text, size_t(length));
    const size_t padStart = body.find('=');
    if (padStart != std::string_view::npos &&
        (qsizetype(padStart) < length - 2 || body.find_first_not_of('=', padStart) != std::string_view::npos))
        throw invalid();
    for (const char c : body) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok)
            throw invalid();
    }
    return QByteArray::fromBase64(QByteArray::fromRawData(text, length));
}

QByteArray signES256(const QByteArray& der, const QByteArray& signingInput) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<EVP_PKEY, PkeyFree> key(der.isEmpty() ? nullptr : d2i_AutoPrivateKey(nullptr, &p, der.size()));
    if (!key)
        throw ApiFailure(QStringLiteral("The private key could not be read: it is not a PKCS#8 or SEC 1 private key."));
    char group[64] = {};
    size_t groupLength = 0;
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        !EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &groupLength) ||
        QByteArray(group, int(groupLength)) != "prime256v1")
        throw ApiFailure(QStringLiteral("The private key is not an EC P-256 key."));

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t derSigLength = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &derSigLength,
                       reinterpret_cast<const unsigned char*>(signingInput.constData()), signingInput.size()) != 1)
        throw ApiFailure(QStringLiteral("Signing the client assertion failed."));
    QByteArray derSig(int(derSigLength), Qt::Uninitialized);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(derSig.data()), &derSigLength,
                       reinterpret_cast<const unsigned char*>(signingInput.constData()), signingInput.size()) != 1)
        throw ApiFailure(QStringLiteral("Signing the client assertion failed."));

    const auto* sp = reinterpret_cast<const unsigned char*>(derSig.constData());
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &sp, long(derSigLength)));
    if (!sig)
        throw ApiFailure(QStringLiteral("Signing the client assertion failed."));
    QByteArray raw(64, '\0');
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32)
        throw ApiFailure(QStringLiteral("Signing the client assertion failed."));
    return raw;
}

QByteArray makeClientAssertion(const OrganizationCredentials& credentials, const QString& audience, qint64 iat,
                               const QString& jti) {
    // Written by hand: the member order is fixed and a JSON object type would sort it.
    const QByteArray header = "{\"alg\":\"ES256\",\"kid\":" + jsonString(credentials.keyId) + ",\"typ\":\"JWT\"}";
    const QByteArray claims = "{\"sub\":" + jsonString(credentials.clientId) + ",\"aud\":" + jsonString(audience) +
                              ",\"iat\":" + QByteArray::number(iat) +
                              ",\"exp\":" + QByteArray::number(iat + kAssertionLifetimeSeconds) +
                              ",\"jti\":" + jsonString(jti) + ",\"iss\":" + jsonString(credentials.teamId) + "}";
    const QByteArray signingInput = base64Url(header) + '.' + base64Url(claims);
    QByteArray der = privateKeyDer(credentials.privateKeyPEM);
    const WipedOnExit wipeDer(der);
    const QByteArray signature = signES256(der, signingInput);
    return signingInput + '.' + base64Url(signature);
}

} // namespace jwt

void PendingTokenRequest::finish(std::shared_ptr<const Outcome> outcome) {
    m_outcome = std::move(outcome);
    Q_EMIT finished();
}

AuthManager::AuthManager(OrganizationCredentials credentials, QUrl tokenEndpoint, QNetworkAccessManager* network,
                         const Clock& clock, QObject* parent)
    : QObject(parent), m_credentials(std::move(credentials)), m_tokenEndpoint(std::move(tokenEndpoint)),
      m_network(network), m_clock(clock) {}

AuthManager::~AuthManager() {
    if (m_pending && !m_pending->outcome()) {
        auto outcome = std::make_shared<PendingTokenRequest::Outcome>();
        outcome->error = std::make_exception_ptr(
            ApiFailure(QStringLiteral("The connection was closed before the access token arrived.")));
        m_pending->finish(std::move(outcome));
    }
}

QCoro::Task<QString> AuthManager::validAccessToken(bool forceRefresh) {
    if (!forceRefresh && m_currentToken && m_clock.boottimeMs() + kReuseMarginMs < m_currentToken->expiresAtMs) {
        // A copy: QCoro's return_value moves from whatever it is given, members included.
        QString token = m_currentToken->accessToken;
        co_return token;
    }

    std::shared_ptr<PendingTokenRequest> pending = m_pending;
    if (!pending) {
        pending = std::make_shared<PendingTokenRequest>();
        m_pending = pending;
        ++m_requestCount;
        runRequest(pending); // may finish at once, for a key that cannot be read
    }
    // The wake-up is queued on `pending`, which this frame keeps alive.
    if (!pending->outcome())
        co_await qCoro(pending.get(), &PendingTokenRequest::finished);
    const std::shared_ptr<const PendingTokenRequest::Outcome> outcome = pending->outcome();
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    QString token = outcome->token;
    co_return token;
}

QCoro::Task<> AuthManager::runRequest(std::shared_ptr<PendingTokenRequest> pending) {
    QPointer<AuthManager> self(this);
    auto outcome = std::make_shared<PendingTokenRequest::Outcome>();
    std::optional<TokenResponse> answer;
    try {
        answer = co_await requestAccessToken();
    } catch (...) {
        outcome->error = std::current_exception();
    }
    // A manager destroyed meanwhile has already answered the waiters.
    if (!self)
        co_return;
    if (answer) {
        // Bounded so an absurd lifetime cannot overflow the expiry instant.
        const qint64 lifetimeSeconds = std::clamp<qint64>(answer->expiresIn, 0, qint64(10) * 365 * 86400);
        m_currentToken = TokenEnvelope{answer->accessToken, m_clock.boottimeMs() + lifetimeSeconds * 1000};
        outcome->token = answer->accessToken;
    }
    if (m_pending == pending)
        m_pending.reset();
    pending->finish(std::move(outcome));
}

QCoro::Task<TokenResponse> AuthManager::requestAccessToken() {
    const qint64 iat = m_clock.now().toSecsSinceEpoch();
    const QString audience = m_tokenEndpoint.toString(QUrl::FullyEncoded);
    const QString jti = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QByteArray assertion = jwt::makeClientAssertion(m_credentials, audience, iat, jti);

    const QByteArray scope = m_credentials.type == OrgType::School ? "school.api" : "business.api";
    const QByteArray body =
        formEncode({{"grant_type", "client_credentials"},
                    {"client_id", m_credentials.clientId.toUtf8()},
                    {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                    {"client_assertion", assertion},
                    {"scope", scope}});

    QNetworkRequest request(m_tokenEndpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // Sending it again after a drop changes nothing at the peer, so the network layer may.
    const HttpAnswer answer = co_await sendHttp(m_network, request, QByteArrayLiteral("POST"), body, RedirectRule::None,
                                                m_limits, m_limits.smallReadBytes);
    // The body of a refused request may echo what we sent; it is neither read nor logged.
    if (answer.statusCode != 200)
        throw MSPError::authFailed(QStringLiteral("HTTP %1").arg(answer.statusCode));
    co_return decodeTokenResponse(answer.body);
}
