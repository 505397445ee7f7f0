/*
 * Talks to the device-management API for one organization: lists devices and servers, looks up
 * single devices and posts device activities. A call gets a token through accessToken(), goes out
 * through send(), which adds the client's limits to sendHttp(), and has its body decoded. The list
 * reads add fetchJSON()'s retries, while server lookups are admitted by a SyncCoordinator and
 * report their outcome to it. end() is the shared stop: it sets a flag and aborts running replies,
 * and the checks around each await turn that into ApiCancelled. The coroutines use members after
 * they resume, so the client must outlive them.
 */
#include "api/MSPService.h"

#include "api/AuthManager.h"
#include "api/InternetDateTime.h"
#include "api/SyncCoordinator.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "store/Store.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>

namespace {
constexpr int kMaxPages = 10'000;
// Throttled answers one to five are each followed by a pause and another try; the sixth is thrown.
constexpr int kMaxThrottledAttempts = 5;

// Marks a request that changes something at the peer. Once it has gone out it is read to its answer even when
// the client ends meanwhile: the server may have made the change, and the caller must be able to say so.
constexpr auto kReadToItsAnswer = QNetworkRequest::Attribute(QNetworkRequest::User + 1);

bool readsToItsAnswer(const QNetworkRequest& request) {
    return request.attribute(kReadToItsAnswer).toBool();
}

// The grouping is fixed to US English, so 10000 reads "10,000" whatever the default locale is and
// matches the English messages around it.
QString countText(qint64 n) {
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

// Encodes the slash as well, so an identifier such as "a/b" becomes "a%2Fb" and cannot open a
// further path segment.
QString encodeSegment(const QString& segment) {
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

// "." and ".." cannot stay one path segment: QUrl turns %2E back into a dot and the network stack then
// resolves the segment against its parent (orgDevices/../assignedServer would go out as /v1/assignedServer).
// No encoding survives that, so such an identifier is never put into a path.
bool staysOneSegment(const QString& id) {
    return id != QLatin1String(".") && id != QLatin1String("..");
}

// Drops the weekday and abbreviates the month of a locale's long date format.
QString abbreviatedFromLong(const QString& longFormat) {
    // Split into literal runs ('quoted' or other characters) and runs of one pattern letter.
    struct Token {
        QString text;
        bool pattern;
    };
    QList<Token> tokens;
    for (qsizetype i = 0; i < longFormat.size();) {
        const QChar c = longFormat.at(i);
        qsizetype j = i + 1;
        if (c == QLatin1Char('\'')) {
            while (j < longFormat.size() && longFormat.at(j) != QLatin1Char('\''))
                ++j;
            // Steps past the closing quote; the minimum keeps a quote that is never closed from
            // running past the end. The quotes stay in the token, so the literal goes back into
            // the format unchanged.
            j = std::min(j + 1, longFormat.size());
            tokens.append({longFormat.mid(i, j - i), false});
        } else if (c.isLetter() && c.unicode() < 128) {
            // Only ASCII letters are pattern letters. QChar also calls 年 a letter, which is why
            // the test above limits the range: such characters must fall through to the literal
            // branch.
            while (j < longFormat.size() && longFormat.at(j) == c)
                ++j;
            tokens.append({longFormat.mid(i, j - i), true});
        } else {
            while (j < longFormat.size() && longFormat.at(j) != QLatin1Char('\'') &&
                   !(longFormat.at(j).isLetter() && longFormat.at(j).unicode() < 128))
                ++j;
            tokens.append({longFormat.mid(i, j - i), false});
        }
        i = j;
    }
    // The blanks and commas that set the weekday off go with it; other literals (年, '.', 'de') stay.
    const auto isSeparator = [](QChar c) { return c.isSpace() || c == QLatin1Char(','); };
    // Example: "dddd, MMMM d, yyyy" loses "dddd", the ", " after it shrinks to nothing, and the
    // result is "MMM d, yyyy". With the weekday at the end, as in "d MMMM yyyy, dddd", the
    // separator before it is trimmed instead.
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        // Three or more d's are a weekday name; "d" and "dd" are the day of the month and must
        // stay.
        if (!tokens[i].pattern || !tokens[i].text.startsWith(QLatin1String("ddd")))
            continue;
        tokens.removeAt(i);
        // After the removal, index i names the token that followed the weekday, or equals the size
        // when the weekday was last. Quoted literals are left alone in both cases, since trimming
        // could break their quotes.
        if (i < tokens.size() && !tokens[i].pattern && !tokens[i].text.startsWith(QLatin1Char('\''))) {
            QString& next = tokens[i].text;
            while (!next.isEmpty() && isSeparator(next.front()))
                next.remove(0, 1);
        } else if (i == tokens.size() && i > 0 && !tokens[i - 1].pattern &&
                   !tokens[i - 1].text.startsWith(QLatin1Char('\''))) {
            QString& previous = tokens[i - 1].text;
            while (!previous.isEmpty() && isSeparator(previous.back()))
                previous.chop(1);
        }
        // The next token has moved into this place; stepping back makes the loop look at it. The
        // index is signed, so -1 is fine for a weekday at the front.
        --i;
    }
    QString out;
    for (const Token& t : tokens)
        out += t.pattern && t.text == QLatin1String("MMMM") ? QStringLiteral("MMM") : t.text;
    return out.trimmed();
}

// The endpoints stay free of record types, so which of the two bases serves an organization is decided here.
QUrl baseFor(const ApiEndpoints& endpoints, OrgType type) {
    // School has its own base; every other type uses the business one.
    return type == OrgType::School ? endpoints.schoolBase : endpoints.businessBase;
}
} // namespace

QString MSPService::abbreviatedDateFormat(const QLocale& locale) {
    return abbreviatedFromLong(locale.dateFormat(QLocale::LongFormat));
}

QString MSPService::abbreviatedDateText(const QDateTime& date) {
    // The table asks once per painted cell; the format only changes with the default locale.
    static QLocale formatLocale;
    // The locale and its format belong together and are replaced without a lock, so calls must
    // stay on one thread.
    static QString format = abbreviatedDateFormat(formatLocale);
    const QLocale locale;
    if (locale != formatLocale) {
        formatLocale = locale;
        format = abbreviatedDateFormat(locale);
    }
    // The day is taken after the change to local time: 23:30 UTC is already the next day one hour
    // further east.
    return locale.toString(date.toLocalTime().date(), format);
}

// The type and organization identifier are copied out here, before the constructor body moves the
// credentials into the AuthManager. A null sleeper or clock selects the real one; a sleeper passed
// in is kept by pointer and must outlive the client.
MSPService::MSPService(OrganizationCredentials credentials, const ApiEndpoints& endpoints, Sleeper* sleeper,
                       const Clock* clock)
    : m_network(std::make_unique<QNetworkAccessManager>()), m_baseURL(baseFor(endpoints, credentials.type)),
      m_orgType(credentials.type), m_organizationID(credentials.organizationID),
      m_sleeper(sleeper ? sleeper : &Sleeper::real()), m_clock(clock ? clock : &Clock::system()),
      m_endings(std::make_unique<QObject>()) {
    // Cookies would only let one operation's state leak into another's.
    m_network->setCookieJar(nullptr);
    // Comes last because it borrows the network manager and the clock, which must exist by now.
    m_auth = std::make_unique<AuthManager>(std::move(credentials), endpoints.tokenEndpoint, m_network.get(), *m_clock);
}

MSPService::~MSPService() {
    // Goes first: it is the context of the connections made by endWhen() and
    // endWithOrganization(), so from here on neither signal can call end() on a client being
    // destroyed.
    m_endings.reset();
    // Copied while the AuthManager still exists; the loop below needs it to recognise the token
    // request.
    const QUrl tokenEndpoint = m_auth->tokenEndpoint();
    m_auth.reset();
    // A token request still under way would never finish once its manager is gone, leaving its coroutines
    // suspended for good. Ended now, they unwind: the request's own frames touch nothing of the manager
    // after the answer, and its runner sees the manager gone. Only the token request can be under way here:
    // every request of this client's own is awaited by a caller that keeps the client alive.
    const QList<QNetworkReply*> replies = m_network->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        if (reply->isRunning() && reply->url() == tokenEndpoint)
            reply->abort();
    // A client is often dropped by a coroutine that a reply's finished signal has just resumed, deep inside
    // the network manager's own call. Deleting the manager (and the reply with it) there would free objects
    // still running below; its deletion waits for the event loop instead. Without an application there is no
    // such call below us.
    QNetworkAccessManager* network = m_network.release();
    if (QCoreApplication::instance())
        network->deleteLater();
    else
        delete network;
}

// Kept by pointer, so it must outlive the lookups that use it. With null, lookupAssignedServer()
// falls back to the shared coordinator.
void MSPService::setCoordinator(SyncCoordinator* coordinator) {
    m_coordinator = coordinator;
}
void MSPService::setCancellationCheck(std::function<bool()> isCancelled) {
    m_isCancelled = std::move(isCancelled);
}
void MSPService::end() {
    if (m_ended)
        return;
    // Set at once, although the aborts wait for the event loop: no new request starts in between,
    // and coroutines resumed by an abort find the flag already set.
    m_ended = true;
    // An aborted reply finishes at once and resumes whoever awaits it; the call that ends the client (a store
    // deleting the organization, a run being torn down) must not be re-entered from there.
    QMetaObject::invokeMethod(
        m_network.get(),
        [network = m_network.get()] {
            // The manager is both the captured object and the context, not the client. The client
            // may be gone when this runs, while its manager still waits for deletion; if the
            // manager goes first, Qt drops the call.
            const QList<QNetworkReply*> replies = network->findChildren<QNetworkReply*>();
            for (QNetworkReply* reply : replies)
                if (reply->isRunning() && !readsToItsAnswer(reply->request()))
                    reply->abort();
        },
        Qt::QueuedConnection);
}

void MSPService::endWhen(const std::shared_ptr<SleepCut>& cut) {
    if (!cut)
        return;
    // A cut made before this call would be missed by the connection alone, so the state is checked
    // first.
    if (cut->isCut()) {
        end();
        return;
    }
    QObject::connect(cut.get(), &SleepCut::cut, m_endings.get(), [this] { end(); });
}

void MSPService::endWithOrganization(Store& store) {
    // An organization already removed will not be announced again to this client, so that case
    // ends it directly.
    if (!store.organizationExists(m_organizationID)) {
        end();
        return;
    }
    // The signal tells of any removed organization; the identifier picks out this client's own.
    QObject::connect(&store, &Store::organizationRemoved, m_endings.get(), [this](const QUuid& id) {
        if (id == m_organizationID)
            end();
    });
}

// Looks at the ended flag alone. The caller's cancellation check is consulted through cancelled(),
// after pauses and while waiting for the coordinator.
void MSPService::throwIfEnded() const {
    if (m_ended)
        throw ApiCancelled();
}

// Replaces the idle limit and leaves the others as they were. The whole set is handed on so that
// token requests obey the same limits as the client's own.
void MSPService::setTransferTimeout(int ms) {
    m_limits.idleTimeoutMs = ms;
    m_auth->setTransferLimits(m_limits);
}

void MSPService::setTransferLimits(const TransferLimits& limits) {
    m_limits = limits;
    m_auth->setTransferLimits(limits);
}

// Joins the two with exactly one slash, however many either side brings: "base/" and "/orgDevices"
// give "base/orgDevices". The path must already be percent-encoded, because strict parsing turns a
// malformed one, such as one with a stray percent sign, into an invalid address.
QUrl MSPService::urlFor(const QString& relativePath) const {
    QByteArray base = m_baseURL.toEncoded();
    while (base.endsWith('/'))
        base.chop(1);
    QString path = relativePath;
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return QUrl::fromEncoded(base + '/' + path.toUtf8(), QUrl::StrictMode);
}

// The flag is tested on both sides of the await: before, so that an ended client asks for no
// token, and after, because the client may have been ended while the token was on its way.
QCoro::Task<QString> MSPService::accessToken() {
    throwIfEnded();
    QString token = co_await m_auth->validAccessToken();
    throwIfEnded();
    co_return token;
}

// Each request of the client itself passes through here; the AuthManager sends its own. Even a
// request marked to be read to its answer is refused when the client has ended before it went out.
QCoro::Task<HttpAnswer> MSPService::send(QNetworkRequest request, QByteArray method, QByteArray body,
                                         RedirectRule redirects, qint64 maxBodyBytes, Resend resend) {
    throwIfEnded();
    std::optional<HttpAnswer> answer;
    std::exception_ptr failure;
    try {
        answer = co_await sendHttp(m_network.get(), request, method, body, redirects, m_limits, maxBodyBytes, resend);
    } catch (...) {
        // Held back rather than passed on at once: when end() aborted the reply, the failure is
        // only a consequence, and the check below must report ApiCancelled in its place.
        failure = std::current_exception();
    }
    // A marked request skips this check, so its caller learns the real answer or the real failure
    // even after end().
    if (!readsToItsAnswer(request))
        throwIfEnded();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*answer);
}

