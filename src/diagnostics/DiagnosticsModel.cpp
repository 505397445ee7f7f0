/*
 * Holds the lists behind the diagnostics view and answers filter queries over the events.
 * setInputs() prepares a lower-cased search text and a normalized severity for each event, in
 * lists parallel to the events, and query() later scans these by position. Results are positions,
 * so they hold only until the next setInputs(). The picker options and the id-to-name map are
 * rebuilt with the inputs, and page numbers are brought into range on each query.
 */
#include "diagnostics/DiagnosticsModel.h"

#include <QCollator>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>

QList<qint64> eventPageSizeOptions() {
    return {50, 100, 250, 500};
}

QList<EventSeverityFilter> allEventSeverityFilters() {
    return {EventSeverityFilter::All, EventSeverityFilter::Info, EventSeverityFilter::Warning,
            EventSeverityFilter::Error};
}

// These texts go into the exports and are compared with the events' normalized severities, so they
// must stay lower case and agree with the table in query().
QString severityRawValue(EventSeverityFilter filter) {
    switch (filter) {
    case EventSeverityFilter::All:
        return QStringLiteral("all");
    case EventSeverityFilter::Info:
        return QStringLiteral("info");
    case EventSeverityFilter::Warning:
        return QStringLiteral("warning");
    case EventSeverityFilter::Error:
        return QStringLiteral("error");
    }
    return {};
}

QString severityTitle(EventSeverityFilter filter) {
    switch (filter) {
    case EventSeverityFilter::All:
        return QStringLiteral("All");
    case EventSeverityFilter::Info:
        return QStringLiteral("Info");
    case EventSeverityFilter::Warning:
        return QStringLiteral("Warning");
    case EventSeverityFilter::Error:
        return QStringLiteral("Error");
    }
    return {};
}

// Compares exactly, so "Warning" or an unknown text gives no value and the caller decides on a
// fallback.
std::optional<EventSeverityFilter> severityFromRawValue(const QString& raw) {
    for (EventSeverityFilter f : allEventSeverityFilters())
        if (severityRawValue(f) == raw)
            return f;
    return std::nullopt;
}

// Page index and page size don't count as filters, so turning a page leaves the state at rest.
bool EventFilterState::filtersAtRest() const {
    return searchText.isEmpty() && severity == EventSeverityFilter::All && eventKind == QLatin1String(kAllFilter) &&
           organizationName == QLatin1String(kAllFilter);
}

namespace {
// Plain order of the picker options: by code point, which UTF-8 bytes keep and UTF-16 units do not
// (a full-width letter sorts before an emoji by code point, after it by UTF-16 unit).
void sortByCodePoints(QStringList& list) {
    // Each string is encoded once and carried beside its key, not encoded again in every
    // comparison.
    QList<std::pair<QByteArray, QString>> keyed;
    keyed.reserve(list.size());
    for (const QString& s : list)
        keyed.append({s.toUtf8(), s});
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    list.clear();
    for (auto& k : keyed)
        list.append(std::move(k.second));
}
} // namespace

DiagnosticsModel::DiagnosticsModel(QLocale locale) : m_locale(std::move(locale)) {}

