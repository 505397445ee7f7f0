/*
 * Keeps the lists, filters, page and prepared export texts of one diagnostics sheet in step and
 * announces changes through changed(). Lists go into m_model, recompute() turns them and m_filters
 * into m_query, and the exports read that result, so a change to lists or filters needs
 * recompute() before changed() goes out. reload() compares a cheap signature of the audit table
 * with the last one, then keeps the events, merges in new ones or reads them all again. An export
 * fills its text first and saveDocument() writes it later.
 */
#include "diagnostics/DiagnosticsSession.h"

#include "common/Clock.h"
#include "common/TextDocument.h"
#include "diagnostics/DiagnosticsExportCrypto.h"
#include "store/AuditTrail.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "store/SyncMetrics.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace {
QString key(const char* k) {
    return QString::fromLatin1(k);
}
} // namespace

// A null clock falls back to the system clock, and null settings mean default values throughout.
// m_model takes its locale from m_dateFormat, so m_dateFormat has to stay declared before it in
// the class.
DiagnosticsSession::DiagnosticsSession(Store* store, Settings* settings, const Clock* clock,
                                       DiagnosticsDateFormat dateFormat, QObject* parent)
    : QObject(parent), m_store(store), m_settings(settings), m_clock(clock ? clock : &Clock::system()),
      m_dateFormat(std::move(dateFormat)), m_model(m_dateFormat.locale()) {
    m_filters.storedPageSize = eventsPageSize();
    if (m_settings)
        connect(m_settings, &Settings::changed, this, &DiagnosticsSession::onSettingChanged);
    recompute();
}

void DiagnosticsSession::setInputs(DiagnosticsInputs inputs) {
    // Lists handed in directly have no known link to the table's state. Without a signature, the
    // next reload() takes neither shortcut and reads the events in full.
    m_auditSignature.reset();
    m_model.setInputs(std::move(inputs));
    ++m_inputsGeneration;
    recompute();
    emit changed();
}

void DiagnosticsSession::reload(const DiagnosticsSources& sources) {
    // Events are only ever inserted or deleted, never changed. Count, row ids and times summed tell
    // whether the trail is still the one read last time. SQLite gives a new row the highest id plus one,
    // so a new event can take the id of a deleted newest one: the row with the highest id is compared too.
    std::optional<AuditSignature> signature;
    // Without a store, or when the query fails, the signature stays empty, which leads to a full
    // read below and leaves nothing for the next reload to compare with.
    if (m_store) {
        QSqlQuery q(m_store->database());
        if (q.exec(QStringLiteral("SELECT count(*), coalesce(max(rowid), 0), coalesce(sum(rowid), 0), "
                                  "coalesce(sum(occurredAt % 1000003), 0) FROM SyncAuditEvent")) &&
            q.next())
            signature = AuditSignature{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong(),
                                       q.value(3).toLongLong()};
    }
    // Cheapest case first: same signature and same newest row, so the events and what the model
    // prepared from them stay. Next comes the merge of new rows, and the full read is the fallback
    // for whatever the merge refuses.
    if (signature && signature == m_auditSignature && highestRowUnchanged(signature->maxRowId)) {
        m_model.setOrganizationsAndMetrics(sources.organizations(), sources.metrics());
    } else if (!signature || !reloadEventsIncrementally(*signature, sources)) {
        m_model.setInputs({sources.organizations(), sources.metrics(), sources.events()});
        rememberEvents(signature);
    }
    ++m_inputsGeneration;
    recompute();
    emit changed();
}

namespace {
// Has to give the same number as `occurredAt % 1000003` in the SQL of reload(), or the merged
// candidate would not match the table's signature. For example, 1000004 ms gives 1 in both.
qint64 timeTerm(const SyncAuditEvent& e) {
    return e.occurredAt.toMSecsSinceEpoch() % 1000003;
}
} // namespace

