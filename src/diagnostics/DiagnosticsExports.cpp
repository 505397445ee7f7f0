/*
 * Turns a DiagnosticsModel and one EventQuery made from it into three exports: a JSON payload, a
 * plain-text report and a two-table CSV. The query holds positions into the model's event list, so
 * it must come from the same model with its inputs unchanged since. The payload and the CSV walk
 * all filtered events, while the report walks just the current page. Payload dates are ISO 8601 in
 * UTC; the report and the CSV write theirs through DiagnosticsDateFormat, which works out its
 * format string once. The export functions read input.model without a check, so it must be set
 * before the call.
 */
#include "diagnostics/DiagnosticsExports.h"

#include "common/CsvText.h"

#include <cmath>

namespace {

// Drops every run of `letter` outside quoted literals (a date or time format's field), together with
// the brackets that enclose nothing else once it is gone; quoted text stays as it is.
QString withoutField(const QString& format, QChar letter) {
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        // The quote marks are copied along with the text, so literals still parse as literals in
        // the result. A doubled quote flips the flag twice and leaves it as it was.
        if (c == u'\'') {
            quoted = !quoted;
            out += c;
        } else if (!quoted && c == letter) {
            // Stops on the last letter of the run, and the loop's own increment steps past it, so
            // "t" and "tttt" both go as one field.
            while (i + 1 < format.size() && format.at(i + 1) == letter)
                ++i;
            // With "HH:mm:ss (t)" the output so far ends in "(" and the next character is ")": the
            // first is chopped, the second skipped, and "HH:mm:ss " is left for the caller to
            // trim.
            if (out.endsWith(u'(') && i + 1 < format.size() && format.at(i + 1) == u')') {
                out.chop(1);
                ++i;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// Blanks and commas left at either end once a field has gone ("dddd, d MMMM" or the Arabic comma).
QString trimmedSeparators(QString f) {
    auto separator = [](QChar c) { return c.isSpace() || c == u',' || c == QChar(0x060C); };
    // The emptiness checks guard front() and back(): a format made of separators alone shrinks to
    // an empty string. ", MMM d, yyyy" becomes "MMM d, yyyy", and the inner comma stays.
    while (!f.isEmpty() && separator(f.front()))
        f.remove(0, 1);
    while (!f.isEmpty() && separator(f.back()))
        f.chop(1);
    return f;
}

// The locale's long date without the weekday and with abbreviated month names.
QString abbreviatedDateFormat(const QLocale& locale) {
    QString f = locale.dateFormat(QLocale::LongFormat);
    // Three or more "d" are the weekday; the day of the month takes one or two.
    QString cleaned;
    bool quoted = false;
    for (qsizetype i = 0; i < f.size(); ++i) {
        if (f.at(i) == u'\'')
            quoted = !quoted;
        // The run stays 0 inside a quoted literal, so the "d" of the word in "d 'de' MMMM" is
        // copied as text and not taken for a field.
        qsizetype run = 0;
        while (!quoted && i + run < f.size() && f.at(i + run) == u'd')
            ++run;
        // The weekday is dropped whole. For "dddd" the run is 4, i moves on by 3 and the loop's
        // increment takes the fourth letter.
        if (run >= 3) {
            i += run - 1;
            continue;
        }
        // A day of the month is copied as a unit, because looking at it letter by letter would
        // measure the run again from its middle.
        if (run > 0) {
            cleaned += f.mid(i, run);
            i += run - 1;
            continue;
        }
        cleaned += f.at(i);
    }
    // Runs after the weekday is gone, and the separators are trimmed last because the removal is
    // what exposes them: "dddd, d MMMM yyyy" turns into ", d MMMM yyyy", then ", d MMM yyyy", then
    // "d MMM yyyy".
    cleaned.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return trimmedSeparators(cleaned);
}

// The locale's time with seconds, without the zone name.
QString timeWithSecondsFormat(const QLocale& locale) {
    // The long time format is used because it carries the seconds; its zone field "t" is taken out
    // and the blank before it trimmed, so "h:mm:ss AP t" gives "h:mm:ss AP".
    return withoutField(locale.timeFormat(QLocale::LongFormat), u't').trimmed();
}

} // namespace

// The body reads m_locale and not the parameter, which has been moved from by then.
DiagnosticsDateFormat::DiagnosticsDateFormat(QLocale locale, QTimeZone zone)
    : m_locale(std::move(locale)), m_zone(std::move(zone)) {
    // The quotes keep "at" literal; bare, its letters would be read as the AM/PM and time zone
    // fields. An English format comes out like "MMM d, yyyy' at 'h:mm:ss AP"; other languages join
    // date and time with a comma.
    const QString joiner = m_locale.language() == QLocale::English ? QStringLiteral("' at '") : QStringLiteral(", ");
    m_format = abbreviatedDateFormat(m_locale) + joiner + timeWithSecondsFormat(m_locale);
}

// Converts to the configured zone before formatting. The text names no zone, so dates recorded in
// different zones can be compared only because they all pass through this step.
QString DiagnosticsDateFormat::dateText(const QDateTime& when) const {
    return m_locale.toString(when.toTimeZone(m_zone), m_format);
}

// The CSV writes this text without quoting, so the point matters there: a decimal comma would
// split the column. 12.34 gives "12.3" and 0 gives "0.0".
QString durationText(double seconds) {
    return QString::asprintf("%.1f", seconds);
}

// The "Z" is mere literal text, so toUTC() has to come first for it to be true: 14:30 at UTC+2 is
// written as 12:30:00Z. Fractions of a second are dropped, not rounded.
QString isoDateText(const QDateTime& when) {
    return when.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Picks the largest unit that fits and cuts the rest off by integer division. The sign of the
// difference chooses the wording: negative means `when` lies before `now`.
QString relativeDateText(const QDateTime& when, const QDateTime& now) {
    const qint64 delta = now.secsTo(when);
    const qint64 magnitude = std::llabs(delta);
    // Differences under one second come out as 0 from secsTo() and read as "now", without "ago" or
    // "in".
    if (magnitude < 1)
        return QStringLiteral("now");
    QString amount;
    // The limits rise, so the first match wins: 59 s is "59 sec.", 119 s is "1 min.", 29 days is
    // "4 wk." and 364 days is "12 mo.". Months count as 30 days and years as 365, regardless of
    // the calendar.
    if (magnitude < 60)
        amount = QStringLiteral("%1 sec.").arg(magnitude);
    else if (magnitude < 3600)
        amount = QStringLiteral("%1 min.").arg(magnitude / 60);
    else if (magnitude < 86400)
        amount = QStringLiteral("%1 hr.").arg(magnitude / 3600);
    else if (magnitude < 7 * 86400)
        amount = magnitude / 86400 == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(magnitude / 86400);
    else if (magnitude < 30 * 86400)
        amount = QStringLiteral("%1 wk.").arg(magnitude / (7 * 86400));
    else if (magnitude < 365 * 86400)
        amount = QStringLiteral("%1 mo.").arg(magnitude / (30 * 86400));
    else
        amount = QStringLiteral("%1 yr.").arg(magnitude / (365 * 86400));
    return delta < 0 ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
}

// The name is passed in because the metrics row carries just the organization's id; the caller
// looks it up in the model.
JsonValue organizationMetricsPayloadRow(const OrganizationSyncMetrics& m, const QString& organizationName) {
    JsonValue row = JsonValue::object();
    row.reserve(11);
    row.insert(QStringLiteral("organizationID"), uuidText(m.organizationID));
    row.insert(QStringLiteral("organizationName"), organizationName);
    // The key is inserted even when there was no run, so rows have the same set of keys whatever
    // their state.
    row.insert(QStringLiteral("lastRunAt"), m.lastRunAt ? JsonValue(isoDateText(*m.lastRunAt)) : JsonValue());
    row.insert(QStringLiteral("lastRunDurationSeconds"), m.lastRunDurationSeconds);
    row.insert(QStringLiteral("lastRunSucceeded"), m.lastRunSucceeded);
    row.insert(QStringLiteral("rateLimit429Count"), m.rateLimit429Count);
    row.insert(QStringLiteral("lookupCount"), m.lookupCount);
    row.insert(QStringLiteral("lookupSuccessCount"), m.lookupSuccessCount);
    row.insert(QStringLiteral("lookupUnavailableCount"), m.lookupUnavailableCount);
    row.insert(QStringLiteral("lookupFailedCount"), m.lookupFailedCount);
    row.insert(QStringLiteral("updatedAt"), isoDateText(m.updatedAt));
    return row;
}

JsonValue auditEventPayloadRow(const SyncAuditEvent& e) {
    JsonValue row = JsonValue::object();
    row.reserve(7);
    row.insert(QStringLiteral("occurredAt"), isoDateText(e.occurredAt));
    // The id is optional in an event, and its key stays in the row either way. The name beside it
    // is the one recorded in the event, not a lookup by id, so it can differ from the
    // organization's present name.
    row.insert(QStringLiteral("organizationID"),
               e.organizationID ? JsonValue(uuidText(*e.organizationID)) : JsonValue());
    row.insert(QStringLiteral("organizationName"), e.organizationName);
    row.insert(QStringLiteral("eventKind"), e.eventKind);
    row.insert(QStringLiteral("severity"), e.severity);
    row.insert(QStringLiteral("message"), e.message);
    row.insert(QStringLiteral("details"), e.details);
    return row;
}

// Builds the tree that diagnosticsJSONText() writes out. `now` is a parameter, so the output
// depends on the arguments alone and one call uses a single timestamp.
JsonValue diagnosticsPayload(const DiagnosticsExportInput& input, const EventQuery& query, const QDateTime& now) {
    const DiagnosticsModel& model = *input.model;
    JsonValue payload = JsonValue::object();
    payload.insert(QStringLiteral("generatedAt"), isoDateText(now));

    JsonValue filters = JsonValue::object();
    // The filters are recorded as chosen, with the search text neither trimmed nor lower-cased,
    // though matching uses the normalized form.
    filters.insert(QStringLiteral("severity"), severityRawValue(input.filters.severity));
    filters.insert(QStringLiteral("eventKind"), input.filters.eventKind);
    filters.insert(QStringLiteral("organizationName"), input.filters.organizationName);
    filters.insert(QStringLiteral("query"), input.filters.searchText);
    payload.insert(QStringLiteral("filters"), std::move(filters));

    JsonValue retention = JsonValue::object();
    retention.insert(QStringLiteral("maxEntries"), input.retentionMaxEntries);
    retention.insert(QStringLiteral("maxAgeDays"), input.retentionMaxAgeDays);
    payload.insert(QStringLiteral("retentionPolicy"), std::move(retention));

    // Without a snapshot the array is still inserted, just empty; the report leaves its section
    // out instead.
    JsonValue coordinator = JsonValue::array();
    if (input.snapshot) {
        for (const SyncCoordinator::EndpointDiagnostics& d : input.snapshot->endpoints) {
            JsonValue row = JsonValue::object();
            row.insert(QStringLiteral("endpoint"), d.endpointName);
            row.insert(QStringLiteral("activeBucketCount"), d.activeBucketCount);
            row.insert(QStringLiteral("throttledBucketCount"), d.throttledBucketCount);
            row.insert(QStringLiteral("globalCooldownRemainingSeconds"), d.globalCooldownRemainingSeconds);
            row.insert(QStringLiteral("globalConsecutiveThrottleCount"), d.globalConsecutiveThrottleCount);
            coordinator.append(std::move(row));
        }
    }
    payload.insert(QStringLiteral("coordinator"), std::move(coordinator));

    JsonValue organizations = JsonValue::array();
    // sortedMetrics() sorts anew and returns a fresh list on each call, so the result is kept in a
    // local for both the size and the loop.
    const QList<OrganizationSyncMetrics> metrics = model.sortedMetrics();
    organizations.reserve(metrics.size());
    for (const OrganizationSyncMetrics& m : metrics)
        organizations.append(organizationMetricsPayloadRow(m, model.organizationName(m.organizationID)));
    payload.insert(QStringLiteral("organizations"), std::move(organizations));

    JsonValue events = JsonValue::array();
    events.reserve(query.filtered.size());
    // Each entry is a position in the model's whole event list, not a row id. All pages are
    // covered, in the order the query found them.
    for (qsizetype position : query.filtered)
        events.append(auditEventPayloadRow(model.inputs().events.at(position)));
    payload.insert(QStringLiteral("events"), std::move(events));
    return payload;
}

// A failed write is passed on as an absent value, so a caller can tell it from a document with
// little in it.
std::optional<QString> diagnosticsJSONText(const JsonValue& payload) {
    const std::optional<QByteArray> bytes = writePrettySortedJson(payload);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes) + u'\n';
}

// Builds the text as a list of lines joined at the end, where an empty string in the list becomes
// a blank line between sections.
QString diagnosticsReport(const DiagnosticsExportInput& input, const EventQuery& query, const QDateTime& now,
                          const DiagnosticsDateFormat& format) {
    const DiagnosticsModel& model = *input.model;
    QStringList lines;
    lines << QStringLiteral("Pelloran Sync Diagnostics Report");
    lines << QStringLiteral("Generated: ") + format.dateText(now);
    lines << QStringLiteral("Filters: severity=") + severityRawValue(input.filters.severity) +
                 QStringLiteral(", event=") + input.filters.eventKind + QStringLiteral(", organization=") +
                 input.filters.organizationName + QStringLiteral(", query=") + input.filters.searchText;
    lines << QString();
    // Tests for the snapshot, not for endpoints: a snapshot with none still gets its heading and
    // blank line.
    if (input.snapshot) {
        lines << QStringLiteral("Coordinator");
        for (const SyncCoordinator::EndpointDiagnostics& d : input.snapshot->endpoints)
            lines << QStringLiteral("- ") + d.endpointName + QStringLiteral(": active=") +
                         QString::number(d.activeBucketCount) + QStringLiteral(", throttled=") +
                         QString::number(d.throttledBucketCount) + QStringLiteral(", cooldown=") +
                         QString::number(d.globalCooldownRemainingSeconds) + QStringLiteral("s, streak=") +
                         QString::number(d.globalConsecutiveThrottleCount);
        lines << QString();
    }
    lines << QStringLiteral("Organizations");
    for (const OrganizationSyncMetrics& m : model.sortedMetrics()) {
        // Built by appending: outside text may hold "%1" and must not be taken for a placeholder.
        lines << QStringLiteral("- ") + model.organizationName(m.organizationID) + QStringLiteral(": lastRun=") +
                     (m.lastRunAt ? format.dateText(*m.lastRunAt) : QStringLiteral("never")) +
                     QStringLiteral(", duration=") + durationText(m.lastRunDurationSeconds) +
                     QStringLiteral("s, lookups=") + QString::number(m.lookupCount) + QStringLiteral(", 429=") +
                     QString::number(m.rateLimit429Count) + QStringLiteral(", success=") +
                     QString::number(m.lookupSuccessCount) + QStringLiteral(", unavailable=") +
                     QString::number(m.lookupUnavailableCount) + QStringLiteral(", failed=") +
                     QString::number(m.lookupFailedCount);
    }
    // An empty page drops the heading together with its blank line, so the report then ends with
    // the organizations.
    if (query.pageEnd > query.pageStart) {
        lines << QString();
        lines << QStringLiteral("Recent Events");
        for (qsizetype i = query.pageStart; i < query.pageEnd; ++i) {
            // Two steps of indexing: i counts within the filtered list, and the value there is the
            // position in the model's events. With pageStart 50 and pageEnd 100, entries 50 to 99
            // are written.
            const SyncAuditEvent& e = model.inputs().events.at(query.filtered.at(i));
            lines << QStringLiteral("- ") + format.dateText(e.occurredAt) + QStringLiteral(" [") + e.severity +
                         QStringLiteral("] ") + e.organizationName + QStringLiteral(" (") + e.eventKind +
                         QStringLiteral("): ") + e.message;
        }
    }
    return lines.join(u'\n');
}

// Writes one table for organizations and one for events, each with its own header and column
// count. Filters and coordinator data are not part of it.
QString diagnosticsCSV(const DiagnosticsExportInput& input, const EventQuery& query,
                       const DiagnosticsDateFormat& format) {
    const DiagnosticsModel& model = *input.model;
    QString out;
    // A rough guess at the final size to save reallocations; a longer text simply grows the
    // string.
    out.reserve(256 + query.filtered.size() * 160);
    out += QStringLiteral("organization,last_run,last_duration_seconds,lookup_count,rate_limit_429,lookup_success,"
                          "lookup_unavailable,lookup_failed,updated_at\n");
    for (const OrganizationSyncMetrics& m : model.sortedMetrics()) {
        // Only the texts go through the field rule: its formula guard would turn a negative number into text.
        appendCsvField(out, model.organizationName(m.organizationID));
        out += u',';
        appendCsvField(out, m.lastRunAt ? format.dateText(*m.lastRunAt) : QStringLiteral("never"));
        // The order of this list must match the header columns from last_duration_seconds to
        // lookup_failed. Each number brings its own leading comma, so the field before it must not
        // end with one.
        for (const QString& number :
             {durationText(m.lastRunDurationSeconds), QString::number(m.lookupCount),
              QString::number(m.rateLimit429Count), QString::number(m.lookupSuccessCount),
              QString::number(m.lookupUnavailableCount), QString::number(m.lookupFailedCount)}) {
            out += u',';
            out += number;
        }
        out += u',';
        appendCsvField(out, format.dateText(m.updatedAt));
        out += u'\n';
    }
    // The blank line is what separates the two tables; a reader that expects one table has to
    // split here.
    out += u'\n';
    out += QStringLiteral("occurred_at,organization,event_kind,severity,message,details\n");
    for (qsizetype position : query.filtered) {
        const SyncAuditEvent& e = model.inputs().events.at(position);
        // The values follow the order of the events header. All six are texts, so the whole line
        // can go through csvLine().
        out +=
            csvLine({format.dateText(e.occurredAt), e.organizationName, e.eventKind, e.severity, e.message, e.details});
    }
    return out;
}
