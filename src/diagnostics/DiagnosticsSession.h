#pragma once

#include "api/SyncCoordinator.h"
#include "diagnostics/DiagnosticsExports.h"
#include "diagnostics/DiagnosticsModel.h"

#include <QObject>

#include <optional>

class Clock;
class Settings;
class Store;

// The state of one diagnostics sheet and its actions, without widgets. The three settings (page size and
// the two retention keys) live in the shared Settings, so every window sees the same values; everything
// else belongs to this presentation and goes with it.
class DiagnosticsSession : public QObject {
    Q_OBJECT
public:
    enum class Document { CSV, JSON, EncryptedBundle, Checksum };

    DiagnosticsSession(Store* store, Settings* settings, const Clock* clock,
                       DiagnosticsDateFormat dateFormat = DiagnosticsDateFormat(), QObject* parent = nullptr);

    // Replaces the three lists (the main window hands them in at start and after every store change).
    void setInputs(DiagnosticsInputs inputs);
    // Re-reads the lists from `sources`; the events only when the audit trail changed since the last read.
    void reload(const DiagnosticsSources& sources);
    const DiagnosticsModel& model() const { return m_model; }
    // Grows with every setInputs, so a view can tell new lists from a filter change.
    qint64 inputsGeneration() const { return m_inputsGeneration; }
    const EventFilterState& filters() const { return m_filters; }
    // The derived event values for the current lists and filters.
    const EventQuery& eventQuery() const { return m_query; }

    // Filters; each change returns to the first page.
    void setSearchText(const QString& text);
    void setSeverity(EventSeverityFilter severity);
    void setEventKind(const QString& kind);
    void setOrganizationName(const QString& name);
    void clearEventFilters();
    void showPreviousEventsPage();
    void showNextEventsPage();
    void setPageIndex(qint64 index); // as stored; readers clamp it

    // The three settings. Reading gives the stored integer or the default, unclamped.
    qint64 eventsPageSize() const;
    void setEventsPageSize(qint64 size); // stores it; an unknown size is stored as 100; back to page 1
    qint64 auditRetentionMaxEntries() const;
    qint64 auditRetentionMaxAgeDays() const;
    void setAuditRetentionMaxEntries(qint64 value);
    void setAuditRetentionMaxAgeDays(qint64 value);

    const std::optional<SyncCoordinator::DiagnosticsSnapshot>& snapshot() const { return m_snapshot; }
    void setSnapshot(SyncCoordinator::DiagnosticsSnapshot snapshot);

    const std::optional<QString>& copyStatusText() const { return m_status; }
    void setCopyStatusText(const QString& text);

    // Exports. Each fills its document; the caller then offers it in a save dialog.
    QString copyDiagnosticsReport(); // the report text; sets the status line
    void exportDiagnosticsCSV();
    bool exportDiagnosticsJSON(); // false (with the status line set) when the payload cannot be written
    // Builds the bundle from the passphrase (trimmed here); on success fills the bundle and checksum
    // documents, remembers whether the checksum is to follow and says so in the status line, before the
    // bundle's save dialog opens. False with the status line set to the failure otherwise.
    bool exportEncryptedBundle(const QString& passphrase, bool includeChecksum);
    const std::optional<QString>& document(Document kind) const;

    // Writes a prepared document to `path` atomically. A failure sets "Couldn't save <file>: <reason>".
    bool saveDocument(Document kind, const QString& path);
    // The bundle's save dialog closed: `savedPath` is the file written, or none (cancelled or failed).
    // True when the checksum dialog is to open next.
    bool handleEncryptedExportCompletion(const std::optional<QString>& savedPath);
    bool includeChecksumCompanionFile() const { return m_includeChecksum; }
    void setIncludeChecksumCompanionFile(bool on) { m_includeChecksum = on; }

    // Counters and retention.
    bool resetOrganizationCounters(const QUuid& organizationID);
    bool confirmResetAllCounters();
    // Clamps and stores both retention settings, prunes the store by them in one transaction and reports
    // the outcome in the status line.
    bool applyRetentionPolicy();

    // The payload as an export would build it now.
    JsonValue diagnosticsPayload() const;

signals:
    // Anything shown changed: lists, filters, page, settings, snapshot, status or documents.
    void changed();

private:
    struct AuditSignature {
        qint64 count = 0, maxRowId = 0, rowIdSum = 0, timeSum = 0;
        bool operator==(const AuditSignature&) const = default;
    };
    DiagnosticsExportInput exportInput() const;
    void recompute();
    void resetPage();
    void onSettingChanged(const QString& key);
    bool highestRowUnchanged(qint64 rowId) const;
    // Brings the events up to date from what was written since the last read, when the trail only grew
    // at the new end and lost events at the old end; false when a full read is needed.
    bool reloadEventsIncrementally(const AuditSignature& signature, const DiagnosticsSources& sources);
    void rememberEvents(const std::optional<AuditSignature>& signature);

    Store* m_store;
    Settings* m_settings;
    const Clock* m_clock;
    DiagnosticsDateFormat m_dateFormat;
    DiagnosticsModel m_model;
    EventFilterState m_filters;
    EventQuery m_query;
    std::optional<SyncCoordinator::DiagnosticsSnapshot> m_snapshot;
    std::optional<QString> m_status;
    std::optional<QString> m_csvDocument;
    std::optional<QString> m_jsonDocument;
    std::optional<QString> m_encryptedDocument;
    std::optional<QString> m_checksumDocument;
    qint64 m_inputsGeneration = 0;
    std::optional<AuditSignature> m_auditSignature;  // the audit trail at the last read
    std::optional<SyncAuditEvent> m_highestRowEvent; // the event with the highest row id at the last read
    // Over the first n events of the list read: row-id sums, time sums and the highest row id.
    QList<qint64> m_prefixRowIdSum, m_prefixTimeSum, m_prefixMaxRowId;
    bool m_includeChecksum = true;
    bool m_shouldExportChecksumAfterEncrypted = false;
};