QCoro::Task<HttpAnswer> MSPService::sendGET(QUrl url, QString token, qint64 maxBodyBytes) {
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setRawHeader("Accept", "application/json");
    // The same-origin rule keeps the bearer token from following a redirect to another host. A GET
    // changes nothing, so it may be sent again when the connection drops.
    co_return co_await send(request, QByteArrayLiteral("GET"), {}, RedirectRule::SameOrigin, maxBodyBytes,
                            Resend::IfConnectionDrops);
}

// Repeats a GET while the peer throttles it and decodes the first other answer. The token is asked
// for anew on each round, since a pause may outlast the one used before. A failure of the decoder
// goes straight to the caller and is not retried.
template <typename T>
QCoro::Task<T> MSPService::fetchJSON(QUrl url, int attempt, Progress progress, T (*decode)(const QByteArray&)) {
    for (;;) {
        const QString token = co_await accessToken();
        const HttpAnswer answer = co_await sendGET(url, token, m_limits.pageBytes);
        if (answer.statusCode == 429 || answer.statusCode == 502) {
            // Starting from attempt 1, the pauses last 2, 4, 6, 8 and 10 seconds, 30 in all; at
            // attempt 6 the status is thrown.
            if (attempt > kMaxThrottledAttempts)
                throw MSPError::apiError(answer.statusCode);
            const int waitSeconds = 2 * attempt;
            if (progress)
                progress(QStringLiteral("Rate limit. Pausing %1s...").arg(waitSeconds));
            co_await m_sleeper->sleep(std::chrono::seconds(waitSeconds));
            // The world may have changed during the pause, so a cancelled run stops here instead
            // of asking again.
            if (cancelled())
                throw ApiCancelled();
            ++attempt;
            continue;
        }
        // Status 0 goes on to the decoder together with 200; other statuses, 204 included, are
        // thrown as an API error.
        if (answer.statusCode != 200 && answer.statusCode != 0)
            throw MSPError::apiError(answer.statusCode);
        co_return decode(answer.body);
    }
}