// Prepares the next incremental reload; call it right after the model got the events that belong
// to `signature`. Entry n of a prefix list covers the first n events, hence one entry more than
// there are events. Row ids 9, 7, 4 give the sums 0, 9, 16, 20 and the maxima 0, 9, 9, 9.
void DiagnosticsSession::rememberEvents(const std::optional<AuditSignature>& signature) {
    m_auditSignature = signature;
    m_highestRowEvent.reset();
    const QList<SyncAuditEvent>& events = m_model.inputs().events;
    m_prefixRowIdSum.resize(events.size() + 1);
    m_prefixTimeSum.resize(events.size() + 1);
    m_prefixMaxRowId.resize(events.size() + 1);
    m_prefixRowIdSum[0] = m_prefixTimeSum[0] = m_prefixMaxRowId[0] = 0;
    for (qsizetype i = 0; i < events.size(); ++i) {
        const SyncAuditEvent& e = events.at(i);
        m_prefixRowIdSum[i + 1] = m_prefixRowIdSum[i] + e.rowId;
        m_prefixTimeSum[i + 1] = m_prefixTimeSum[i] + timeTerm(e);
        m_prefixMaxRowId[i + 1] = std::max(m_prefixMaxRowId[i], e.rowId);
        if (signature && e.rowId == signature->maxRowId)
            m_highestRowEvent = e;
    }
}

// Guesses what the list should be now, the newest part of the old list plus the rows written
// since, and accepts the guess only if its signature equals the table's. Say rows 5, 4, 3, 2, 1
// were read, then 1 and 2 were pruned and 6 was written: three old rows are kept, with id sum 12,
// and adding 6 gives 18, the same as 3+4+5+6 in the table. Had row 4 gone instead, the sums would
// be 20 and 17, and the full read would follow.
bool DiagnosticsSession::reloadEventsIncrementally(const AuditSignature& signature, const DiagnosticsSources& sources) {
    // The size test ties the prefix lists to the events now in the model; before the first
    // rememberEvents() they are empty and fail it.
    if (!m_store || !m_auditSignature || m_prefixRowIdSum.size() != m_model.inputs().events.size() + 1)
        return false;
    const qint64 lastHighest = m_auditSignature->maxRowId;
    QSqlQuery q(m_store->database());
    q.prepare(QStringLiteral("SELECT count(*) FROM SyncAuditEvent WHERE rowid <= ?"));
    q.addBindValue(lastHighest);
    if (!q.exec() || !q.next())
        return false;
    // Counts the rows up to the old highest id that still exist. It says how many old events to
    // keep, not which ones; the signature check below settles that.
    const qint64 kept = q.value(0).toLongLong();
    q.finish();
    const QList<SyncAuditEvent>& old = m_model.inputs().events;
    // More rows than were read would index past the end of the prefix lists.
    if (kept > old.size())
        return false;
    const std::optional<QList<SyncAuditEvent>> written = m_store->auditEventsAfter(lastHighest);
    if (!written)
        return false;

    // The candidate: the newest `kept` events read before (pruning takes the oldest) and the new ones.
    AuditSignature candidate{kept + written->size(), m_prefixMaxRowId[kept], m_prefixRowIdSum[kept],
                             m_prefixTimeSum[kept]};
    for (const SyncAuditEvent& e : *written) {
        candidate.maxRowId = std::max(candidate.maxRowId, e.rowId);
        candidate.rowIdSum += e.rowId;
        candidate.timeSum += timeTerm(e);
    }
    if (!(candidate == signature))
        return false; // events went elsewhere than at the old end (an organization was deleted)

    // A merge rather than a plain join, because a row written later can carry an earlier time than
    // a kept one. Both ranges must already be in newerFirst order: latest time first, and the
    // higher row id first on equal times.
    QList<SyncAuditEvent> merged;
    merged.reserve(candidate.count);
    auto newerFirst = [](const SyncAuditEvent& a, const SyncAuditEvent& b) {
        return a.occurredAt != b.occurredAt ? a.occurredAt > b.occurredAt : a.rowId > b.rowId;
    };
    std::merge(written->cbegin(), written->cend(), old.cbegin(), old.cbegin() + kept, std::back_inserter(merged),
               newerFirst);

    // highestRowUnchanged() compares against m_highestRowEvent, so the merged list's candidate is
    // put there for the test and the old value comes back if the test fails.
    const std::optional<AuditSignature> previousSignature = m_auditSignature;
    const std::optional<SyncAuditEvent> previousHighest = m_highestRowEvent;
    m_highestRowEvent.reset();
    for (const SyncAuditEvent& e : merged)
        if (e.rowId == signature.maxRowId)
            m_highestRowEvent = e;
    if (!highestRowUnchanged(signature.maxRowId)) {
        m_highestRowEvent = previousHighest;
        m_auditSignature = previousSignature;
        return false;
    }
    // `old` refers to the model's own list, so it must not be used after this call.
    m_model.setInputs({sources.organizations(), sources.metrics(), std::move(merged)});
    rememberEvents(signature);
    return true;
}

