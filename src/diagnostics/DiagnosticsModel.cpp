#include "diagnostics/DiagnosticsModel.h"

#include <QCollator>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>

QList<qint64> eventPageSizeOptions() { return {50, 100, 250, 500}; }

QList<EventSeverityFilter> allEventSeverityFilters() {
    return {EventSeverityFilter::All, EventSeverityFilter::Info, EventSeverityFilter::Warning,
            EventSeverityFilter::Error};
}

QString severityRawValue(EventSeverityFilter filter) {
    switch (filter) {
    case EventSeverityFilter::All: return QStringLiteral("all");
    case EventSeverityFilter::Info: return QStringLiteral("info");
    case EventSeverityFilter::Warning: return QStringLiteral("warning");
    case EventSeverityFilter::Error: return QStringLiteral("error");
    }
    return {};
}

QString severityTitle(EventSeverityFilter filter) {
    switch (filter) {
    case EventSeverityFilter::All: return QStringLiteral("All");
    case EventSeverityFilter::Info: return QStringLiteral("Info");
    case EventSeverityFilter::Warning: return QStringLiteral("Warning");
    case EventSeverityFilter::Error: return QStringLiteral("Error");
    }
    return {};
}

std::optional<EventSeverityFilter> severityFromRawValue(const QString& raw) {
    for (EventSeverityFilter f : allEventSeverityFilters())
        if (severityRawValue(f) == raw)
            return f;
    return std::nullopt;
}

bool EventFilterState::filtersAtRest() const {
    return searchText.isEmpty() && severity == EventSeverityFilter::All && eventKind == QLatin1String(kAllFilter) &&
           organizationName == QLatin1String(kAllFilter);
}

DiagnosticsModel::DiagnosticsModel(QLocale locale) : m_locale(std::move(locale)) {}

void DiagnosticsModel::setInputs(DiagnosticsInputs inputs) {
    m_inputs = std::move(inputs);
    m_nameByID.clear();
    for (const Item& item : m_inputs.organizations)
        m_nameByID.insert(item.id, item.name);

    const qsizetype n = m_inputs.events.size();
    m_haystack.clear();
    m_severity.clear();
    m_haystack.reserve(n);
    m_severity.reserve(n);
    QSet<QString> kinds;
    QSet<QString> names;
    for (const Item& item : m_inputs.organizations)
        names.insert(item.name);
    const QChar space(u' ');
    for (const SyncAuditEvent& e : m_inputs.events) {
        QString joined;
        joined.reserve(e.organizationName.size() + e.eventKind.size() + e.severity.size() + e.message.size() +
                       e.details.size() + 4);
        joined.append(e.organizationName).append(space).append(e.eventKind).append(space).append(e.severity)
            .append(space).append(e.message).append(space).append(e.details);
        m_haystack.append(joined.toLower());
        m_severity.append(e.severity.trimmed().toLower());
        kinds.insert(e.eventKind);
        names.insert(e.organizationName);
    }
    m_kinds = QStringList(kinds.begin(), kinds.end());
    std::sort(m_kinds.begin(), m_kinds.end());
    m_kinds.prepend(QString::fromLatin1(kAllFilter));
    m_organizationNames = QStringList(names.begin(), names.end());
    std::sort(m_organizationNames.begin(), m_organizationNames.end());
    m_organizationNames.prepend(QString::fromLatin1(kAllFilter));
}

QString DiagnosticsModel::organizationName(const QUuid& id) const {
    const auto it = m_nameByID.constFind(id);
    return it == m_nameByID.constEnd() ? QString::fromLatin1(kUnknownOrganization) : *it;
}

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

QStringList DiagnosticsModel::availableEventKinds() const { return m_kinds; }
QStringList DiagnosticsModel::availableOrganizationNames() const { return m_organizationNames; }

QString DiagnosticsModel::normalizedQuery(const QString& searchText) { return searchText.trimmed().toLower(); }

bool DiagnosticsModel::eventMatchesFilters(qsizetype position, const EventFilterState& state,
                                           const QString& query) const {
    const SyncAuditEvent& e = m_inputs.events.at(position);
    if (state.eventKind != QLatin1String(kAllFilter) && e.eventKind != state.eventKind)
        return false;
    if (state.organizationName != QLatin1String(kAllFilter) && e.organizationName != state.organizationName)
        return false;
    return query.isEmpty() || m_haystack.at(position).contains(query);
}

qint64 DiagnosticsModel::effectivePageSize(qint64 storedPageSize) {
    return eventPageSizeOptions().contains(storedPageSize) ? storedPageSize : kDefaultEventPageSize;
}

EventQuery DiagnosticsModel::query(const EventFilterState& state) const {
    EventQuery q;
    const QString normalized = normalizedQuery(state.searchText);
    const QString wanted = severityRawValue(state.severity);
    static const std::array<QString, 4> raw = {QStringLiteral("all"), QStringLiteral("info"),
                                                QStringLiteral("warning"), QStringLiteral("error")};
    const qsizetype n = m_inputs.events.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (!eventMatchesFilters(i, state, normalized))
            continue;
        q.searchFiltered.append(i);
        const QString& severity = m_severity.at(i);
        for (size_t s = 1; s < raw.size(); ++s)
            if (severity == raw[s])
                ++q.severityCounts[s];
        if (state.severity == EventSeverityFilter::All || severity == wanted)
            q.filtered.append(i);
    }
    q.severityCounts[0] = q.searchFiltered.size();

    q.pageSize = effectivePageSize(state.storedPageSize);
    const qsizetype count = q.filtered.size();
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

int DiagnosticsModel::userPerceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

bool DiagnosticsModel::canExportEncryptedBundle(const QString& passphrase, const QString& confirmation) {
    const QString p = passphrase.trimmed();
    return userPerceivedLength(p) >= kMinPassphraseLength && p == confirmation.trimmed();
}
