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

// Whether the network layer may send the request again by itself when the connection drops before the
// answer starts. A request that changes something must not go out twice unseen: it fails instead, and
// the user decides.
enum class Resend { IfConnectionDrops, Never };

// How long one request may take and how large its answer may grow. The defaults are the program's; tests
// set small ones so that limits are reached at once.
struct TransferLimits {
    int idleTimeoutMs = 60'000;              // no byte moved for this long
    int deadlineMs = 300'000;                // the whole request, however steadily its bytes trickle in
    qint64 pageBytes = qint64(64) << 20;     // a device or server page
    qint64 smallReadBytes = qint64(1) << 20; // one device's reads, the activity answer, the token answer
};

// Sends one request. Transport failures (connection, TLS, time-out, a body cut short) throw ApiFailure;
// any HTTP status comes back as an answer. TLS errors are never ignored. An answer whose body grows past
// `maxBodyBytes` is cut off while it arrives and throws ApiFailure: nothing of it is kept. The request ends
// with "The request timed out." when no byte moved for `limits.idleTimeoutMs` or when it has run
// `limits.deadlineMs` in all.
QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager* network, QNetworkRequest request, QByteArray method,
                                 QByteArray body, RedirectRule redirects, TransferLimits limits, qint64 maxBodyBytes,
                                 Resend resend = Resend::IfConnectionDrops);

// "64 MiB", "1 MiB", "64 KiB".
QString byteSizeText(qint64 bytes);
