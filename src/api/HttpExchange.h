#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <coroutine>
#include <memory>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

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

// SameOrigin: a request whose answer redirects to the same scheme, host and port is sent there again as it
// was (the client gives this rule to GETs only), at most 50 times; a redirect anywhere else fails the
// request. None: a redirect comes back as the answer.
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
// `maxBodyBytes` is cut off while it arrives and throws ApiFailure: nothing of it is kept; so does one whose
// compressed body cannot be inflated (at once when it breaks, at its end when it stops short), unless its
// status is 400 or above: that answer comes back with its status and no body. The request ends with "The
// request timed out." when no byte moved for `limits.idleTimeoutMs` or when it has run `limits.deadlineMs`.
QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager* network, QNetworkRequest request, QByteArray method,
                                 QByteArray body, RedirectRule redirects, TransferLimits limits, qint64 maxBodyBytes,
                                 Resend resend = Resend::IfConnectionDrops);

// The body of one reply, taken while it arrives and never held past `maxBodyBytes`: an answer whose
// Content-Length announces more is refused before its body is read, one that grows past the cap is aborted
// at the first bytes over it, and its body is dropped. It also holds Qt's network thread to a small
// read-ahead of what has been taken: left to itself that thread reads whatever the peer sends into the
// reply's queue and tells the reader only once the reader has caught up with it, which against a fast peer
// can be never before the whole answer is in memory. The request must go over HTTP/1.1: Qt's HTTP/2 path
// reads ahead whatever the reader takes.
//
// A compressed answer (gzip, or deflate in either of the forms servers send under that name) is inflated
// here as it is taken, so the cap counts what it inflates to. Left to Qt, a stream that stops before its end
// inside complete HTTP framing reads as if it were all of the answer, and a broken one holds the request until
// its idle time-out. The request therefore names these encodings itself (offerEncodings), which keeps Qt from
// inflating; a stream that breaks is aborted at once, and one that stops short is found when the reply ends.
class CappedBody {
public:
    // Asks for the answer uncompressed or in an encoding take() inflates. Call on every request whose reply
    // is attached, before it is sent.
    static void offerEncodings(QNetworkRequest& request);
    // Starts taking `reply`'s body as it arrives. Call right after the request was created, before the
    // event loop runs again. Shared with the reply's handlers, which may outlive the caller.
    static std::shared_ptr<CappedBody> attach(QNetworkReply* reply, qint64 maxBodyBytes);
    ~CappedBody();

    // Takes what has arrived; called as the answer arrives and once more after it has finished.
    void take(QNetworkReply* reply);
    // Called after the last take() of a reply that ended without a transport failure: a compressed stream
    // that has not reached its end by then was cut short.
    void finish();
    bool tooLarge() const { return m_tooLarge; }
    // The body is compressed in a way that cannot be inflated: broken, cut short, or in an encoding that was
    // not offered. Nothing of it is kept; the reply was aborted as soon as it was known.
    bool undecodable() const { return !m_undecodable.isEmpty(); }
    // What was wrong with it, for the log (zlib's words).
    QString undecodableReason() const { return m_undecodable; }
    QByteArray takeBody() { return std::move(m_body); }

    // How far Qt's network thread may read ahead of the taker at most.
    static constexpr qint64 kReadAheadBytes = qint64(256) << 10;

private:
    class Inflater;
    explicit CappedBody(qint64 maxBodyBytes);
    void chooseDecoding(QNetworkReply* reply);
    void refuse(QNetworkReply* reply, QString reason);

    qint64 m_maxBodyBytes;
    QByteArray m_body;
    bool m_tooLarge = false;
    bool m_decodingChosen = false;
    std::unique_ptr<Inflater> m_inflater; // none when the body is not compressed
    QString m_undecodable;
};

// Awaits the end of a reply: its `finished`, or its destruction without one. A network manager that goes deletes
// its replies without a word, which would leave the awaiting coroutine suspended for good; it resumes instead,
// on the next turn of the event loop (not inside the manager's destructor), and finds the reply gone.
class ReplyEnd {
public:
    explicit ReplyEnd(QNetworkReply* reply);
    ~ReplyEnd();
    ReplyEnd(ReplyEnd&&) noexcept;
    ReplyEnd& operator=(ReplyEnd&&) = delete;

    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> waiting);
    void await_resume() const noexcept {}

private:
    QPointer<QNetworkReply> m_reply;
    // Holds the connections that resume the waiting coroutine, and goes with its frame.
    std::unique_ptr<QObject> m_resumer;
};

// "64 MiB", "1 MiB", "64 KiB".
QString byteSizeText(qint64 bytes);
