#pragma once

#include "api/ApiRecords.h"
#include "api/AssignedServerLookupResult.h"
#include "api/HttpExchange.h"
#include "api/MSPDevice.h"
#include "api/MSPError.h"
#include "common/ApiEndpoints.h"
#include "store/OrganizationCredentials.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QLocale>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AuthManager;
class Clock;
class QNetworkAccessManager;
class QObject;
class Sleeper;
class SleepCut;
class Store;
class SyncCoordinator;

// The REST client of one organization, built for one operation and dropped after it (so every operation
// gets its own access token). Main thread only. The object must stay alive until every coroutine started
// on it has finished: callers keep it in a std::shared_ptr or on the coroutine's own frame.
//
// Throwing operations (fetchAllDevices, fetchMDMServers, authorizedGET) throw MSPError for refused tokens
// and HTTP failures, ApiFailure for everything else; `apiErrorText()` gives the text to show. The
// per-device operations never throw.
class MSPService {
public:
    using Progress = std::function<void(QString)>;

    using HttpAnswer = ::HttpAnswer;

    explicit MSPService(OrganizationCredentials credentials, const ApiEndpoints& endpoints = ApiEndpoints::production(),
                        Sleeper* sleeper = nullptr, const Clock* clock = nullptr);
    ~MSPService();
    MSPService(const MSPService&) = delete;
    MSPService& operator=(const MSPService&) = delete;

    // The coordinator the lookups report to; SyncCoordinator::shared() unless replaced (tests).
    void setCoordinator(SyncCoordinator* coordinator);
    // Asked after every back-off pause and every coordinator wait; true ends the operation early
    // (the list fetch throws ApiCancelled, the lookup answers `failed`).
    void setCancellationCheck(std::function<bool()> isCancelled);
    // Ends the client for good: requests under way are aborted (on the next turn of the event loop, never
    // inside this call), and nothing more is sent. The list fetches then throw ApiCancelled; the per-device
    // operations answer as for a request that failed. A device activity that has gone out is the exception:
    // it is read to its answer, which it returns as ever.
    void end();
    bool hasEnded() const { return m_ended; }
    // Ends the client once `cut` is cut: the run it serves was cancelled, or its owner went.
    void endWhen(const std::shared_ptr<SleepCut>& cut);
    // Ends the client once its organization is deleted from `store` (which outlives the client), and at once
    // when the organization is no longer there: nothing goes out in the name of an organization that is gone.
    void endWithOrganization(Store& store);
    // Network time-out per request: how long no byte may move (60 s unless a test shortens it).
    void setTransferTimeout(int ms);
    // Every limit of a request at once (tests set small ones; the defaults are the program's).
    void setTransferLimits(const TransferLimits& limits);

    // What one device listing may hold. A peer that pages on and on (repeating devices, or inventing new
    // ones) is stopped with an error before it fills memory; the caller keeps what it had.
    struct ListingLimits {
        qsizetype maxDevices = 1'000'000; // more than any organization has
        int maxPagesWithoutNewDevices = 10;
    };
    void setListingLimits(const ListingLimits& limits) { m_listing = limits; }
    // Turns off the one-second pause before each device page. Only the benchmark uses it.
    void setPagePacing(bool on) { m_pagePacing = on; }

    QUuid organizationID() const { return m_organizationID; }
    OrgType orgType() const { return m_orgType; }
    QUrl baseURL() const { return m_baseURL; }
    AuthManager& authManager() { return *m_auth; }

