#pragma once

#include "store/Records.h"

#include <QHash>
#include <QList>
#include <QLocale>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

inline constexpr const char* kDiagnosticsEventPageSizeKey = "pelloran.diagnostics_event_page_size";
inline constexpr qint64 kDefaultEventPageSize = 100;
// The sentinel of the kind and organization filters, and the first entry of both pickers.
inline constexpr const char* kAllFilter = "all";
inline constexpr const char* kUnknownOrganization = "Unknown Organization";
inline constexpr int kMinPassphraseLength = 10;

// The choices of the page-size picker and the set of valid page sizes.
QList<qint64> eventPageSizeOptions();

enum class EventSeverityFilter { All, Info, Warning, Error };
QList<EventSeverityFilter> allEventSeverityFilters();
QString severityRawValue(EventSeverityFilter filter); // "all", "info", "warning", "error"
QString severityTitle(EventSeverityFilter filter);    // "All", "Info", "Warning", "Error"
// Exactly one of the four lower-case raw values; anything else gives none.
std::optional<EventSeverityFilter> severityFromRawValue(const QString& raw);

// The three lists the main window hands to the diagnostics sheet.
struct DiagnosticsInputs {
    QList<Item> organizations;              // store order
    QList<OrganizationSyncMetrics> metrics; // store order
    QList<SyncAuditEvent> events;           // newest first
};

// Where the sheet reads the three lists from, each on its own, so a change that leaves the audit trail
// as it was (a metrics write after every live lookup) does not read and prepare 50,000 events again.
struct DiagnosticsSources {
    std::function<QList<Item>()> organizations;
    std::function<QList<OrganizationSyncMetrics>()> metrics;
    std::function<QList<SyncAuditEvent>()> events;
};

// The event filters and the page, as the sheet holds them.
struct EventFilterState {
    QString searchText; // as typed
    EventSeverityFilter severity = EventSeverityFilter::All;
    QString eventKind = QString::fromLatin1(kAllFilter);
    QString organizationName = QString::fromLatin1(kAllFilter);
    qint64 pageIndex = 0;
    qint64 storedPageSize = kDefaultEventPageSize; // the stored preference, possibly not an option

    // Whether all four filters are at rest (the search text tested as stored, not trimmed).
    bool filtersAtRest() const;
};

// Everything the event browser, the report and the exports read of the event list, computed in one pass.
struct EventQuery {
    QList<qsizetype> searchFiltered;           // positions in `events` passing search, kind and organization
    QList<qsizetype> filtered;                 // ... and the severity filter
    std::array<qsizetype, 4> severityCounts{}; // per EventSeverityFilter, over searchFiltered
    qint64 pageSize = kDefaultEventPageSize;   // the page size in use
    qint64 lastPageIndex = 0;
    qint64 currentPage = 0; // the stored index clamped to the last page
    qsizetype pageStart = 0;
    qsizetype pageEnd = 0; // exclusive, positions in `filtered`
    QString summary;

    QList<qsizetype> pagePositions() const { return filtered.mid(pageStart, pageEnd - pageStart); }
};

// The derived values of the diagnostics sheet: names, the metrics order, the picker options, the event
// filters, paging and the passphrase rule. Holds the three input lists plus what makes a keystroke
// cheap at 50,000 events: each event's search text and severity word, prepared once per list.
class DiagnosticsModel {
public:
    explicit DiagnosticsModel(QLocale locale = QLocale());

    void setInputs(DiagnosticsInputs inputs);
    // Replaces the organizations and metrics but keeps the events and what was prepared from them.
    void setOrganizationsAndMetrics(QList<Item> organizations, QList<OrganizationSyncMetrics> metrics);
    const DiagnosticsInputs& inputs() const { return m_inputs; }
    const QLocale& locale() const { return m_locale; }

    QHash<QUuid, QString> organizationNameByID() const { return m_nameByID; }
    // The organization's name, or "Unknown Organization".
    QString organizationName(const QUuid& id) const;
    // A copy of the metrics, ordered by organization name (locale-aware, case-insensitive, stable).
    QList<OrganizationSyncMetrics> sortedMetrics() const;

    // "all" followed by the distinct kinds / names, sorted plainly.
    QStringList availableEventKinds() const;
    QStringList availableOrganizationNames() const;

    static QString normalizedQuery(const QString& searchText);
    // Kind, organization and search tests for one event (query already normalized).
    bool eventMatchesFilters(qsizetype position, const EventFilterState& state, const QString& query) const;
    EventQuery query(const EventFilterState& state) const;

    // Each event's severity trimmed and lower-cased.
    const QString& normalizedSeverity(qsizetype position) const { return m_severity.at(position); }

    static qint64 effectivePageSize(qint64 storedPageSize);
    static int userPerceivedLength(const QString& text);
    static bool canExportEncryptedBundle(const QString& passphrase, const QString& confirmation);

private:
    QLocale m_locale;
    DiagnosticsInputs m_inputs;
    QHash<QUuid, QString> m_nameByID;
    QStringList m_haystack; // organizationName, kind, severity, message, details joined, lower-cased
    QStringList m_severity;
    QList<SyncAuditEvent> m_previousEvents; // what m_haystack and m_severity were made from
    QStringList m_kinds;
    QStringList m_organizationNames;
    QSet<QString> m_eventOrganizationNames;
};