// Compares the stored row field by field with the remembered event, which catches a reused row id.
// Needs an open store; both callers have checked that. A failed query or a row that is gone counts
// as changed, which costs a full read but keeps no stale event.
bool DiagnosticsSession::highestRowUnchanged(qint64 rowId) const {
    // The signature query turns the missing maximum of an empty table into 0.
    if (rowId == 0)
        return true; // no events at all
    if (!m_highestRowEvent)
        return false;
    QSqlQuery q(m_store->database());
    q.prepare(QStringLiteral("SELECT occurredAt, organizationID, organizationName, eventKind, severity, message, "
                             "details FROM SyncAuditEvent WHERE rowid = ?"));
    q.addBindValue(rowId);
    if (!q.exec() || !q.next())
        return false;
    const SyncAuditEvent& e = *m_highestRowEvent;
    // An event without an organization compares as an empty string, which is also what a NULL
    // column reads as. Upper and lower case in the id text make no difference.
    const QString organization = e.organizationID ? e.organizationID->toString(QUuid::WithoutBraces) : QString();
    return q.value(0).toLongLong() == e.occurredAt.toMSecsSinceEpoch() &&
           q.value(1).toString().compare(organization, Qt::CaseInsensitive) == 0 &&
           q.value(2).toString() == e.organizationName && q.value(3).toString() == e.eventKind &&
           q.value(4).toString() == e.severity && q.value(5).toString() == e.message &&
           q.value(6).toString() == e.details;
}

// m_query holds positions into the model's event list, so after a change of list or filters the
// old ones could point at other events or past the end.
void DiagnosticsSession::recompute() {
    m_query = m_model.query(m_filters);
}

// The old page number means nothing in a newly filtered list. The filter setters return before
// this when the value is the same, so setting a filter to what it already is keeps the page and
// sends no signal.
void DiagnosticsSession::resetPage() {
    m_filters.pageIndex = 0;
    recompute();
    emit changed();
}

void DiagnosticsSession::setSearchText(const QString& text) {
    if (text == m_filters.searchText)
        return;
    m_filters.searchText = text;
    resetPage();
}

void DiagnosticsSession::setSeverity(EventSeverityFilter severity) {
    if (severity == m_filters.severity)
        return;
    m_filters.severity = severity;
    resetPage();
}

void DiagnosticsSession::setEventKind(const QString& kind) {
    if (kind == m_filters.eventKind)
        return;
    m_filters.eventKind = kind;
    resetPage();
}

void DiagnosticsSession::setOrganizationName(const QString& name) {
    if (name == m_filters.organizationName)
        return;
    m_filters.organizationName = name;
    resetPage();
}

void DiagnosticsSession::clearEventFilters() {
    // Has to be read before the filters are cleared. If nothing was set, the page stays where it
    // is; a search text of blanks alone counts as set.
    const bool wasAtRest = m_filters.filtersAtRest();
    m_filters.searchText.clear();
    m_filters.severity = EventSeverityFilter::All;
    m_filters.eventKind = key(kAllFilter);
    m_filters.organizationName = key(kAllFilter);
    if (!wasAtRest)
        resetPage();
}

void DiagnosticsSession::showPreviousEventsPage() {
    // Steps from the clamped page, not from the stored index. With index 9 stored and page 4 the
    // last, this goes to 3, the page before the one shown.
    setPageIndex(std::max<qint64>(m_query.currentPage - 1, 0));
}

void DiagnosticsSession::showNextEventsPage() {
    setPageIndex(std::min<qint64>(m_query.currentPage + 1, m_query.lastPageIndex));
}

void DiagnosticsSession::setPageIndex(qint64 index) {
    // Only the lower end is bounded here. An index past the last page is stored as it is and
    // clamped by the query, so it can apply again when the list grows.
    m_filters.pageIndex = std::max<qint64>(index, 0);
    recompute();
    emit changed();
}

qint64 DiagnosticsSession::eventsPageSize() const {
    return m_settings ? m_settings->intValue(key(kDiagnosticsEventPageSizeKey)).value_or(kDefaultEventPageSize)
                      : kDefaultEventPageSize;
}