// Order matters here: m_haystack and m_severity still belong to m_previousEvents while the loop
// reads them, so the new lists are built in locals and all three are replaced together afterwards.
void DiagnosticsModel::setInputs(DiagnosticsInputs inputs) {
    m_inputs.events = std::move(inputs.events);
    const qsizetype n = m_inputs.events.size();
    // The search text of an event read before is reused; SQLite may hand a deleted row's id to a new row,
    // so the event itself must be the same, not only its id.
    QHash<qint64, qsizetype> previous;
    previous.reserve(m_previousEvents.size());
    // A row id of 0 is not used as a key, since several events may share it; such events have
    // their texts built on every call.
    for (qsizetype i = 0; i < m_previousEvents.size(); ++i)
        if (m_previousEvents.at(i).rowId != 0)
            previous.insert(m_previousEvents.at(i).rowId, i);
    QStringList haystack;
    QStringList severity;
    haystack.reserve(n);
    severity.reserve(n);
    QSet<QString> kinds;
    m_eventOrganizationNames.clear();
    const QChar space(u' ');
    for (const SyncAuditEvent& e : m_inputs.events) {
        const auto known = e.rowId != 0 ? previous.constFind(e.rowId) : previous.constEnd();
        if (known != previous.constEnd() && m_previousEvents.at(*known) == e) {
            haystack.append(m_haystack.at(*known));
            severity.append(m_severity.at(*known));
        } else {
            // The four extra characters are the blanks between the five fields. They keep
            // neighbouring words apart, though a search with a blank in it can match across two
            // fields.
            QString joined;
            joined.reserve(e.organizationName.size() + e.eventKind.size() + e.severity.size() + e.message.size() +
                           e.details.size() + 4);
            joined.append(e.organizationName)
                .append(space)
                .append(e.eventKind)
                .append(space)
                .append(e.severity)
                .append(space)
                .append(e.message)
                .append(space)
                .append(e.details);
            haystack.append(joined.toLower());
            // Stray blanks and capitals are removed here, so " Warning " counts as "warning" in
            // query().
            severity.append(e.severity.trimmed().toLower());
        }
        kinds.insert(e.eventKind);
        m_eventOrganizationNames.insert(e.organizationName);
    }
    m_haystack = std::move(haystack);
    m_severity = std::move(severity);
    m_previousEvents = m_inputs.events;
    // The set has removed duplicates but has no useful order, hence the sort. The "all" entry is
    // put in front afterwards so that sorting can't move it.
    m_kinds = QStringList(kinds.begin(), kinds.end());
    sortByCodePoints(m_kinds);
    m_kinds.prepend(QString::fromLatin1(kAllFilter));
    // Must follow the loop above, because it starts from the event organization names collected
    // there.
    setOrganizationsAndMetrics(std::move(inputs.organizations), std::move(inputs.metrics));
}

// Can run without new events: the search texts stay valid and only the names and metrics are
// rebuilt.
void DiagnosticsModel::setOrganizationsAndMetrics(QList<Item> organizations, QList<OrganizationSyncMetrics> metrics) {
    m_inputs.organizations = std::move(organizations);
    m_inputs.metrics = std::move(metrics);
    m_nameByID.clear();
    // Names found in events are kept among the options, so events of an organization no longer in
    // the list can still be filtered.
    QSet<QString> names = m_eventOrganizationNames;
    for (const Item& item : m_inputs.organizations) {
        m_nameByID.insert(item.id, item.name);
        names.insert(item.name);
    }
    m_organizationNames = QStringList(names.begin(), names.end());
    sortByCodePoints(m_organizationNames);
    m_organizationNames.prepend(QString::fromLatin1(kAllFilter));
}

QString DiagnosticsModel::organizationName(const QUuid& id) const {
    const auto it = m_nameByID.constFind(id);
    return it == m_nameByID.constEnd() ? QString::fromLatin1(kUnknownOrganization) : *it;
}