    // Every device of the organization, in page order; a device listed again (by its API identifier) stays
    // one device, in its first place, with what the later page said. Progress texts: "Fetching page N...",
    // "Rate limit. Pausing Ns...", "Finished loading.".
    QCoro::Task<QList<MSPDevice>> fetchAllDevices(Progress progress = {});
    // The servers of the first page.
    QCoro::Task<QList<MDMServer>> fetchMDMServers();
    // One device's attributes, or no value on any failure (logged).
    QCoro::Task<std::optional<MSPDeviceAttributes>> fetchDeviceAttributes(QString deviceID);
    // One lookup under the coordinator; reports exactly one outcome to it.
    QCoro::Task<AssignedServerLookupResult> lookupAssignedServer(QString deviceID, bool paced);
    // GET of a path relative to the base address (already percent-encoded); any status is returned.
    QCoro::Task<HttpAnswer> authorizedGET(QString path);
    // "Active (Exp: 2026-01-31)", "Active", "No Coverage" or "Unavailable".
    QCoro::Task<QString> fetchAppleCareCoverage(QString deviceID, QString serialNumber);
    // The assignment date as an abbreviated date, or "N/A".
    QCoro::Task<QString> fetchAssignmentDate(QString deviceID, QString serialNumber);
    // No value on a 2xx answer, else the error text ("API Error: 409", "API Error: Unknown", ...). Goes out
    // at most once: a connection that drops before the answer is the caller's error to show, never a
    // reason to send the change again. Once out, it is read to its answer even if the client ends meanwhile.
    QCoro::Task<std::optional<QString>> performDeviceActivity(QString activityType, QStringList deviceIDs,
                                                              std::optional<QString> mdmServerID);

    // "orgDevices/<id><suffix>" and, when the serial differs, the same for the serial (percent-encoded). An
    // identifier that would be a dot segment ("." or "..") gives no path.
    static QStringList candidateDevicePaths(const QString& deviceID, const std::optional<QString>& serialNumber,
                                            const QString& suffix);
    // The JSON body of an activity request.
    static QByteArray deviceActivityBody(const QString& activityType, const QStringList& deviceIDs,
                                         const std::optional<QString>& mdmServerID);
    // The locale's long date format with the weekday dropped and the month abbreviated ("MMM d, yyyy" in
    // en_US, "d. MMM yyyy" in de_DE, "yyyy年M月d日" in ja_JP).
    static QString abbreviatedDateFormat(const QLocale& locale);
    // `date` as an abbreviated date without time, in the user's locale and time zone ("Mar 1, 2024",
    // "1. März 2024", "2024年3月1日"): the inspector's assignment date and the table's Date column alike.
    static QString abbreviatedDateText(const QDateTime& date);
    // A Retry-After header as seconds: only a plain non-negative decimal number, clamped to 3600.
    static std::optional<double> parseRetryAfter(const QByteArray& value);

private:
    template <typename T>
    QCoro::Task<T> fetchJSON(QUrl url, int attempt, Progress progress, T (*decode)(const QByteArray&));
    // A token for the next request; throws ApiCancelled instead once the client has ended.
    QCoro::Task<QString> accessToken();
    // Sends `request`, unless the client has ended; an answer that comes after the client ended (an aborted
    // one above all) throws ApiCancelled too, but for a change read to its answer (performDeviceActivity).
    QCoro::Task<HttpAnswer> send(QNetworkRequest request, QByteArray method, QByteArray body, RedirectRule redirects,
                                 qint64 maxBodyBytes, Resend resend);
    QCoro::Task<HttpAnswer> sendGET(QUrl url, QString token, qint64 maxBodyBytes);
    // Reads the candidate paths of a per-device resource in turn: a transport failure, 400, 404 or a body
    // `readBody` cannot read (it throws ApiFailure) moves on; another status answers `unavailable`.
    QCoro::Task<QString> readCandidatePaths(QStringList paths, QString what, QString unavailable,
                                            std::function<QString(const QByteArray&)> readBody);
    QUrl urlFor(const QString& relativePath) const;
    bool cancelled() const { return m_ended || (m_isCancelled && m_isCancelled()); }
    void throwIfEnded() const;

    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<AuthManager> m_auth;
    QUrl m_baseURL;
    OrgType m_orgType;
    QUuid m_organizationID;
    Sleeper* m_sleeper;
    const Clock* m_clock;
    SyncCoordinator* m_coordinator = nullptr;
    std::function<bool()> m_isCancelled;
    TransferLimits m_limits;
    ListingLimits m_listing;
    bool m_pagePacing = true;
    bool m_ended = false;
    // Receives what ends the client; goes first when the client does, taking those connections with it.
    std::unique_ptr<QObject> m_endings;
};
