#pragma once

#include "api/SyncCoordinator.h"
#include "diagnostics/DiagnosticsModel.h"
#include "diagnostics/JsonWriter.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <optional>

// How dates of the report and the CSV are written: the abbreviated date with a time of day including
// seconds, in a locale and time zone (the user's own unless a test injects others).
class DiagnosticsDateFormat {
public:
    DiagnosticsDateFormat(QLocale locale = QLocale(), QTimeZone zone = QTimeZone::systemTimeZone());
    QString dateText(const QDateTime& when) const;
    const QLocale& locale() const { return m_locale; }

private:
    QLocale m_locale;
    QTimeZone m_zone;
    QString m_format;
};

// "%.1f": one digit after a point, never localized.
QString durationText(double seconds);
// ISO 8601 in UTC with whole seconds and "Z".
QString isoDateText(const QDateTime& when);
// A date relative to `now` in abbreviated units ("5 min. ago", "in 2 hr.", "now").
QString relativeDateText(const QDateTime& when, const QDateTime& now);

// What an export reads of the sheet besides the lists: the filters and page, the last coordinator
// snapshot and the stored retention settings.
struct DiagnosticsExportInput {
    const DiagnosticsModel* model = nullptr;
    EventFilterState filters;
    std::optional<SyncCoordinator::DiagnosticsSnapshot> snapshot;
    qint64 retentionMaxEntries = 5000;
    qint64 retentionMaxAgeDays = 30;
};

JsonValue organizationMetricsPayloadRow(const OrganizationSyncMetrics& metrics, const QString& organizationName);
JsonValue auditEventPayloadRow(const SyncAuditEvent& event);
// The diagnostics payload: filters, retention, coordinator, every metrics row by name, every filtered event.
JsonValue diagnosticsPayload(const DiagnosticsExportInput& input, const EventQuery& query, const QDateTime& now);
// The payload as the JSON export writes it (with one final line feed); absent when it cannot be written.
std::optional<QString> diagnosticsJSONText(const JsonValue& payload);

// The plain-text report (lines joined by LF, none after the last).
QString diagnosticsReport(const DiagnosticsExportInput& input, const EventQuery& query, const QDateTime& now,
                          const DiagnosticsDateFormat& format);
// The two-table CSV (every line ended by LF).
QString diagnosticsCSV(const DiagnosticsExportInput& input, const EventQuery& query,
                       const DiagnosticsDateFormat& format);