// Sorts positions by name under the locale's rules, ignoring case. The sort is stable, so rows
// with equal names, such as several unknown organizations, keep their input order.
QList<OrganizationSyncMetrics> DiagnosticsModel::sortedMetrics() const {
    QCollator collator(m_locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    QList<std::pair<QString, qsizetype>> keyed;
    keyed.reserve(m_inputs.metrics.size());
    for (qsizetype i = 0; i < m_inputs.metrics.size(); ++i)
        keyed.append({organizationName(m_inputs.metrics.at(i).organizationID), i});
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    QList<OrganizationSyncMetrics> sorted;
    sorted.reserve(keyed.size());
    for (const auto& k : keyed)
        sorted.append(m_inputs.metrics.at(k.second));
    return sorted;
}

QStringList DiagnosticsModel::availableEventKinds() const {
    return m_kinds;
}
QStringList DiagnosticsModel::availableOrganizationNames() const {
    return m_organizationNames;
}

QString DiagnosticsModel::normalizedQuery(const QString& searchText) {
    return searchText.trimmed().toLower();
}

// Leaves severity out on purpose of the counts: query() needs the events that pass everything else
// before it applies that filter.
bool DiagnosticsModel::eventMatchesFilters(qsizetype position, const EventFilterState& state,
                                           const QString& query) const {
    const SyncAuditEvent& e = m_inputs.events.at(position);
    if (state.eventKind != QLatin1String(kAllFilter) && e.eventKind != state.eventKind)
        return false;
    if (state.organizationName != QLatin1String(kAllFilter) && e.organizationName != state.organizationName)
        return false;
    return query.isEmpty() || m_haystack.at(position).contains(query);
}

// A stored size outside the offered options, such as 75, falls back to the default, so query()
// divides only by one of these values.
qint64 DiagnosticsModel::effectivePageSize(qint64 storedPageSize) {
    return eventPageSizeOptions().contains(storedPageSize) ? storedPageSize : kDefaultEventPageSize;
}

EventQuery DiagnosticsModel::query(const EventFilterState& state) const {
    EventQuery q;
    const QString normalized = normalizedQuery(state.searchText);
    const QString wanted = severityRawValue(state.severity);
    // The index in this table is also the index in severityCounts, so both must keep the same
    // order.
    static const std::array<QString, 4> raw = {QStringLiteral("all"), QStringLiteral("info"), QStringLiteral("warning"),
                                               QStringLiteral("error")};
    const qsizetype n = m_inputs.events.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (!eventMatchesFilters(i, state, normalized))
            continue;
        q.searchFiltered.append(i);
        const QString& severity = m_severity.at(i);
        // Starts at 1 because slot 0 is the total, filled in after the loop. An event with an
        // unknown severity is counted in the total alone.
        for (size_t s = 1; s < raw.size(); ++s)
            if (severity == raw[s])
                ++q.severityCounts[s];
        if (state.severity == EventSeverityFilter::All || severity == wanted)
            q.filtered.append(i);
    }
    q.severityCounts[0] = q.searchFiltered.size();

    q.pageSize = effectivePageSize(state.storedPageSize);
    const qsizetype count = q.filtered.size();
    // With 120 events and a page size of 50 the last index is 119 / 50 = 2. A requested page 7 is
    // clamped to 2, which covers positions 100 to 119 and reads "Showing 101-120 of 120".
    q.lastPageIndex = count == 0 ? 0 : std::max<qint64>(0, (count - 1) / q.pageSize);
    q.currentPage = std::clamp<qint64>(state.pageIndex, 0, q.lastPageIndex);
    if (count == 0) {
        q.summary = QStringLiteral("No events to display");
        return q;
    }
    q.pageStart = qsizetype(q.currentPage * q.pageSize);
    q.pageEnd = qsizetype(std::min<qint64>(q.pageStart + q.pageSize, count));
    if (q.pageEnd < q.pageStart)
        q.pageEnd = q.pageStart;
    q.summary = QStringLiteral("Showing %1-%2 of %3").arg(q.pageStart + 1).arg(q.pageEnd).arg(count);
    return q;
}

// Counts grapheme clusters, so a letter with a combining accent is one character. The finder
// starts at 0 and each step ends one cluster; an empty text gives 0.
int DiagnosticsModel::userPerceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// Both entries are trimmed before the checks, so outer blanks neither add length nor cause a
// mismatch.
bool DiagnosticsModel::canExportEncryptedBundle(const QString& passphrase, const QString& confirmation) {
    const QString p = passphrase.trimmed();
    return userPerceivedLength(p) >= kMinPassphraseLength && p == confirmation.trimmed();
}