// Follows the "next" links from page to page and gathers the devices in order of first appearance.
// The checks behind each link bound the walk against a list that never ends. A failure on any page
// throws, so a caller never gets a list cut short by it.
QCoro::Task<QList<MSPDevice>> MSPService::fetchAllDevices(Progress progress) {
    QList<MSPDevice> devices;
    // The indexes stay right because devices are only appended or replaced in place, never removed
    // or reordered.
    QHash<QString, qsizetype> placeOf; // API identifier -> index in `devices`
    int pagesWithoutNewDevices = 0;
    QUrl url = urlFor(QStringLiteral("orgDevices"));
    QSet<QByteArray> visited;
    for (int page = 1;; ++page) {
        if (progress)
            progress(QStringLiteral("Fetching page %1...").arg(page));
        if (m_pagePacing) {
            co_await m_sleeper->sleep(std::chrono::seconds(1));
            // A run that was cancelled or whose organization went during the pause asks for no further page.
            if (cancelled())
                throw ApiCancelled();
        }
        // Stored in encoded form, the same form the next link is compared in below.
        visited.insert(url.toEncoded());
        MSPDeviceResponse response = co_await fetchJSON<MSPDeviceResponse>(url, 1, progress, &decodeDeviceResponse);
        bool newDevices = false;
        for (MSPDeviceResource& resource : response.data) {
            std::optional<MSPDevice> device = makeDevice(std::move(resource));
            if (!device)
                continue;
            // A device seen before is overwritten where it stands: the later record wins, the
            // order stays, and the page gets no credit for a new device. It also does not count
            // towards the limit below.
            if (const auto known = placeOf.constFind(device->apiID); known != placeOf.cend()) {
                devices[*known] = std::move(*device);
                continue;
            }
            // Tested before the append, so a list of exactly maxDevices is accepted and the next
            // distinct device stops it.
            if (devices.size() >= m_listing.maxDevices)
                throw ApiFailure(QStringLiteral("The device list holds more than %1 devices; loading stopped.")
                                     .arg(countText(m_listing.maxDevices)));
            placeOf.insert(device->apiID, devices.size());
            devices.append(std::move(*device));
            newDevices = true;
        }
        // A page counts as barren when it is empty, repeats known devices or holds only records
        // that makeDevice() turns down. One new device sets the count back to 0.
        pagesWithoutNewDevices = newDevices ? 0 : pagesWithoutNewDevices + 1;

        if (!response.links || !response.links->next)
            break;
        // The link is not resolved against the current page. A relative one has no scheme or host
        // and therefore fails the origin check below.
        const QUrl next(*response.links->next, QUrl::StrictMode);
        if (!next.isValid())
            break;
        // The bearer token goes with every page request, so it must never follow a link elsewhere.
        if (!sameOrigin(next, m_baseURL))
            throw ApiFailure(QStringLiteral("The device list links to a page on another server; loading stopped."));
        if (visited.contains(next.toEncoded()))
            throw ApiFailure(QStringLiteral("The device list links back to a page already loaded; loading stopped."));
        // Reached only when another page is linked, so a list of exactly 10,000 pages still loads.
        if (page >= kMaxPages)
            throw ApiFailure(QStringLiteral("The device list has more than 10,000 pages; loading stopped."));
        // With a limit of 3, the third barren page in a row stops the walk if it links onward; a
        // barren last page has already left the loop.
        if (pagesWithoutNewDevices >= m_listing.maxPagesWithoutNewDevices)
            throw ApiFailure(
                QStringLiteral("The device list brought no new device in %1 pages in a row; loading stopped.")
                    .arg(m_listing.maxPagesWithoutNewDevices));
        url = next;
    }
    if (progress)
        progress(QStringLiteral("Finished loading."));
    // The list grew page by page; give back the spare room before it is kept for the dashboard's lifetime.
    devices.squeeze();
    co_return devices;
}

