/*
 * Decides which index rows a search shows and in what order, working on lists in memory and
 * keeping no state between calls. filterIndexEntries ties the helpers together: it normalizes the
 * query once, keeps the rows that pass the freshness and text tests, sorts them and cuts the list.
 * The text tests lower-case the field but not the query, so an unnormalized query with a capital
 * letter would match nothing.
 */
#include "search/IndexedSearch.h"

#include "common/RelativeTime.h"

#include <algorithm>

QString freshnessFilterRawValue(FreshnessFilter filter) {
    switch (filter) {
    case FreshnessFilter::All:
        return QStringLiteral("All");
    case FreshnessFilter::Fresh:
        return QStringLiteral("Fresh");
    case FreshnessFilter::Stale:
        return QStringLiteral("Stale");
    }
    return {};
}

// The match is exact and case-sensitive: "Fresh" is found, "fresh" gives no value. Going through
// freshnessFilterRawValue keeps both directions in step.
std::optional<FreshnessFilter> freshnessFilterFromRawValue(const QString& raw) {
    for (FreshnessFilter f : allFreshnessFilters())
        if (freshnessFilterRawValue(f) == raw)
            return f;
    return std::nullopt;
}

QList<FreshnessFilter> allFreshnessFilters() {
    return {FreshnessFilter::All, FreshnessFilter::Fresh, FreshnessFilter::Stale};
}

QString normalizeSearchQuery(const QString& query) {
    return query.trimmed().toLower();
}

namespace {
// UTF-16 code units reordered so that comparing them compares code points: surrogates (U+D800-DFFF,
// which stand for code points above U+FFFF) move above U+E000-FFFF.
inline uint scalarOrderKey(char16_t unit) {
    // The two upper ranges swap places without overlapping: 0xE000-0xFFFF becomes 0xD800-0xF7FF,
    // and 0xD800-0xDFFF becomes 0xF800-0xFFFF. So U+1F600, whose first unit is 0xD83D, gets 0xF83D
    // and sorts after U+FF21, which gets 0xF721.
    if (unit >= 0xE000)
        return unit - 0x800;
    if (unit >= 0xD800)
        return unit + 0x2000;
    return unit;
}

bool containsLowered(const QString& field, const QString& query) {
    return field.toLower().contains(query);
}
} // namespace

int plainTextCompare(const QString& a, const QString& b) {
    const qsizetype n = std::min(a.size(), b.size());
    const char16_t* pa = reinterpret_cast<const char16_t*>(a.utf16());
    const char16_t* pb = reinterpret_cast<const char16_t*>(b.utf16());
    for (qsizetype i = 0; i < n; ++i) {
        // The first differing unit decides. Different units have different keys, so a tie is
        // impossible here.
        if (pa[i] != pb[i])
            return scalarOrderKey(pa[i]) < scalarOrderKey(pb[i]) ? -1 : 1;
    }
    // With no difference in the shared length, the shorter text comes first: "AB" before "ABC".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool plainTextLess(const QString& a, const QString& b) {
    return plainTextCompare(a, b) < 0;
}

bool entryMatches(const GlobalDeviceIndexEntry& e, const QString& q) {
    return containsLowered(e.serialNumber, q) || containsLowered(e.model, q) || containsLowered(e.imei, q) ||
           containsLowered(e.orderNumber, q) || containsLowered(e.organizationName, q) ||
           containsLowered(e.assignedServerName, q);
}

bool entryOrderedBefore(const GlobalDeviceIndexEntry& a, const GlobalDeviceIndexEntry& b) {
    const qint64 ta = a.lastSyncedAt.toMSecsSinceEpoch();
    const qint64 tb = b.lastSyncedAt.toMSecsSinceEpoch();
    if (ta != tb)
        return ta > tb;
    if (const int c = plainTextCompare(a.organizationName, b.organizationName))
        return c < 0;
    return plainTextLess(a.serialNumber, b.serialNumber);
}

bool isStale(const GlobalDeviceIndexEntry& entry, const QDateTime& now, double staleThresholdSeconds) {
    // Dividing by 1000.0 keeps the milliseconds: at a threshold of 86400, an age of 86400.001
    // seconds is stale.
    const double age = double(now.toMSecsSinceEpoch() - entry.lastSyncedAt.toMSecsSinceEpoch()) / 1000.0;
    return age > staleThresholdSeconds;
}

bool passesFreshness(const GlobalDeviceIndexEntry& entry, FreshnessFilter filter, const QDateTime& now,
                     double staleThresholdSeconds) {
    switch (filter) {
    case FreshnessFilter::All:
        return true;
    case FreshnessFilter::Fresh:
        return !isStale(entry, now, staleThresholdSeconds);
    case FreshnessFilter::Stale:
        return isStale(entry, now, staleThresholdSeconds);
    }
    return true;
}

QList<GlobalDeviceIndexEntry> filterIndexEntries(const QList<GlobalDeviceIndexEntry>& entries, const QString& query,
                                                 FreshnessFilter filter, const QDateTime& now,
                                                 double staleThresholdSeconds) {
    const QString q = normalizeSearchQuery(query);
    QList<GlobalDeviceIndexEntry> kept;
    for (const GlobalDeviceIndexEntry& e : entries)
        if (passesFreshness(e, filter, now, staleThresholdSeconds) && (q.isEmpty() || entryMatches(e, q)))
            kept.append(e);
    // Sorting comes before the cut, so the rows dropped are the last in display order. Rows equal
    // in all three sort keys keep their input order.
    std::stable_sort(kept.begin(), kept.end(), entryOrderedBefore);
    // The limit follows the normalized query, so a query of spaces counts as empty and gets 200
    // rows.
    const int limit = q.isEmpty() ? kIndexedLimitEmptyQuery : kIndexedLimitQuery;
    if (kept.size() > limit)
        kept.resize(limit);
    return kept;
}

QString syncedLabel(const QDateTime& date, const QDateTime& now) {
    return QStringLiteral("Synced ") + relativeTimeText(date, now);
}
