#include "api/HttpExchange.h"

#include "api/MSPError.h"

#include <QCoro/QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

QByteArray HttpAnswer::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool HttpAnswer::hasHeader(const QByteArray& name) const {
    for (const auto& entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

namespace {
bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

int defaultPort(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }
} // namespace

void ensureAllowedUrl(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw ApiFailure(QStringLiteral("The request address is not valid."));
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return;
    if (scheme == QLatin1String("http") && isLoopbackHost(url.host()))
        return;
    throw ApiFailure(QStringLiteral("Refusing to connect to %1: only HTTPS is allowed.").arg(url.host()));
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && !a.host().isEmpty() && defaultPort(a) == defaultPort(b);
}

QString byteSizeText(qint64 bytes) {
    if (bytes >= (qint64(1) << 20) && bytes % (qint64(1) << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager* network, QNetworkRequest request, QByteArray method,
                                 QByteArray body, RedirectRule redirects, int transferTimeoutMs, qint64 maxBodyBytes) {
    ensureAllowedUrl(request.url());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         redirects == RedirectRule::SameOrigin ? QNetworkRequest::SameOriginRedirectPolicy
                                                               : QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->sendCustomRequest(request, method, body), [](QNetworkReply* r) { r->deleteLater(); });
    // The body is taken as it arrives so its size is known at every step; one that grows past the limit is
    // aborted there instead of being held whole. Shared with the handlers, which may outlive this frame.
    struct Received {
        QByteArray body;
        bool tooLarge = false;
    };
    const auto received = std::make_shared<Received>();
    QNetworkReply* const r = reply.get();
    const auto take = [r, received, maxBodyBytes] {
        if (received->tooLarge)
            return;
        const QVariant announced = r->header(QNetworkRequest::ContentLengthHeader);
        if (r->bytesAvailable() > maxBodyBytes - received->body.size() ||
            (announced.isValid() && announced.toLongLong() > maxBodyBytes)) {
            received->tooLarge = true;
            received->body.clear();
            r->abort();
            return;
        }
        received->body += r->readAll();
    };
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, take);
    QObject::connect(r, &QNetworkReply::readyRead, r, take);
    co_await r;
    if (received->tooLarge)
        throw ApiFailure(QStringLiteral("The server's answer is larger than %1; it was not read.")
                             .arg(byteSizeText(maxBodyBytes)));

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Errors below 200 are the connection's own (refused, closed early, time-out, TLS, proxy): whatever
    // arrived cannot be trusted to be complete. Above that Qt only names an HTTP status it received
    // (400 shows up as a protocol error), unless no status arrived at all.
    const bool transportFailure = error != QNetworkReply::NoError && (error < 200 || !status.isValid());
    if (transportFailure) {
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
            throw ApiFailure(QStringLiteral("The request timed out."));
        throw ApiFailure(QStringLiteral("Network error: %1").arg(reply->errorString()));
    }

    HttpAnswer answer;
    answer.statusCode = status.isValid() ? status.toInt() : 0;
    take();
    if (received->tooLarge)
        throw ApiFailure(QStringLiteral("The server's answer is larger than %1; it was not read.")
                             .arg(byteSizeText(maxBodyBytes)));
    answer.body = std::move(received->body);
    for (const auto& pair : reply->rawHeaderPairs())
        answer.headers.append({pair.first, pair.second});
    co_return answer;
}