// The empty progress callback means that fetchJSON()'s pauses for a throttled answer go
// unannounced here.
QCoro::Task<QList<MDMServer>> MSPService::fetchMDMServers() {
    const QList<MDMServerResource> resources = co_await fetchJSON<QList<MDMServerResource>>(
        urlFor(QStringLiteral("mdmServers")), 1, {}, &decodeServerResponse);
    QList<MDMServer> servers;
    servers.reserve(resources.size());
    for (const MDMServerResource& resource : resources)
        servers.append(makeServer(resource));
    co_return servers;
}

// Request failures, statuses other than 200 and ApiFailure from the decoder are logged and give no
// value instead of an exception. It calls sendGET() directly, so a throttled answer is not
// retried.
QCoro::Task<std::optional<MSPDeviceAttributes>> MSPService::fetchDeviceAttributes(QString deviceID) {
    HttpAnswer answer;
    QString failure;
    try {
        if (!staysOneSegment(deviceID))
            throw ApiFailure(QStringLiteral("The device identifier cannot be used in a request address."));
        const QString token = co_await accessToken();
        answer = co_await sendGET(urlFor(QStringLiteral("orgDevices/") + encodeSegment(deviceID)), token,
                                  m_limits.smallReadBytes);
    } catch (...) {
        failure = apiErrorText(std::current_exception());
    }
    // The text stays null unless the handler above has filled it.
    if (!failure.isNull()) {
        qCWarning(lcNetwork, "Device attributes fetch failed for %s: %s", qPrintable(deviceID), qPrintable(failure));
        co_return std::nullopt;
    }
    if (answer.statusCode != 200) {
        qCWarning(lcNetwork, "Device attributes returned HTTP %ld for %s", long(answer.statusCode),
                  qPrintable(deviceID));
        co_return std::nullopt;
    }
    try {
        co_return decodeDeviceDetailResponse(answer.body);
    } catch (const ApiFailure& e) {
        qCWarning(lcNetwork, "Device attributes fetch failed for %s: %s", qPrintable(deviceID), qPrintable(e.text()));
    }
    co_return std::nullopt;
}

