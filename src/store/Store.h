#pragma once

#include "store/MigrationPlan.h"
#include "store/Records.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

struct sqlite3_stmt;
class FieldBinder;
struct TableStatements;

// The one persistent store of the process: organizations, DMS-name cache, device index, sync metrics
// and the audit trail, in one SQLite file. Reads answer `std::nullopt` when the read itself failed, so
// a failed read is never mistaken for "no rows". Every write runs inside a transaction: a write made
// outside an explicit `Transaction` is its own transaction and commits at once.
class Store : public QObject {
    Q_OBJECT
public:
    ~Store() override;

    // The store file "default.store" in the per-user application data folder.
    static QString defaultFilePath();
    // Why a store file was not opened. Only a store judged by what it holds is one that a reset may remove.
    enum class OpenFailure {
        Refused,     // judged by what it holds: it fails SQLite's quick check, lacks a table, is of a newer schema
                     // or is not a store of ours
        InUse,       // another program held it locked (or kept changing it) for as long as the start looked
        Unavailable, // it could not be reached, written or checked as it is: its folder, its mode, a broken link
    };

    // Opens the file through the migration plan, creating it (and its folder) private to the user when
    // missing. A link is followed to the file it leads to, which is checked and opened with its own companions. Null
    // with `error` set on failure, and `failure` saying why: a file or folder that cannot be written, a file that
    // fails SQLite's quick check, lacks a table or is not a store of ours, or one that another program holds is
    // refused and left as it was, within a few seconds whatever holds it. `plan` is the program's own unless a test
    // walks another.
    static std::unique_ptr<Store> openFile(const QString& path, QString* error = nullptr,
                                           const MigrationPlan& plan = MigrationPlan::standard(),
                                           OpenFailure* failure = nullptr);
    // A store that lives only in memory (the fallback when the file cannot be opened).
    static std::unique_ptr<Store> openInMemory();

    bool isInMemory() const { return m_path.isEmpty(); }
    QString filePath() const { return m_path; }

    // Groups writes into one transaction. Nested transactions join the outermost one; the outermost
    // commit decides. A transaction left without commit() rolls back.
    class Transaction {
    public:
        Transaction(Store& store, QString operation);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        // Commits (outermost) or marks success (nested). False when the commit failed; it was rolled back
        // and logged on the data category with the operation label.
        bool commit();
        void rollback();

    private:
        Store& m_store;
        QString m_operation;
        bool m_outermost = false;
        bool m_done = false;
    };

    // Runs `body` in one transaction; `body` returns false to roll everything back.
    bool transact(const QString& operation, const std::function<bool()>& body);

    // Organizations, in store order.
    std::optional<QList<Item>> items() const;
    std::optional<Item> item(const QUuid& id) const;
    bool organizationExists(const QUuid& id) const;
    bool insertItem(const Item& item);
    bool updateItem(const Item& item);
    // Removes the organization and every row stored for it (cache, index, metrics, its audit events), and
    // then says so with `organizationRemoved`.
    bool deleteOrganization(const QUuid& id);

    // DMS-name cache, keyed by (organizationID, deviceAPIID). Writes for an organization that no longer
    // exists are skipped (a run still in flight must not bring a deleted organization's rows back).
    std::optional<QList<DeviceDMSCacheEntry>> dmsCacheEntries(const QUuid& organizationID) const;
    // Only the rows of the given devices (store order; ids without a row are left out), so an operation on
    // a few devices of a large organization does not read all of its rows.
    std::optional<QList<DeviceDMSCacheEntry>> dmsCacheEntries(const QUuid& organizationID,
                                                              const QStringList& deviceAPIIDs) const;
    bool upsertDmsCacheEntry(const DeviceDMSCacheEntry& entry);
    // Many upserts in one transaction (joining the caller's), each with the effect of upsertDmsCacheEntry.
    bool upsertDmsCacheEntries(const QList<DeviceDMSCacheEntry>& entries);
    bool deleteDmsCacheEntry(const QUuid& organizationID, const QString& deviceAPIID);
    // Device API ids of the organization's cache rows, without reading the rows themselves.
    std::optional<QStringList> dmsCacheDeviceAPIIDs(const QUuid& organizationID) const;

    // Cross-organization device index, keyed by (organizationID, deviceAPIID); same rule for deleted
    // organizations.
    std::optional<QList<GlobalDeviceIndexEntry>> indexEntries() const;
    std::optional<QList<GlobalDeviceIndexEntry>> indexEntries(const QUuid& organizationID) const;
    bool upsertIndexEntry(const GlobalDeviceIndexEntry& entry);
    // Many upserts in one transaction (joining the caller's), each with the effect of upsertIndexEntry.
    bool upsertIndexEntries(const QList<GlobalDeviceIndexEntry>& entries);
    // Device API ids of the organization's rows, without reading the rows themselves.
    std::optional<QStringList> indexDeviceAPIIDs(const QUuid& organizationID) const;
    bool deleteIndexEntry(const QUuid& organizationID, const QString& deviceAPIID);

