/*
 * Holds the rules of a live search: the order in which organizations are searched, which devices
 * match, how the results are listed and what the status texts say. Matching has two levels, as
 * liveResultMatches adds the organization name to the device fields. Organizations are ordered by
 * a collator but results by plain comparison, which puts "Beta" before "alpha", so the two orders
 * can differ.
 */
#include "search/LiveSearch.h"

#include "search/IndexedSearch.h"

#include <QCollator>

#include <algorithm>

QString LiveResult::id() const {
    // The organization is part of the id, so the same API id in two organizations gives two
    // distinct ids.
    return uuidText(organizationID) + QLatin1Char('|') + device.apiID;
}

bool organizationOrderedBefore(const Item& a, const Item& b) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator.compare(a.name, b.name) < 0;
}

QList<Item> organizationsInSearchOrder(QList<Item> organizations) {
    // One collator serves the whole sort, where organizationOrderedBefore would build a new one
    // for each comparison.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(organizations.begin(), organizations.end(),
                     [&](const Item& a, const Item& b) { return collator.compare(a.name, b.name) < 0; });
    return organizations;
}

namespace {
bool has(const QString& field, const QString& query) {
    return field.toLower().contains(query);
}
} // namespace

bool liveDeviceMatches(const MSPDevice& d, const QString& q) {
    return has(d.serialNumber, q) || has(d.model, q) || has(d.imei, q) || has(d.orderNumber, q);
}

bool liveResultMatches(const LiveResult& r, const QString& q) {
    return liveDeviceMatches(r.device, q) || has(r.organizationName, q);
}

bool liveResultOrderedBefore(const LiveResult& a, const LiveResult& b) {
    if (const int c = plainTextCompare(a.organizationName, b.organizationName))
        return c < 0;
    return plainTextLess(a.device.serialNumber, b.device.serialNumber);
}

QList<LiveResult> filterLiveResults(const QList<LiveResult>& results, const QString& query) {
    const QString q = normalizeSearchQuery(query);
    QList<LiveResult> shown;
    if (q.isEmpty()) {
        shown = results;
    } else {
        for (const LiveResult& r : results)
            if (liveResultMatches(r, q))
                shown.append(r);
    }
    // The cut must follow the sort; otherwise the rows kept would depend on the order in which
    // results arrived.
    std::stable_sort(shown.begin(), shown.end(), liveResultOrderedBefore);
    const int limit = q.isEmpty() ? kLiveLimitEmptyQuery : kLiveLimitQuery;
    if (shown.size() > limit)
        shown.resize(limit);
    return shown;
}

QString liveStartingText(qsizetype organizations) {
    return QStringLiteral("Starting live search across %1 organization(s)...").arg(organizations);
}

QString liveSearchingText(qsizetype position, qsizetype organizations, const QString& name) {
    // The name is appended after the placeholders are filled, so a "%1" inside it stays as it is.
    return QStringLiteral("Searching %1/%2: ").arg(position).arg(organizations) + name;
}

QString liveCompletedText(qsizetype matches, qsizetype organizations, qsizetype failures) {
    QString text =
        QStringLiteral("Live search complete. %1 match(es) across %2 org(s)").arg(matches).arg(organizations);
    // With 3 matches, 5 organizations and 1 failure, both parts appear before the closing full
    // stop; with no failures the second is left out.
    if (failures > 0)
        text += QStringLiteral(" \u2022 %1 org(s) failed").arg(failures);
    return text + QLatin1Char('.');
}
