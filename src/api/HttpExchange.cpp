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

QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager* network, QNetworkRequest request, QByteArray method,
                                 QByteArray body, RedirectRule redirects, int transferTimeoutMs) {
    ensureAllowedUrl(request.url());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         redirects == RedirectRule::SameOrigin ? QNetworkRequest::SameOriginRedirectPolicy
                                                               : QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->sendCustomRequest(request, method, body), [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply.get();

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
    answer.body = reply->readAll();
    for (const auto& pair : reply->rawHeaderPairs())
        answer.headers.append({pair.first, pair.second});
    co_return answer;
}
