#pragma once

#include "store/Records.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Which index rows the "Freshness" picker keeps.
enum class FreshnessFilter { All, Fresh, Stale };

QString freshnessFilterRawValue(FreshnessFilter filter); // "All", "Fresh", "Stale"
std::optional<FreshnessFilter> freshnessFilterFromRawValue(const QString& raw);
QList<FreshnessFilter> allFreshnessFilters();

// The age after which an index row counts as stale, as the main window hands it to the search sheet.
inline constexpr double kSearchStaleThresholdSeconds = 86400;
// Rows of the indexed result list: with an empty query, and with a query.
inline constexpr int kIndexedLimitEmptyQuery = 200;
inline constexpr int kIndexedLimitQuery = 500;

// The query trimmed of whitespace and line breaks at both ends, then lower-cased.
QString normalizeSearchQuery(const QString& query);

// Texts compared by their Unicode scalar values: case-sensitive, not locale-aware ("Z" before "a").
bool plainTextLess(const QString& a, const QString& b);
int plainTextCompare(const QString& a, const QString& b);

// One of serial number, model, IMEI, order number, organization name or DMS name, lower-cased, holds the
// normalized query as a plain substring.
bool entryMatches(const GlobalDeviceIndexEntry& entry, const QString& normalizedQuery);
// Newest sync first, then organization name, then serial number (both plainly).
bool entryOrderedBefore(const GlobalDeviceIndexEntry& a, const GlobalDeviceIndexEntry& b);
// Older than the threshold; a row exactly the threshold old is still fresh, one synced in the future too.
bool isStale(const GlobalDeviceIndexEntry& entry, const QDateTime& now, double staleThresholdSeconds);
bool passesFreshness(const GlobalDeviceIndexEntry& entry, FreshnessFilter filter, const QDateTime& now,
                     double staleThresholdSeconds);

// The indexed result list computed straight from a list of rows in store order: freshness filter, text
// match, stable order, then the first 200 (empty query) or 500 rows. The search sheet gets the same list
// from IndexSearchEngine without holding the rows; this form states the rules and checks the engine.
QList<GlobalDeviceIndexEntry> filterIndexEntries(const QList<GlobalDeviceIndexEntry>& entries, const QString& query,
                                                 FreshnessFilter filter, const QDateTime& now,
                                                 double staleThresholdSeconds = kSearchStaleThresholdSeconds);

// "Synced " and how long ago.
QString syncedLabel(const QDateTime& date, const QDateTime& now);