void DiagnosticsSession::setEventsPageSize(qint64 size) {
    const qint64 wanted = eventPageSizeOptions().contains(size) ? size : kDefaultEventPageSize;
    // Both the session's copy and the shared setting must match, since either can differ from the
    // other.
    if (wanted == m_filters.storedPageSize && wanted == eventsPageSize())
        return; // the size it already has: the page stays
    if (m_settings)
        m_settings->setValue(key(kDiagnosticsEventPageSizeKey), wanted);
    // Read back from the settings rather than taken from `wanted`, so a session without settings
    // stays at the default.
    m_filters.storedPageSize = eventsPageSize();
    resetPage();
}

qint64 DiagnosticsSession::auditRetentionMaxEntries() const {
    return m_settings ? m_settings->intValue(key(kAuditRetentionMaxEntriesKey)).value_or(kAuditMaxEntriesDefault)
                      : kAuditMaxEntriesDefault;
}

qint64 DiagnosticsSession::auditRetentionMaxAgeDays() const {
    return m_settings ? m_settings->intValue(key(kAuditRetentionMaxAgeDaysKey)).value_or(kAuditMaxAgeDaysDefault)
                      : kAuditMaxAgeDaysDefault;
}

void DiagnosticsSession::setAuditRetentionMaxEntries(qint64 value) {
    if (m_settings)
        m_settings->setValue(key(kAuditRetentionMaxEntriesKey), value);
}

void DiagnosticsSession::setAuditRetentionMaxAgeDays(qint64 value) {
    if (m_settings)
        m_settings->setValue(key(kAuditRetentionMaxAgeDaysKey), value);
}

void DiagnosticsSession::onSettingChanged(const QString& changedKey) {
    if (changedKey == QLatin1String(kDiagnosticsEventPageSizeKey)) {
        // Another window picked a size: the shared value holds here too, from its first page. A size the
        // picker does not offer, written while the sheet is open, is put back to 100.
        const qint64 stored = eventsPageSize();
        // Returns without touching the filters and relies on the change signal of this write to
        // bring the session to the default size.
        if (!eventPageSizeOptions().contains(stored) && m_settings) {
            m_settings->setValue(key(kDiagnosticsEventPageSizeKey), kDefaultEventPageSize);
            return;
        }
        // The signal for a size this session already uses must not throw the reader back to the
        // first page.
        if (stored != m_filters.storedPageSize) {
            m_filters.storedPageSize = stored;
            resetPage();
        }
    } else if (changedKey == QLatin1String(kAuditRetentionMaxEntriesKey) ||
               changedKey == QLatin1String(kAuditRetentionMaxAgeDaysKey)) {
        // The retention values are read from the settings on demand and play no part in the query,
        // so no recompute is needed.
        emit changed();
    }
}

void DiagnosticsSession::setSnapshot(SyncCoordinator::DiagnosticsSnapshot snapshot) {
    m_snapshot = std::move(snapshot);
    emit changed();
}

void DiagnosticsSession::setCopyStatusText(const QString& text) {
    m_status = text;
    emit changed();
}

// Gathers what the exports read. The model is passed by pointer, so use the result at once, before
// the lists change and while the session lives.
DiagnosticsExportInput DiagnosticsSession::exportInput() const {
    DiagnosticsExportInput input;
    input.model = &m_model;
    input.filters = m_filters;
    input.snapshot = m_snapshot;
    // The policy in force, as the pruning reads it, not a hand-edited value it would never apply.
    const AuditRetentionPolicy policy = m_settings ? auditRetentionPolicy(*m_settings) : AuditRetentionPolicy{};
    input.retentionMaxEntries = policy.maxEntries;
    input.retentionMaxAgeDays = policy.maxAgeDays;
    return input;
}

JsonValue DiagnosticsSession::diagnosticsPayload() const {
    // The leading :: picks the free function; without it the method's own name would hide it.
    return ::diagnosticsPayload(exportInput(), m_query, m_clock->now());
}

// Returns the text without touching the clipboard. The caller has to place it there, as the status
// line already reports it.
QString DiagnosticsSession::copyDiagnosticsReport() {
    const QString report = diagnosticsReport(exportInput(), m_query, m_clock->now(), m_dateFormat);
    setCopyStatusText(QStringLiteral("Diagnostics report copied to clipboard."));
    return report;
}

void DiagnosticsSession::exportDiagnosticsCSV() {
    m_csvDocument = diagnosticsCSV(exportInput(), m_query, m_dateFormat);
    emit changed();
}