    // Sync metrics, one row per organization.
    std::optional<QList<OrganizationSyncMetrics>> metrics() const;
    // The organization's row; `found` tells a missing row apart from a failed read (nullopt + *ok false).
    std::optional<OrganizationSyncMetrics> metricsFor(const QUuid& organizationID, bool* ok) const;
    bool upsertMetrics(const OrganizationSyncMetrics& metrics);

    // Audit trail. Events are listed newest first (ties: the later insert first).
    std::optional<QList<SyncAuditEvent>> auditEvents() const;
    // Events whose row id is above `rowId`, in the same order (what was written since a reader's last read).
    std::optional<QList<SyncAuditEvent>> auditEventsAfter(qint64 rowId) const;
    std::optional<qint64> auditEventCount() const;
    bool insertAuditEvent(const SyncAuditEvent& event);
    // Deletes events older than `cutoff`, then all but the `maxEntries` newest.
    bool pruneAuditEvents(const QDateTime& cutoff, qint64 maxEntries);

    // Copies the write-ahead log into the store file and empties the log. With deleted content
    // overwritten (secure_delete), text just replaced in the store is then left in no file. False when it
    // could not complete (logged).
    bool truncateLog();

    QSqlDatabase database() const;

    // ---- cross-organization search (reads only)
    // One index row as the search engine reads it: texts as UTF-8 bytes, valid only during the visit.
    struct IndexSearchRow {
        qint64 rowId = 0;
        qint64 lastSyncedAtMs = 0;
        std::string_view organizationName;
        std::string_view serialNumber;
        std::string_view model;
        std::string_view imei;
        std::string_view orderNumber;
        std::string_view assignedServerName;
    };
    // Visits up to `limit` index rows after the store identity `afterRowId`, in store order, without building
    // records. Answers the number of rows visited, or -1 when the read failed.
    qsizetype scanIndexForSearch(qint64 afterRowId, qsizetype limit,
                                 const std::function<void(const IndexSearchRow&)>& visit);
    // The index rows with these store identities, in the order asked for; ids that are gone are skipped.
    std::optional<QList<GlobalDeviceIndexEntry>> indexEntriesByRowIds(const QList<qint64>& rowIds) const;
    // Rises whenever this store inserts, changes or deletes an index row (rolled-back writes included), so a
    // reader can tell whether what it built from the index is still current.
    quint64 indexRevision();

signals:
    // Emitted once after one or more commits, from the event loop.
    void changed();
    // The organization's rows have just been deleted (emitted at once, from within deleteOrganization), so
    // that work still under way for it stops before it sends anything more in its name.
    void organizationRemoved(const QUuid& id);

private:
    explicit Store(QString connectionName, QString path);
    QSqlQuery& prepared(const char* sql) const;
    bool execWrite(const char* operation, QSqlQuery& q);
    // Runs `bind` for every row in the table's multi-row upsert statements; rows of organizations that do not
    // exist are left out, as the single-row upserts leave them out.
    bool upsertRows(const char* operation, const TableStatements& table, qsizetype count,
                    const std::function<QUuid(qsizetype)>& organizationOf,
                    const std::function<void(FieldBinder&, int, qsizetype)>& bind);
    // The batch statement for `sql`, prepared once on the connection's own handle.
    sqlite3_stmt* rawStatement(const char* sql);
    void noteCommitted();
    bool beginOutermost(const QString& operation);
    bool commitOutermost(const QString& operation);
    void rollbackOutermost();
    // SQLite's busy handler: how a statement waits while another connection holds the write lock.
    static int waitForWriteLock(void* store, int attempt);

    QString m_connectionName;
    QString m_path;
    int m_depth = 0;
    bool m_failedInside = false;
    bool m_changePending = false;
    bool m_wroteInTransaction = false;
    QElapsedTimer m_lockWait;  // since the statement waiting for the write lock began to wait
    int m_lockWaitLimitMs = 0; // how long it may wait
    mutable QHash<const char*, QSqlQuery> m_queries;
    QHash<const char*, sqlite3_stmt*> m_rawStatements;

    // ---- cross-organization search
    static void noteRowChange(void* store, int operation, const char* database, const char* table, qint64 rowId);
    quint64 m_indexRevision = 0;
    bool m_indexChangesTracked = false;
};