// Asks the coordinator for leave, sends one GET and reports back what the answer says about the
// peer: a throttle, a failure or a success. There is no retry here; a rate-limited result carries
// the wait the server named, if it named one. Request failures become results, not exceptions.
QCoro::Task<AssignedServerLookupResult> MSPService::lookupAssignedServer(QString deviceID, bool paced) {
    // No request can be made for such an identifier, so there is nothing to wait for or to report.
    if (!staysOneSegment(deviceID))
        co_return AssignedServerLookupResult::failed();
    SyncCoordinator& coordinator = m_coordinator ? *m_coordinator : SyncCoordinator::shared();
    // When leave is refused, no request has gone out, so nothing is recorded. The lambda holds
    // this client, which must stay alive for the whole wait.
    if (m_ended || !co_await coordinator.acquire(m_organizationID, paced, [this] { return cancelled(); }))
        co_return AssignedServerLookupResult::failed();

    HttpAnswer answer;
    bool sent = false;
    try {
        const QString token = co_await accessToken();
        answer = co_await sendGET(
            urlFor(QStringLiteral("orgDevices/") + encodeSegment(deviceID) + QStringLiteral("/assignedServer")), token,
            m_limits.smallReadBytes);
        // Tells an answer from an exception, since a default HttpAnswer has status 0 just like an
        // answer that was not HTTP.
        sent = true;
    } catch (...) {
    }
    if (!sent) {
        // A client that was ended learnt nothing about the peer.
        if (!m_ended)
            coordinator.recordFailure(m_organizationID);
        co_return AssignedServerLookupResult::failed();
    }
    // Returns without a report to the coordinator, unlike the outcomes below.
    if (answer.statusCode == 0)
        co_return AssignedServerLookupResult::failed();
    if (answer.statusCode == 429 || answer.statusCode == 502) {
        const auto retryAfter = parseRetryAfter(answer.header("Retry-After"));
        coordinator.recordThrottle(m_organizationID, retryAfter);
        co_return AssignedServerLookupResult::rateLimited(retryAfter);
    }
    // A 404, for example, is recorded as a failure and returned as unavailable(404), so the caller
    // can still see the status.
    if (answer.statusCode != 200) {
        coordinator.recordFailure(m_organizationID);
        co_return AssignedServerLookupResult::unavailable(answer.statusCode);
    }
    std::optional<AssignedServerResponse> decoded;
    try {
        decoded = decodeAssignedServerResponse(answer.body);
    } catch (const ApiFailure& e) {
        qCWarning(lcNetwork, "Assigned server lookup failed for %s: %s", qPrintable(deviceID), qPrintable(e.text()));
    }
    if (!decoded) {
        coordinator.recordFailure(m_organizationID);
        co_return AssignedServerLookupResult::failed();
    }
    coordinator.recordSuccess(m_organizationID);
    // A server without a name is still a success: its identifier is what counts, and "Unknown"
    // stands in for the name.
    co_return AssignedServerLookupResult::success(decoded->id, decoded->serverName.value_or(QStringLiteral("Unknown")));
}