bool DiagnosticsSession::exportDiagnosticsJSON() {
    const std::optional<QString> text = diagnosticsJSONText(diagnosticsPayload());
    // On failure an earlier JSON document stays in place, so the return value must decide whether
    // a save dialog opens.
    if (!text) {
        setCopyStatusText(QStringLiteral("Could not generate JSON diagnostics export."));
        return false;
    }
    m_jsonDocument = *text;
    emit changed();
    return true;
}

bool DiagnosticsSession::exportEncryptedBundle(const QString& passphrase, bool includeChecksum) {
    using namespace DiagnosticsExportCrypto;
    const Result result = encrypt(diagnosticsPayload(), passphrase, m_clock->now());
    if (!result.bundle) {
        setCopyStatusText(errorText(result.error));
        return false;
    }
    // Bundle and checksum line come from the same result and are replaced together, so they keep
    // matching. The checksum is filled even when it was not asked for; the flag decides just
    // whether its dialog follows.
    m_encryptedDocument = result.bundle->text;
    m_checksumDocument = result.bundle->checksumLine;
    m_shouldExportChecksumAfterEncrypted = includeChecksum;
    // Shown while the bundle's save dialog is open, not only once both dialogs have closed.
    setCopyStatusText(includeChecksum
                          ? QStringLiteral("Encrypted diagnostics bundle generated. Checksum export will follow.")
                          : QStringLiteral("Encrypted diagnostics bundle generated."));
    emit changed();
    return true;
}

// Returns a reference into the session, empty until the matching export has succeeded once. A
// later export changes what it refers to.
const std::optional<QString>& DiagnosticsSession::document(Document kind) const {
    switch (kind) {
    case Document::CSV:
        return m_csvDocument;
    case Document::JSON:
        return m_jsonDocument;
    case Document::EncryptedBundle:
        return m_encryptedDocument;
    case Document::Checksum:
        return m_checksumDocument;
    }
    return m_csvDocument;
}

bool DiagnosticsSession::saveDocument(Document kind, const QString& path) {
    const std::optional<QString>& text = document(kind);
    // Nothing was prepared: fails without setting a status line, unlike a failed write.
    if (!text)
        return false;
    const std::optional<QString> error = writeDocumentFile(path, *text);
    if (error)
        setCopyStatusText(QStringLiteral("Couldn't save ") + QFileInfo(path).fileName() + QStringLiteral(": ") +
                          *error);
    const bool ok = !error;
    return ok;
}

bool DiagnosticsSession::handleEncryptedExportCompletion(const std::optional<QString>& savedPath) {
    const bool checksumFollows = m_shouldExportChecksumAfterEncrypted;
    // Cleared before the path is looked at, so a cancelled bundle save cannot open a checksum
    // dialog after some later one.
    m_shouldExportChecksumAfterEncrypted = false;
    if (!savedPath)
        return false;
    return checksumFollows && m_checksumDocument.has_value();
}

bool DiagnosticsSession::resetOrganizationCounters(const QUuid& organizationID) {
    return m_store && resetCounters(*m_store, *m_clock, organizationID);
}

bool DiagnosticsSession::confirmResetAllCounters() {
    return m_store && resetAllCounters(*m_store, *m_clock);
}

bool DiagnosticsSession::applyRetentionPolicy() {
    // The policy is read before the two setters run, and the same copy goes to the pruning. The
    // settings are written first, so they keep the new values even if the pruning fails.
    const AuditRetentionPolicy policy = m_settings ? auditRetentionPolicy(*m_settings) : AuditRetentionPolicy{};
    setAuditRetentionMaxEntries(policy.maxEntries);
    setAuditRetentionMaxAgeDays(policy.maxAgeDays);
    const bool pruned = m_store && m_store->transact(QStringLiteral("applyRetentionPolicy"),
                                                     [&] { return ::pruneAuditEvents(*m_store, policy, *m_clock); });
    if (!pruned) {
        // The database's own message is preferred; a blank one is replaced so the status line does
        // not end after the colon.
        QString reason = m_store ? m_store->database().lastError().text() : QString();
        if (reason.trimmed().isEmpty())
            reason = m_store ? QStringLiteral("the database did not accept the change")
                             : QStringLiteral("no database is open");
        setCopyStatusText(QStringLiteral("Couldn't prune the audit trail: ") + reason);
        return false;
    }
    setCopyStatusText(QStringLiteral("Retention policy updated and old audit events pruned."));
    return true;
}
