#pragma once

#include "api/MSPDevice.h"
#include "store/Records.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

// One matching device found by a live search, as the organization's API returned it.
struct LiveResult {
    QUuid organizationID;
    QString organizationName; // the organization's name when the run searched it
    QString organizationType; // "School" or "Business"
    MSPDevice device;
    QDateTime fetchedAt; // one instant per organization: when its device list had arrived

    // Upper-case organization UUID, "|", the device's API id.
    QString id() const;
};

// Shown rows: all results with an empty query, else the first 1000 matches.
inline constexpr int kLiveLimitEmptyQuery = 500;
inline constexpr int kLiveLimitQuery = 1000;
// The pause after each organization whose device fetch ran.
inline constexpr int kLiveSearchPauseMs = 500;

// Organizations are searched by name, locale-aware and case-insensitive; equal names keep store order.
bool organizationOrderedBefore(const Item& a, const Item& b);
QList<Item> organizationsInSearchOrder(QList<Item> organizations);
// What a run keeps: serial number, model, IMEI or order number, lower-cased, holds the normalized query.
bool liveDeviceMatches(const MSPDevice& device, const QString& normalizedQuery);
// What the list shows of the kept results: the same four fields or the organization's name.
bool liveResultMatches(const LiveResult& result, const QString& normalizedQuery);
// Organization name, then serial number, both compared plainly.
bool liveResultOrderedBefore(const LiveResult& a, const LiveResult& b);
// The shown list for the current query: filtered, ordered (stable), cut to 500 or 1000 rows.
QList<LiveResult> filterLiveResults(const QList<LiveResult>& results, const QString& query);

// Status texts of a run.
QString liveStartingText(qsizetype organizations);
QString liveSearchingText(qsizetype position, qsizetype organizations, const QString& name);
QString liveCompletedText(qsizetype matches, qsizetype organizations, qsizetype failures);
inline const QString kLiveEmptyQueryText = QStringLiteral("Enter a query to search live across organizations.");
inline const QString kLiveCancelledText = QStringLiteral("Live search cancelled.");
inline const QString kQueryChangedText =
    QStringLiteral("Query changed. Run live search again to refresh cross-organization results.");