// Hands back any HTTP status for the caller to judge and throws only for status 0. The path goes
// through urlFor(), so identifiers in it must be encoded beforehand.
QCoro::Task<HttpAnswer> MSPService::authorizedGET(QString path) {
    const QString token = co_await accessToken();
    HttpAnswer answer = co_await sendGET(urlFor(path), token, m_limits.smallReadBytes);
    if (answer.statusCode == 0)
        throw MSPError::apiError(0);
    co_return answer;
}

// For id "A1", serial "S9" and suffix "coverage" the result is orgDevices/A1/coverage, then
// orgDevices/S9/coverage. A serial that is missing, empty or equal to the id adds nothing. The
// list can be empty, in which case readCandidatePaths() sends no request and returns its fallback
// text.
QStringList MSPService::candidateDevicePaths(const QString& deviceID, const std::optional<QString>& serialNumber,
                                             const QString& suffix) {
    QString suffixPart;
    if (!suffix.isEmpty())
        suffixPart = suffix.startsWith(QLatin1Char('/')) ? suffix : QLatin1Char('/') + suffix;
    QStringList paths;
    if (staysOneSegment(deviceID))
        paths.append(QStringLiteral("orgDevices/") + encodeSegment(deviceID) + suffixPart);
    if (serialNumber && !serialNumber->isEmpty() && *serialNumber != deviceID && staysOneSegment(*serialNumber))
        paths.append(QStringLiteral("orgDevices/") + encodeSegment(*serialNumber) + suffixPart);
    return paths;
}

