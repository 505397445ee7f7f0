#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkRequest>
#include <QUrl>

#include <utility>

class QNetworkAccessManager;

// One HTTP answer: the status (0 when the answer was not HTTP), the body and the headers.
struct HttpAnswer {
    int statusCode = 0;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Case-insensitive; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// Throws ApiFailure unless the address is https, or plain http to a loopback host (tests only).
void ensureAllowedUrl(const QUrl& url);
// Same scheme, host and port (default ports filled in).
bool sameOrigin(const QUrl& a, const QUrl& b);

enum class RedirectRule { None, SameOrigin };

// Sends one request. Transport failures (connection, TLS, time-out, a body cut short) throw ApiFailure;
// any HTTP status comes back as an answer. TLS errors are never ignored. An answer whose body grows past
// `maxBodyBytes` is cut off while it arrives and throws ApiFailure: nothing of it is kept.
QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager* network, QNetworkRequest request, QByteArray method,
                                 QByteArray body, RedirectRule redirects, int transferTimeoutMs, qint64 maxBodyBytes);

// "64 MiB", "1 MiB", "64 KiB".
QString byteSizeText(qint64 bytes);
