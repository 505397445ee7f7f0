#include "api/HttpExchange.h"

#include "api/MSPError.h"
#include "common/Log.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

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
// A request body that can be read once and never rewound (see sendHttp).
class SingleUseBody : public QIODevice {
public:
    explicit SingleUseBody(QByteArray bytes) : m_bytes(std::move(bytes)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_bytes.size(); }
    bool reset() override { return false; }
    bool seek(qint64 position) override { return position == pos() && QIODevice::seek(position); }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min(maxSize, qint64(m_bytes.size()) - pos());
        if (n <= 0)
            return n < 0 ? -1 : 0;
        std::memcpy(data, m_bytes.constData() + pos(), size_t(n));
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
};

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

int defaultPort(const QUrl& url) {
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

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
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && !a.host().isEmpty() &&
           defaultPort(a) == defaultPort(b);
}

QString byteSizeText(qint64 bytes) {
    if (bytes >= (qint64(1) << 20) && bytes % (qint64(1) << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

std::shared_ptr<CappedBody> CappedBody::attach(QNetworkReply* reply, qint64 maxBodyBytes) {
    const std::shared_ptr<CappedBody> body(new CappedBody(maxBodyBytes));
    // Qt hands the read buffer's size on to its network thread, which keeps it only once it holds the request:
    // a size set before the request got there is lost. It must be there before that thread reads the answer, not
    // merely soon after: over plain HTTP (to this machine only) the thread reads from the socket for as long as bytes
    // are waiting, and without a limit a peer that keeps pace holds it in that one read, past any size and deaf to a
    // limit that comes later (over TLS it comes back for it every 64 KiB). A request without a body goes there at
    // once, within sendCustomRequest (see exchange): the size set now follows that start in the thread's queue, so
    // it is there before this thread is back in its event loop. One with a body goes there on the next turn of the
    // event loop: the size queued here follows that start, and reaches the network thread before the body does
    // (the network thread asks this one for the body, by calls queued behind it), so before any answer. It is set
    // once more when the answer's headers are in, for an answer that was read sooner than that.
    const qint64 readAhead = std::min(kReadAheadBytes, maxBodyBytes + 1);
    const auto limitReadAhead = [reply, readAhead] { reply->setReadBufferSize(readAhead); };
    const auto limitReadAheadLater = [reply, limitReadAhead] {
        QMetaObject::invokeMethod(reply, limitReadAhead, Qt::QueuedConnection);
    };
    limitReadAhead();
    limitReadAheadLater();
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, limitReadAhead);
    // A redirect that Qt follows by itself hands the request to the network thread anew, by a start it has
    // queued before it tells of the redirect: the size follows that start the same way.
    QObject::connect(reply, &QNetworkReply::redirected, reply, limitReadAheadLater);
    const auto take = [reply, body] { body->take(reply); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, take);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    return body;
}

// Inflates a gzip or deflate body piece by piece as it arrives, and knows whether the stream has reached
// its end. Members of a gzip stream that follow one another are read one after the other, as Qt does.
class CappedBody::Inflater {
public:
    // `deflate`: the body is named "deflate", which servers send in the zlib format or raw; "gzip" is also
    // read when it holds the zlib format, as Qt reads it.
    explicit Inflater(bool deflate) : m_deflate(deflate) {}
    ~Inflater() {
        if (m_started)
            inflateEnd(&m_stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates `input` onto `out`, stopping as soon as `out` holds more than `limit` bytes. False when the
    // stream is broken (problem() says how).
    bool inflate(QByteArray input, QByteArray& out, qint64 limit) {
        if (!m_started) {
            m_head += input;
            // The zlib format begins with two bytes that are a multiple of 31 and name deflate; raw data may
            // begin with anything.
            int windowBits = MAX_WBITS + 32;
            if (m_deflate) {
                if (m_head.size() < 2)
                    return true;
                const unsigned first = uchar(m_head[0]);
                const unsigned second = uchar(m_head[1]);
                const bool zlibFormat = (first & 0x0f) == Z_DEFLATED && ((first << 8) | second) % 31 == 0;
                windowBits = zlibFormat ? MAX_WBITS : -MAX_WBITS;
            }
            if (inflateInit2(&m_stream, windowBits) != Z_OK)
                return fail(QStringLiteral("zlib could not start"));
            m_started = true;
            input = std::exchange(m_head, {});
        }
        // zlib only reads through next_in; constData() spares a copy of a shared chunk.
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
        m_stream.avail_in = uInt(input.size());
        bool outputPending = false;
        while (m_stream.avail_in > 0 || outputPending) {
            if (m_ended) {
                // More after the end of a stream: the next member.
                if (inflateReset(&m_stream) != Z_OK)
                    return fail(QStringLiteral("zlib could not start"));
                m_ended = false;
            }
            const qsizetype before = out.size();
            const qsizetype step = qsizetype(std::min<qint64>(qint64(64) << 10, limit + 1 - before));
            if (step <= 0)
                return true;
            out.resize(before + step);
            m_stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            m_stream.avail_out = uInt(step);
            const int result = ::inflate(&m_stream, Z_NO_FLUSH);
            out.resize(before + step - qsizetype(m_stream.avail_out));
            if (result == Z_STREAM_END)
                m_ended = true;
            else if (result == Z_BUF_ERROR)
                return true; // nothing more to do with what has arrived
            else if (result != Z_OK)
                return fail(m_stream.msg ? QString::fromLatin1(m_stream.msg)
                                         : QStringLiteral("zlib error %1").arg(result));
            outputPending = m_stream.avail_out == 0 && !m_ended;
        }
        return true;
    }
    // Whether what arrived is whole: a stream at its end, or no body at all.
    bool ended() const { return m_ended || (!m_started && m_head.isEmpty()); }
    QString problem() const { return m_problem; }

private:
    bool fail(QString problem) {
        m_problem = std::move(problem);
        return false;
    }

    const bool m_deflate;
    bool m_started = false;
    bool m_ended = false;
    QByteArray m_head; // the first bytes, until they tell which form a deflate body is in
    z_stream m_stream{};
    QString m_problem;
};

CappedBody::CappedBody(qint64 maxBodyBytes) : m_maxBodyBytes(maxBodyBytes) {}
CappedBody::~CappedBody() = default;

void CappedBody::offerEncodings(QNetworkRequest& request) {
    // Qt inflates an answer itself only when the request names no encodings of its own.
    request.setRawHeader("Accept-Encoding", "gzip, deflate");
}

void CappedBody::chooseDecoding(QNetworkReply* reply) {
    m_decodingChosen = true;
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (encoding == "gzip" || encoding == "x-gzip")
        m_inflater = std::make_unique<Inflater>(false);
    else if (encoding == "deflate")
        m_inflater = std::make_unique<Inflater>(true);
    else if (!encoding.isEmpty() && encoding != "identity")
        refuse(reply, QStringLiteral("the encoding %1 was not asked for").arg(QString::fromLatin1(encoding)));
}

void CappedBody::refuse(QNetworkReply* reply, QString reason) {
    m_undecodable = std::move(reason);
    m_body.clear();
    m_inflater.reset();
    reply->abort();
}

void CappedBody::take(QNetworkReply* reply) {
    if (m_tooLarge || undecodable())
        return;
    // The headers are in once the reply has a status.
    if (!m_decodingChosen && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        chooseDecoding(reply);
        if (undecodable())
            return;
    }
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    bool over = announced.isValid() && announced.toLongLong() > m_maxBodyBytes;
    while (!over) {
        // Plain, at most one byte past what may still come, so the cap is never passed by more than that
        // (compressed, the inflater holds the cap); and no more than has arrived (at least a small step,
        // should the reply not know), since read() allocates all it is asked for.
        const qint64 arrived = std::max(reply->bytesAvailable(), qint64(16) << 10);
        const qint64 room = m_maxBodyBytes - m_body.size() + 1;
        const QByteArray chunk = reply->read(m_inflater ? arrived : std::min(room, arrived));
        if (chunk.isEmpty())
            return;
        if (m_inflater) {
            if (!m_inflater->inflate(chunk, m_body, m_maxBodyBytes)) {
                refuse(reply, m_inflater->problem());
                return;
            }
            over = m_body.size() > m_maxBodyBytes;
        } else {
            over = chunk.size() > m_maxBodyBytes - m_body.size();
            if (!over)
                m_body += chunk;
        }
    }
    m_tooLarge = true;
    m_body.clear();
    reply->abort();
}

void CappedBody::finish() {
    if (m_tooLarge || undecodable() || !m_inflater || m_inflater->ended())
        return;
    m_undecodable = QStringLiteral("the compressed stream stops before its end");
    m_body.clear();
}

ReplyEnd::ReplyEnd(QNetworkReply* reply) : m_reply(reply) {}
ReplyEnd::~ReplyEnd() = default;
ReplyEnd::ReplyEnd(ReplyEnd&&) noexcept = default;

bool ReplyEnd::await_ready() const noexcept {
    return !m_reply || m_reply->isFinished();
}

void ReplyEnd::await_suspend(std::coroutine_handle<> waiting) {
    m_resumer = std::make_unique<QObject>();
    QObject* const resumer = m_resumer.get();
    QObject::connect(m_reply, &QNetworkReply::finished, resumer, [waiting] { waiting.resume(); });
    QObject::connect(m_reply, &QObject::destroyed, resumer, [resumer, waiting] {
        QMetaObject::invokeMethod(
            resumer, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    });
}

namespace {

// Statuses whose Location a request is sent on to (the network layer's own list).
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
// As many redirects as the network layer follows at most by default.
constexpr int kMaxRedirects = 50;

// One request and its answer, whatever its status: no redirect is followed.
QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager* network, QNetworkRequest request, QByteArray method,
                                 QByteArray body, int deadlineMs, qint64 maxBodyBytes, Resend resend) {
    QNetworkReply* sent = nullptr;
    if (body.isEmpty() && method == "GET") {
        // No device, so that the network layer starts the request at once and the read-ahead limit attached
        // next follows it (see CappedBody::attach).
        sent = network->sendCustomRequest(request, method);
    } else if (resend == Resend::Never) {
        // The network layer reads the body straight from this device (no copy of its own to rewind), and
        // the device will not rewind: a drop before the answer then fails the request instead of sending
        // it again. Over HTTP/1.1 (as every request), whose re-send path this relies on and the tests exercise.
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        auto* device = new SingleUseBody(std::move(body));
        sent = network->sendCustomRequest(request, method, device);
        device->setParent(sent);
    } else {
        sent = network->sendCustomRequest(request, method, body);
    }
    // The body is taken as it arrives so its size is known at every step; one that grows past the limit is
    // aborted there instead of being held whole. Attached before anything else, right behind the start.
    const std::shared_ptr<CappedBody> received = CappedBody::attach(sent, maxBodyBytes);
    // The reply goes with its manager, which may be deleted while the reply is awaited.
    const QPointer<QNetworkReply> reply(sent);
    const auto dropReply = qScopeGuard([reply] {
        if (reply)
            reply->deleteLater();
    });

    // The idle time-out ends a silent peer; this ends one that trickles a byte now and then for ever.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, sent, &QNetworkReply::abort);
    deadline.start(deadlineMs);
    co_await ReplyEnd(sent);
    if (!reply)
        throw ApiFailure(QStringLiteral("Network error: Operation canceled"));
    QNetworkReply* const r = reply.data();
    if (received->tooLarge())
        throw ApiFailure(
            QStringLiteral("The server's answer is larger than %1; it was not read.").arg(byteSizeText(maxBodyBytes)));

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An answer to a refused request keeps its status whatever became of its body.
    const bool refusal = status.isValid() && status.toInt() >= 400;
    const auto undecodable = [&] {
        qCWarning(lcNetwork, "The server's answer could not be decompressed: %s",
                  qPrintable(received->undecodableReason()));
        return ApiFailure(QStringLiteral("The server's answer could not be decompressed."));
    };
    // Never an answer: what of it arrived is not what the server sent. The reply was aborted for it.
    if (received->undecodable() && !refusal)
        throw undecodable();
    // Errors below 200 are the connection's own (refused, closed early, time-out, TLS, proxy): whatever
    // arrived cannot be trusted to be complete. Above that Qt only names an HTTP status it received
    // (400 shows up as a protocol error), unless no status arrived at all.
    const bool transportFailure =
        !received->undecodable() && error != QNetworkReply::NoError && (error < 200 || !status.isValid());
    if (transportFailure) {
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
            throw ApiFailure(QStringLiteral("The request timed out."));
        if (error == QNetworkReply::ContentReSendError)
            throw ApiFailure(QStringLiteral("Network error: the connection closed before the server answered; "
                                            "the request was not sent again."));
        throw ApiFailure(QStringLiteral("Network error: %1").arg(reply->errorString()));
    }

    HttpAnswer answer;
    answer.statusCode = status.isValid() ? status.toInt() : 0;
    received->take(r);
    received->finish();
    if (received->tooLarge())
        throw ApiFailure(
            QStringLiteral("The server's answer is larger than %1; it was not read.").arg(byteSizeText(maxBodyBytes)));
    if (received->undecodable() && !refusal)
        throw undecodable();
    answer.body = received->takeBody();
    for (const auto& pair : reply->rawHeaderPairs())
        answer.headers.append({pair.first, pair.second});
    co_return answer;
}

} // namespace

QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager* network, QNetworkRequest request, QByteArray method,
                                 QByteArray body, RedirectRule redirects, TransferLimits limits, qint64 maxBodyBytes,
                                 Resend resend) {
    ensureAllowedUrl(request.url());
    // Redirects are followed here, each by a request of its own, rather than by the network layer: that one
    // hands the next request to its network thread afresh, where the read-ahead limit of the first does not
    // reach (see CappedBody), and its bookkeeping across the two requests can stall the answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(limits.idleTimeoutMs);
    // The answer's cap holds in memory only over HTTP/1.1 (see CappedBody).
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    CappedBody::offerEncodings(request);

    const QUrl first = request.url();
    // The manager belongs to the service that asked; it may go while an earlier hop was awaited.
    const QPointer<QNetworkAccessManager> manager(network);
    QElapsedTimer elapsed;
    elapsed.start();
    for (int redirectsLeft = kMaxRedirects;; --redirectsLeft) {
        // The deadline is for the request with all its redirects.
        const int deadlineMs = int(std::max<qint64>(0, limits.deadlineMs - elapsed.elapsed()));
        if (!manager)
            throw ApiFailure(QStringLiteral("Network error: Operation canceled"));
        HttpAnswer answer = co_await exchange(manager.data(), request, method, body, deadlineMs, maxBodyBytes, resend);
        if (redirects != RedirectRule::SameOrigin || !isRedirect(answer.statusCode))
            co_return answer;
        // The texts the network layer gave when it followed redirects itself.
        const QUrl target = request.url().resolved(QUrl::fromEncoded(answer.header("Location")));
        if (!answer.hasHeader("Location") || !target.isValid())
            throw ApiFailure(QStringLiteral("Network error: Unknown protocol specified"));
        if (redirectsLeft == 0)
            throw ApiFailure(QStringLiteral("Network error: Too many redirects"));
        if (!sameOrigin(target, first))
            throw ApiFailure(QStringLiteral("Network error: Insecure redirect"));
        request.setUrl(target);
    }
}