// Tries the paths in order and returns the first body that readBody can decode. The parameters are
// taken by value because the callers are plain functions that return the task at once; references
// to their temporaries would dangle after the first suspension.
QCoro::Task<QString> MSPService::readCandidatePaths(QStringList paths, QString what, QString unavailable,
                                                    std::function<QString(const QByteArray&)> readBody) {
    for (const QString& path : paths) {
        HttpAnswer answer;
        QString failure;
        try {
            answer = co_await authorizedGET(path);
        } catch (...) {
            failure = apiErrorText(std::current_exception());
        }
        // A request that failed does not end the search; the next path gets its turn.
        if (!failure.isNull()) {
            qCWarning(lcNetwork, "%s fetch failed for path %s: %s", qPrintable(what), qPrintable(path),
                      qPrintable(failure));
            continue;
        }
        // The device may be known by its serial rather than its id: those answers move on to the next path.
        if (answer.statusCode == 400 || answer.statusCode == 404)
            continue;
        // Any other status, such as 403 or 429, ends the search without trying the remaining path.
        if (answer.statusCode != 200) {
            qCWarning(lcNetwork, "%s lookup returned HTTP %ld for %s", qPrintable(what), long(answer.statusCode),
                      qPrintable(path));
            co_return unavailable;
        }
        try {
            // If decoding throws ApiFailure, the loop goes on to the next path after the log line.
            co_return readBody(answer.body);
        } catch (const ApiFailure& e) {
            qCWarning(lcNetwork, "%s fetch failed for path %s: %s", qPrintable(what), qPrintable(path),
                      qPrintable(e.text()));
        }
    }
    co_return unavailable;
}

QCoro::Task<QString> MSPService::fetchAppleCareCoverage(QString deviceID, QString serialNumber) {
    return readCandidatePaths(candidateDevicePaths(deviceID, serialNumber, QStringLiteral("appleCareCoverage")),
                              QStringLiteral("AppleCare"), QStringLiteral("Unavailable"), [](const QByteArray& body) {
                                  const AppleCareResponse coverage = decodeAppleCareResponse(body);
                                  // A decoded answer without a status means no coverage, as
                                  // distinct from "Unavailable", which stands for no usable
                                  // answer. With both fields the text reads like "Active (Exp:
                                  // 2026-01-31)", the date exactly as the decoder gave it.
                                  if (!coverage.coverageStatus)
                                      return QStringLiteral("No Coverage");
                                  if (coverage.coverageEndDate)
                                      return *coverage.coverageStatus + QStringLiteral(" (Exp: ") +
                                             *coverage.coverageEndDate + QLatin1Char(')');
                                  return *coverage.coverageStatus;
                              });
}

QCoro::Task<QString> MSPService::fetchAssignmentDate(QString deviceID, QString serialNumber) {
    return readCandidatePaths(candidateDevicePaths(deviceID, serialNumber, QStringLiteral("deviceManagementService")),
                              QStringLiteral("Assignment date"), QStringLiteral("N/A"), [](const QByteArray& body) {
                                  const std::optional<QString> assignedDate = decodeDMSAssignmentResponse(body);
                                  // A date that is absent and one that cannot be parsed end the
                                  // same way, as "N/A".
                                  const auto date = assignedDate ? parseInternetDateTime(*assignedDate) : std::nullopt;
                                  if (!date)
                                      return QStringLiteral("N/A");
                                  return abbreviatedDateText(*date);
                              });
}

QByteArray MSPService::deviceActivityBody(const QString& activityType, const QStringList& deviceIDs,
                                          const std::optional<QString>& mdmServerID) {
    QJsonArray devices;
    for (const QString& id : deviceIDs)
        devices.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("orgDevices")}, {QStringLiteral("id"), id}});
    QJsonObject relationships{{QStringLiteral("devices"), QJsonObject{{QStringLiteral("data"), devices}}}};
    // Without a server the relationship is left out entirely rather than sent as null.
    if (mdmServerID)
        relationships.insert(
            QStringLiteral("mdmServer"),
            QJsonObject{{QStringLiteral("data"), QJsonObject{{QStringLiteral("type"), QStringLiteral("mdmServers")},
                                                             {QStringLiteral("id"), *mdmServerID}}}});
    const QJsonObject data{{QStringLiteral("type"), QStringLiteral("orgDeviceActivities")},
                           {QStringLiteral("attributes"), QJsonObject{{QStringLiteral("activityType"), activityType}}},
                           {QStringLiteral("relationships"), relationships}};
    return QJsonDocument(QJsonObject{{QStringLiteral("data"), data}}).toJson(QJsonDocument::Indented);
}

// Returns no value on success and the text to show otherwise; failures caught here do not leave as
// exceptions. If the client had already ended, the text is that of ApiCancelled and nothing was
// posted.
QCoro::Task<std::optional<QString>> MSPService::performDeviceActivity(QString activityType, QStringList deviceIDs,
                                                                      std::optional<QString> mdmServerID) {
    HttpAnswer answer;
    QString failure;
    try {
        const QString token = co_await accessToken();
        QNetworkRequest request(urlFor(QStringLiteral("orgDeviceActivities")));
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Accept", "application/json");
        // From here on end() leaves the reply running and send() returns its outcome. Together
        // with no redirects and no resending below, this keeps the change from going out twice and
        // its result from being lost.
        request.setAttribute(kReadToItsAnswer, true);
        answer =
            co_await send(request, QByteArrayLiteral("POST"), deviceActivityBody(activityType, deviceIDs, mdmServerID),
                          RedirectRule::None, m_limits.smallReadBytes, Resend::Never);
    } catch (...) {
        failure = apiErrorText(std::current_exception());
    }
    if (!failure.isNull())
        co_return failure;
    // Redirects were not followed, so a 302 arrives here as an answer and ends up as "API Error:
    // 302".
    if (answer.statusCode >= 200 && answer.statusCode <= 299)
        co_return std::nullopt;
    if (answer.statusCode == 0)
        co_return QStringLiteral("API Error: Unknown");
    co_return QStringLiteral("API Error: %1").arg(answer.statusCode);
}

// Accepts plain decimal seconds such as "120" or "1.5". An absent header arrives empty and gives
// no value, as do a sign, an exponent and the date form of Retry-After.
std::optional<double> MSPService::parseRetryAfter(const QByteArray& value) {
    static const QRegularExpression plainNumber(QStringLiteral(R"(^[0-9]+(\.[0-9]+)?$)"));
    const QString text = QString::fromLatin1(value);
    if (!plainNumber.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // A run of digits too long for a double passes the pattern but fails the conversion.
    if (!ok)
        return std::nullopt;
    return SyncCoordinator::Rules::clampRetryAfter(seconds);
}
