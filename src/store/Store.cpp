/*
 * Reads and writes organizations, device rows, sync metrics and audit events over one SQLite
 * connection, using QtSql for single statements and the SQLite C API for batches and scans.
 * Opening a file runs path checks, a content check, connection settings and migration in that
 * order, and a failed check or migration yields no store. Record tables supply column lists and
 * binders, and prepared statements are cached by the address of their text. Row writes run inside
 * a Transaction; nested ones share the outermost through m_depth, m_failedInside and
 * m_wroteInTransaction. An outermost commit that wrote something schedules `changed`, which is
 * emitted later from the event loop.
 */
#include "store/Store.h"

#include "common/Log.h"
#include "store/RecordColumns.h"
#include "store/SqliteHandle.h"
#include "store/StoreFiles.h"
#include "store/StoreOpenCheck.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QStandardPaths>
#include <QTimer>
#include <QVariant>

#include <sqlite3.h>

#include <type_traits>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {
// Numbers the connection names, so that two stores in one process do not share one: addDatabase
// with a name already in use replaces the earlier connection. Relaxed order is enough, since only
// the uniqueness of the number matters.
QAtomicInt g_connectionCounter;
// How long opening the store waits for a lock before it gives the store up as in use.
constexpr int kOpeningBusyTimeoutMs = 1000;
// How long a write waits for another connection's write lock before it fails, unless the connection says
// otherwise: Qt's own default.
constexpr int kLockWaitMs = 5000;

// An invalid date becomes 0, the same as the epoch itself, and not NULL. As the cutoff of
// pruneAuditEvents it therefore matches only events dated before 1970.
QVariant dateValue(const QDateTime& d) {
    return d.isValid() ? QVariant(d.toMSecsSinceEpoch()) : QVariant(0);
}
// Gives lower-case hex with dashes and no braces. The lookups compare id columns with this text,
// so another form here would have to cover the rows already stored.
QString idText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces);
}
// A null QString would bind as SQL NULL; stored texts are never NULL.
QVariant txt(const QString& s) {
    return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s);
}

const RecordTable<Item> kItems("Item", {
                                           column<&Item::id>("id", ColumnRole::Key),
                                           column<&Item::name>("name"),
                                           column<&Item::type>("type"),
                                           column<&Item::clientID>("clientID"),
                                           column<&Item::teamID>("teamID"),
                                           column<&Item::keyID>("keyID"),
                                           column<&Item::privateKeyPEM>("privateKeyPEM"),
                                           column<&Item::addedDate>("addedDate", ColumnRole::InsertOnly),
                                       });

// The organization and the device id together are the key, the same pair by which
// deleteDmsCacheEntry addresses a row. rowid is SQLite's own row number, which also gives the list
// reads their order.
const RecordTable<DeviceDMSCacheEntry>
    kDmsCache("DeviceDMSCacheEntry",
              {
                  column<&DeviceDMSCacheEntry::rowId>("rowid", ColumnRole::RowId),
                  column<&DeviceDMSCacheEntry::organizationID>("organizationID", ColumnRole::Key),
                  column<&DeviceDMSCacheEntry::deviceAPIID>("deviceAPIID", ColumnRole::Key),
                  column<&DeviceDMSCacheEntry::serialNumber>("serialNumber"),
                  column<&DeviceDMSCacheEntry::assignedServerID>("assignedServerID"),
                  column<&DeviceDMSCacheEntry::assignedServerName>("assignedServerName"),
                  column<&DeviceDMSCacheEntry::resolvedAt>("resolvedAt"),
                  column<&DeviceDMSCacheEntry::resolutionSource>("resolutionSource"),
                  column<&DeviceDMSCacheEntry::needsRefresh>("needsRefresh"),
              });

// The rowid has two more uses here: scanIndexForSearch pages by it, and indexEntriesByRowIds
// fetches the full rows of the hits by it.
const RecordTable<GlobalDeviceIndexEntry>
    kIndex("GlobalDeviceIndexEntry",
           {
               column<&GlobalDeviceIndexEntry::rowId>("rowid", ColumnRole::RowId),
               column<&GlobalDeviceIndexEntry::organizationID>("organizationID", ColumnRole::Key),
               column<&GlobalDeviceIndexEntry::organizationName>("organizationName"),
               column<&GlobalDeviceIndexEntry::organizationType>("organizationType"),
               column<&GlobalDeviceIndexEntry::deviceAPIID>("deviceAPIID", ColumnRole::Key),
               column<&GlobalDeviceIndexEntry::serialNumber>("serialNumber"),
               column<&GlobalDeviceIndexEntry::model>("model"),
               column<&GlobalDeviceIndexEntry::imei>("imei"),
               column<&GlobalDeviceIndexEntry::orderNumber>("orderNumber"),
               column<&GlobalDeviceIndexEntry::mdmStatus>("mdmStatus"),
               column<&GlobalDeviceIndexEntry::assignedServerName>("assignedServerName"),
               column<&GlobalDeviceIndexEntry::lastSeenAt>("lastSeenAt"),
               column<&GlobalDeviceIndexEntry::lastSyncedAt>("lastSyncedAt"),
           });

// Keyed by the organization alone, which is why metricsFor can take the first row it finds as the
// only one.
const RecordTable<OrganizationSyncMetrics>
    kMetrics("OrganizationSyncMetrics",
             {
                 column<&OrganizationSyncMetrics::rowId>("rowid", ColumnRole::RowId),
                 column<&OrganizationSyncMetrics::organizationID>("organizationID", ColumnRole::Key),
                 column<&OrganizationSyncMetrics::lastRunAt>("lastRunAt"),
                 column<&OrganizationSyncMetrics::lastRunDurationSeconds>("lastRunDurationSeconds"),
                 column<&OrganizationSyncMetrics::lastRunSucceeded>("lastRunSucceeded"),
                 column<&OrganizationSyncMetrics::rateLimit429Count>("rateLimit429Count"),
                 column<&OrganizationSyncMetrics::lookupCount>("lookupCount"),
                 column<&OrganizationSyncMetrics::lookupSuccessCount>("lookupSuccessCount"),
                 column<&OrganizationSyncMetrics::lookupUnavailableCount>("lookupUnavailableCount"),
                 column<&OrganizationSyncMetrics::lookupFailedCount>("lookupFailedCount"),
                 column<&OrganizationSyncMetrics::updatedAt>("updatedAt"),
             },
             OrganizationGuard::MustExist, "organizationID");

// An event about an organization that was deleted meanwhile is dropped with it.
const RecordTable<SyncAuditEvent> kAuditEvents("SyncAuditEvent",
                                               {
                                                   column<&SyncAuditEvent::rowId>("rowid", ColumnRole::RowId),
                                                   column<&SyncAuditEvent::occurredAt>("occurredAt"),
                                                   column<&SyncAuditEvent::organizationID>("organizationID"),
                                                   column<&SyncAuditEvent::organizationName>("organizationName"),
                                                   column<&SyncAuditEvent::eventKind>("eventKind"),
                                                   column<&SyncAuditEvent::severity>("severity"),
                                                   column<&SyncAuditEvent::message>("message"),
                                                   column<&SyncAuditEvent::details>("details"),
                                               },
                                               OrganizationGuard::MustExistIfSet, "organizationID");

// Statement texts made of a table's column list and the rest of the statement, kept for the life of the
// process as prepared statements are keyed by the address of their text.
const char* selectSql(const TableStatements& table, const char* rest) {
    // The key holds the whole text, so the same table and rest give the same address again and
    // reach the same query in prepared(). The hash may move its entries as it grows, but the
    // character data of a QByteArray stays where it is, so pointers handed out earlier remain
    // valid.
    static QHash<QByteArray, QByteArray> texts;
    const QByteArray key = table.selectList + ' ' + rest;
    auto it = texts.find(key);
    if (it == texts.end())
        it = texts.insert(key, key);
    return it->constData();
}

// An organization whose stored type is neither "Business" nor "School" cannot be read: it is left out (and
// logged) rather than given a guessed type that would select another API, and it hides no other row.
std::optional<Item> readItem(const QSqlQuery& q) {
    std::optional<Item> it = kItems.read(q);
    if (!it) {
        // The query still stands on the row that could not be decoded, so its raw texts can be
        // read for the log. The two positions are looked up once, as the column list does not
        // change.
        static const int id = kItems.indexOf("id");
        static const int type = kItems.indexOf("type");
        qCWarning(lcData, "Skipping organization %s: its stored type \"%s\" is not known",
                  qPrintable(q.value(id).toString()), qPrintable(q.value(type).toString()));
    }
    return it;
}

// Runs a query whose values are already bound and collects its rows. A failed exec gives nullopt
// and a query without rows an empty list, so callers can tell a read error from having nothing
// stored.
template <typename T, typename Reader> std::optional<QList<T>> readAll(QSqlQuery& q, Reader reader) {
    if (!q.exec()) {
        qCWarning(lcData, "Store read failed: %s", qPrintable(q.lastError().text()));
        return std::nullopt;
    }
    QList<T> out;
    while (q.next()) {
        // Decided at compile time from the reader's return type: a reader that returns an
        // optional, such as readItem, may refuse a row, while the lambdas that return a plain
        // QString keep each one.
        if constexpr (std::is_same_v<decltype(reader(q)), std::optional<T>>) {
            // A row the reader cannot decode is skipped (the reader logs it); the others are still listed.
            if (std::optional<T> row = reader(q))
                out.append(std::move(*row));
        } else {
            out.append(reader(q));
        }
    }
    // Ends the read and gives up its snapshot, but keeps the statement prepared for the next call.
    q.finish();
    return out;
}

template <typename T> std::optional<QList<T>> readRecords(QSqlQuery& q, const RecordTable<T>& table) {
    return readAll<T>(q, [&table](const QSqlQuery& row) { return table.read(row); });
}

} // namespace

// Opens nothing by itself. openFile and openInMemory register a connection under this name
// afterwards, and the destructor removes it, also when opening fails halfway.
Store::Store(QString connectionName, QString path)
    : m_connectionName(std::move(connectionName)), m_path(std::move(path)) {}

Store::~Store() {
    // Statements go before the connection: SQLite does not fully close a connection while one of
    // its statements is unfinalized, and removeDatabase warns while a query still uses it.
    for (sqlite3_stmt* statement : std::as_const(m_rawStatements))
        sqlite3_finalize(statement);
    m_rawStatements.clear();
    m_queries.clear();
    {
        // The inner block ends the life of this copy before removeDatabase runs. The argument
        // false keeps the lookup from opening a connection that is still closed.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

QString Store::defaultFilePath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("default.store"));
}

// Opens the store at `requested`, and creates the file when there is none. Failures go through
// `refuse`, which returns null and fills `error` and `failure` only if the caller passed them.
// Unavailable stands for trouble with the path, the access rights or the connection, InUse for a
// lock held elsewhere, and Refused for a file whose content or migration failed.
std::unique_ptr<Store> Store::openFile(const QString& requested, QString* error, const MigrationPlan& plan,
                                       OpenFailure* failure) {
    const auto refuse = [error, failure](OpenFailure kind, const QString& why) -> std::unique_ptr<Store> {
        if (error)
            *error = why;
        if (failure)
            *failure = kind;
        return nullptr;
    };
    QString why;
    if (!prepareStoreFolder(QFileInfo(requested).absolutePath(), &why))
        return refuse(OpenFailure::Unavailable, why);
    QString path;
    // From here on the resolved path is used, so the access tests apply to the real file and its
    // folder. The folder must be writable as well as the file, because WAL mode creates its -wal
    // and -shm companions there. The store object itself keeps the path as requested.
    if (!StoreOpenCheck::resolveLinks(requested, &path, &why))
        return refuse(OpenFailure::Unavailable, why);
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // A store that cannot be written would open and then lose every change in the log only.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return refuse(OpenFailure::Unavailable, QStringLiteral("the folder %1 is not writable").arg(folder));
    if (info.exists()) {
        if (!info.isFile())
            return refuse(OpenFailure::Unavailable, QStringLiteral("%1 is not a file").arg(path));
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0)
            return refuse(OpenFailure::Unavailable, QStringLiteral("the store file %1 is read-only").arg(path));
    } else if (!createPrivateFile(path, &why)) {
        return refuse(OpenFailure::Unavailable, why);
    }

    // Nothing is written before the file is known to be a sound store of ours: a refused file, another
    // program's database among them, is left exactly as it was, companions included.
    switch (StoreOpenCheck::checkWithoutWriting(path, &why, plan)) {
    case StoreOpenCheck::Verdict::Sound:
        break;
    case StoreOpenCheck::Verdict::Refused:
        return refuse(OpenFailure::Refused, why);
    case StoreOpenCheck::Verdict::InUse:
        return refuse(OpenFailure::InUse, why);
    case StoreOpenCheck::Verdict::NotChecked:
        return refuse(OpenFailure::Unavailable, why);
    }

    const QString name = QStringLiteral("pelloran-store-%1").arg(g_connectionCounter.fetchAndAddRelaxed(1));
    std::unique_ptr<Store> store(new Store(name, requested));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    sqlite3* handle = db.open() ? sqliteHandle(db) : nullptr;
    if (!handle)
        return refuse(OpenFailure::Unavailable, db.lastError().text());
    // A program that took the store after the check (SQLite's exclusive locking mode) holds it for good: opening
    // waits for it only briefly. Once open, the store waits as long as it always does for a lock another running
    // copy holds for one change.
    QSqlQuery pragma(db);
    // Reads the time-out that the driver set on opening. This has to come before
    // sqlite3_busy_handler: a connection has one busy handler, and installing ours clears the
    // time-out.
    if (!pragma.exec(QStringLiteral("PRAGMA busy_timeout")) || !pragma.next())
        return refuse(OpenFailure::Unavailable, pragma.lastError().text());
    const int workingBusyTimeout = pragma.value(0).toInt();
    // While another connection writes, ours wait their turn (waitForWriteLock).
    store->m_lockWaitLimitMs = kOpeningBusyTimeoutMs;
    // The handler receives the store's address. It stays valid while the connection is open, as
    // the object itself does not move when the unique_ptr is returned and its destructor closes
    // the connection.
    sqlite3_busy_handler(handle, &Store::waitForWriteLock, store.get());
    // What a failure past the check means: a lock the wait did not outlast is another program's.
    const auto failed = [handle, &refuse, &path](const QString& why) {
        // The low byte of an extended code is the primary code. SQLITE_BUSY_SNAPSHOT, for example,
        // is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
        const int code = sqlite3_extended_errcode(handle) & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            return refuse(OpenFailure::InUse,
                          QStringLiteral("the store file %1 is in use by another program (%2); it was left as it is")
                              .arg(path, why));
        return refuse(OpenFailure::Refused, why);
    };
    // Connection settings only; nothing reaches the file yet. Deleted content is overwritten, so text
    // that was replaced (a moved private key) does not linger in free space.
    pragma.exec(QStringLiteral("PRAGMA secure_delete = ON"));
    // With foreign keys off SQLite cascades nothing, so deleteOrganization has to name each
    // dependent table itself.
    pragma.exec(QStringLiteral("PRAGMA foreign_keys = OFF"));
    // SQLite falls back to reading when the file cannot be opened for writing after all (a read-only
    // mount, an immutable file); such a store would lose every change.
    if (sqlite3_db_readonly(handle, "main") == 1)
        return refuse(OpenFailure::Unavailable, QStringLiteral("the store file %1 cannot be written").arg(path));
    // The journal mode is recorded in the file, and changing it needs the file's lock. A failure
    // therefore goes through `failed`, which tells a lock held by another program from a file that
    // cannot be used.
    if (!pragma.exec(QStringLiteral("PRAGMA journal_mode = WAL")))
        return failed(pragma.lastError().text());
    pragma.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    // Releases the statement before the migration, since a pending one can make a schema change
    // fail as locked.
    pragma.finish();
    if (!plan.bringUpToDate(db, &why))
        return failed(why);
    // Ends the short wait used for opening. A driver time-out of 0 would mean no waiting at all,
    // so kLockWaitMs, 5000 ms, takes its place.
    store->m_lockWaitLimitMs = workingBusyTimeout > 0 ? workingBusyTimeout : kLockWaitMs;
    restrictStoreFiles(path);
    return store;
}

// The database lives only as long as its connection. There is no file to check, lock or migrate,
// so the current schema is created directly and no busy handler is installed.
std::unique_ptr<Store> Store::openInMemory() {
    const QString name = QStringLiteral("pelloran-memory-%1").arg(g_connectionCounter.fetchAndAddRelaxed(1));
    std::unique_ptr<Store> store(new Store(name, QString()));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(QStringLiteral(":memory:"));
    QString why;
    if (!db.open() || !MigrationPlan::standard().createCurrentSchema(db, &why))
        qCCritical(lcData, "In-memory store could not be created: %s", qPrintable(why));
    return store;
}

// Moves the content of the write-ahead log into the store file and cuts the log to zero length. A
// true result means that this was done in full, or that the store is in memory and has no log.
bool Store::truncateLog() {
    if (isInMemory())
        return true;
    if (m_depth > 0) {
        qCWarning(lcData, "The store log cannot be checkpointed inside a transaction");
        return false;
    }
    // An open read of our own would hold a snapshot and keep the checkpoint from finishing.
    for (auto& q : m_queries)
        q.finish();
    QSqlQuery q(database());
    if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) || !q.next()) {
        qCWarning(lcData, "The store log could not be checkpointed: %s", qPrintable(q.lastError().text()));
        return false;
    }
    // First column: 1 when a reader kept the checkpoint from finishing.
    if (q.value(0).toInt() != 0) {
        qCWarning(lcData, "The store log could not be checkpointed completely");
        return false;
    }
    return true;
}

QSqlDatabase Store::database() const {
    return QSqlDatabase::database(m_connectionName, false);
}

// Returns the one cached query for this text and prepares it on first use. The lookup goes by
// address and not by characters, so pass string literals or texts kept for the life of the
// process, as selectSql and batchSql provide. Callers of the same text share the query: bind its
// values, run it and finish it before it is used again. A text that cannot be prepared is cached
// too, and its error shows at exec.
QSqlQuery& Store::prepared(const char* sql) const {
    auto it = m_queries.find(sql);
    if (it == m_queries.end()) {
        QSqlQuery q(database());
        q.prepare(QString::fromUtf8(sql));
        it = m_queries.insert(sql, q);
    }
    return it.value();
}

// ---- transactions

namespace {} // namespace

// Looks for the lock every millisecond until the time-out. SQLite's own wait backs off to a look every 100 ms, and a
// program that writes one transaction after another holds the lock at nearly every such look: a write of ours would
// time out although the lock came free many times meanwhile.
int Store::waitForWriteLock(void* store, int attempt) {
    // SQLite passes attempt 0 at the first wait for a lock and counts up from there, so the clock
    // starts anew for each wait. Returning 1 makes SQLite try the lock again, and 0 lets the
    // statement fail with SQLITE_BUSY. The limit is measured by the clock and not by the number of
    // attempts, because a sleep of 1 ms can last longer.
    QElapsedTimer& waited = static_cast<Store*>(store)->m_lockWait;
    if (attempt == 0)
        waited.start();
    else if (waited.elapsed() >= static_cast<Store*>(store)->m_lockWaitLimitMs)
        return 0;
    sqlite3_sleep(1);
    return 1;
}

// A transaction takes the store's write lock as it begins, waiting for it as a single write does (the connection's
// busy time-out). Begun deferred, it would take the lock only at its first write, after its reads: SQLite does not
// wait for a lock it upgrades to, and the transaction would fail at once whenever another process wrote meanwhile.
bool Store::beginOutermost(const QString& operation) {
    // Both flags describe the transaction that starts here; a failure left over from the previous
    // one would doom it.
    m_failedInside = false;
    m_wroteInTransaction = false;
    // A statement still open holds a read snapshot, which would turn the begin into such an upgrade.
    for (auto& q : m_queries)
        q.finish();
    // Sent as a statement of our own because QSqlDatabase::transaction() issues a plain BEGIN,
    // which is deferred. COMMIT and ROLLBACK have no such variants, so the driver's own calls end
    // the transaction.
    QSqlQuery& begin = prepared("BEGIN IMMEDIATE");
    const bool begun = begin.exec();
    if (!begun)
        qCWarning(lcData, "Store transaction could not start (%s): %s", qPrintable(operation),
                  qPrintable(begin.lastError().text()));
    begin.finish();
    return begun;
}

// Ends the outermost transaction. If a step inside failed, it rolls back instead of committing,
// even when the callers in between ignored that failure. False means that nothing of the
// transaction was kept.
bool Store::commitOutermost(const QString& operation) {
    if (m_failedInside) {
        rollbackOutermost();
        qCWarning(lcData, "Database save failed (%s): %s", qPrintable(operation), "a write in the transaction failed");
        return false;
    }
    QSqlDatabase db = database();
    if (!db.commit()) {
        // The text is taken before the rollback, which can replace the connection's last error.
        const QString why = db.lastError().text();
        rollbackOutermost();
        qCWarning(lcData, "Database save failed (%s): %s", qPrintable(operation), qPrintable(why));
        return false;
    }
    // A transaction that ran no write statement successfully, such as a batch whose organizations
    // are all gone, announces nothing.
    if (m_wroteInTransaction)
        noteCommitted();
    return true;
}

void Store::rollbackOutermost() {
    // Open reads are closed first, as a rollback can make a pending statement fail. This also runs
    // after a failed BEGIN, when there is no transaction and nothing to undo.
    for (auto& q : m_queries)
        q.finish();
    database().rollback();
}

// Begins a transaction at depth 0 and otherwise joins the one that is open. A constructor cannot
// return a failed BEGIN, so it is recorded in m_failedInside: later writes are then refused and
// commit() returns false. The depth is raised in either case, because commit() and rollback()
// lower it in either case.
Store::Transaction::Transaction(Store& store, QString operation) : m_store(store), m_operation(std::move(operation)) {
    m_outermost = (m_store.m_depth == 0);
    if (m_outermost && !m_store.beginOutermost(m_operation))
        m_store.m_failedInside = true;
    ++m_store.m_depth;
}

Store::Transaction::~Transaction() {
    // A scope left early, by a return or an exception, gives up its changes.
    if (!m_done)
        rollback();
}

// Only the outermost commit reaches the database. With two levels open, the inner call lowers
// m_depth from 2 to 1 and merely reports whether anything has failed so far; if a later write
// fails, the outer commit rolls back the work of both. A second call on the same object returns
// false.
bool Store::Transaction::commit() {
    if (m_done)
        return false;
    m_done = true;
    --m_store.m_depth;
    if (!m_outermost)
        return !m_store.m_failedInside;
    return m_store.commitOutermost(m_operation);
}

// SQLite does not nest BEGIN and no savepoints are used, so an inner level cannot undo just its
// own writes. It marks the whole transaction as failed instead, and the outermost level rolls it
// back. After commit() or an earlier rollback() the call does nothing.
void Store::Transaction::rollback() {
    if (m_done)
        return;
    m_done = true;
    --m_store.m_depth;
    if (m_outermost)
        m_store.rollbackOutermost();
    else
        m_store.m_failedInside = true;
}

// Runs `body` in a transaction of its own or in the one already open; false from `body` undoes the
// work. `body` is called even when BEGIN failed, in which case its writes through execWrite are
// refused and the result is false.
bool Store::transact(const QString& operation, const std::function<bool()>& body) {
    Transaction tx(*this, operation);
    if (!body()) {
        tx.rollback();
        return false;
    }
    return tx.commit();
}

// Runs a statement whose values are already bound. At depth 0 it opens a transaction and calls
// itself once; that second call finds m_depth at 1 and takes the first branch, so one function
// serves single writes and writes inside a larger transaction.
bool Store::execWrite(const char* operation, QSqlQuery& q) {
    if (m_depth > 0) {
        // Inside a caller's transaction: a failure dooms the whole transaction. One that is doomed already (or
        // never began) writes nothing more: outside a transaction each write would stand on its own.
        if (m_failedInside) {
            q.finish();
            return false;
        }
        const bool ok = q.exec();
        if (!ok) {
            qCWarning(lcData, "Database write failed (%s): %s", operation, qPrintable(q.lastError().text()));
            // Remembered in the store, so that a caller who ignores the false result still cannot
            // commit the remaining writes.
            m_failedInside = true;
        } else {
            m_wroteInTransaction = true;
        }
        q.finish();
        return ok;
    }
    // A write on its own is a transaction of its own.
    Transaction tx(*this, QString::fromUtf8(operation));
    // The BEGIN just issued has finished all cached queries, `q` among them. The write still has
    // its values, because QSqlQuery::finish keeps what was bound.
    if (!execWrite(operation, q)) {
        tx.rollback();
        return false;
    }
    return tx.commit();
}

// Folds the commits made before the event loop runs again into one signal: ten commits in a row
// start one timer and emit `changed` once. With the store as the timer's context, a store deleted
// in the meantime emits nothing.
void Store::noteCommitted() {
    if (m_changePending)
        return;
    m_changePending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the signal, so that a write made by a slot schedules a further one.
        m_changePending = false;
        emit changed();
    });
}

// ---- organizations

std::optional<QList<Item>> Store::items() const {
    QSqlQuery& q = prepared(selectSql(kItems.sql(), "ORDER BY rowid"));
    return readAll<Item>(q, readItem);
}

// An empty result can mean an unknown id, a failed read or a type that readItem does not know.
std::optional<Item> Store::item(const QUuid& id) const {
    QSqlQuery& q = prepared(selectSql(kItems.sql(), "WHERE id = ?"));
    q.bindValue(0, idText(id));
    auto rows = readAll<Item>(q, readItem);
    if (!rows || rows->isEmpty())
        return std::nullopt;
    return rows->first();
}

// Looks for the row without decoding it, so an organization whose type readItem refuses still
// counts as existing and its device rows can still be stored.
bool Store::organizationExists(const QUuid& id) const {
    QSqlQuery& q = prepared("SELECT 1 FROM Item WHERE id = ?");
    q.bindValue(0, idText(id));
    const bool found = q.exec() && q.next();
    // Only one step was taken, so the read is still open here and has to be ended.
    q.finish();
    return found;
}

bool Store::insertItem(const Item& it) {
    // The text belongs to kItems, which lasts as long as the process, so its address can serve as
    // the key in prepared().
    QSqlQuery& q = prepared(kItems.sql().insert.constData());
    FieldBinder binder(q);
    kItems.bindRow(binder, 0, it);
    return execWrite("insertItem", q);
}

bool Store::updateItem(const Item& it) {
    QSqlQuery& q = prepared(kItems.sql().update.constData());
    FieldBinder binder(q);
    kItems.bindUpdate(binder, it);
    return execWrite("updateItem", q);
}

// Removes an organization together with the rows stored under it. The five deletes share one
// transaction, so a failure in the last one also brings back what the first four removed.
bool Store::deleteOrganization(const QUuid& id) {
    const bool deleted = transact(QStringLiteral("deleteOrganization"), [&] {
        static const char* const statements[] = {
            "DELETE FROM DeviceDMSCacheEntry WHERE organizationID = ?",
            "DELETE FROM GlobalDeviceIndexEntry WHERE organizationID = ?",
            "DELETE FROM OrganizationSyncMetrics WHERE organizationID = ?",
            "DELETE FROM SyncAuditEvent WHERE organizationID = ?",
            "DELETE FROM Item WHERE id = ?",
        };
        for (const char* sql : statements) {
            QSqlQuery& q = prepared(sql);
            q.bindValue(0, idText(id));
            if (!execWrite("deleteOrganization", q))
                return false;
        }
        return true;
    });
    // Emitted at once, whereas `changed` waits for the event loop, so slots connected directly
    // hear of the removal first.
    if (deleted)
        emit organizationRemoved(id);
    return deleted;
}

// ---- batch upserts

namespace {
// Rows per statement of the batch upserts: one statement run per row costs more than SQLite's own work.
constexpr int kBatchRows = 50;

// The statement text for `rows` rows of `table`'s batch upsert. Kept for the life of the process: prepared
// statements are keyed by the address of their text.
const char* batchSql(const TableStatements& table, int rows) {
    // For 2 rows of a table with 3 written columns the text between head and tail is " (?, ?, ?),
    // (?, ?, ?) ". The row count is part of the key because it changes the text; as upsertRows
    // asks for 1 to 50 rows, a table has at most 50 texts here.
    static QHash<QByteArray, QByteArray> texts;
    QByteArray key = table.batchHead + '|' + QByteArray::number(rows);
    auto it = texts.find(key);
    if (it == texts.end()) {
        QByteArray row = "(";
        for (int c = 0; c < table.writtenColumns; ++c)
            row += c ? ", ?" : "?";
        row += ')';
        QByteArray sql = table.batchHead;
        for (int r = 0; r < rows; ++r) {
            sql += r ? ", " : " ";
            sql += row;
        }
        sql += ' ';
        sql += table.batchTail;
        it = texts.insert(key, sql);
    }
    return it->constData();
}
} // namespace

// Gives a statement for direct use with the C API, cached by the address of its text like those of
// prepared(). The store owns it and finalizes it in the destructor, so callers must not. They must
// reset it after use, because beginOutermost and truncateLog finish only the QtSql queries. A
// failure returns null and is not cached, so the next call tries again.
sqlite3_stmt* Store::rawStatement(const char* sql) {
    if (sqlite3_stmt* statement = m_rawStatements.value(sql))
        return statement;
    const QVariant handle = database().driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) != SQLITE_OK) {
        qCWarning(lcData, "Store statement could not be prepared: %s", sqlite3_errmsg(connection));
        sqlite3_finalize(statement);
        return nullptr;
    }
    m_rawStatements.insert(sql, statement);
    return statement;
}

// Writes `count` records in one transaction: `organizationOf` names the organization of record i,
// and `bind` fills in its values. Records of organizations that are not stored are left out
// without making the call fail. With 120 records, 10 of them left out, the remaining 110 go out as
// statements of 50, 50 and 10 rows. A failed statement stops the loop and undoes the earlier ones
// as well.
bool Store::upsertRows(const char* operation, const TableStatements& table, qsizetype count,
                       const std::function<QUuid(qsizetype)>& organizationOf,
                       const std::function<void(FieldBinder&, int, qsizetype)>& bind) {
    if (count == 0)
        return true;
    Transaction tx(*this, QString::fromUtf8(operation));
    // The transaction begins before the organizations are looked up: with the write lock held, no
    // other connection can delete one between the lookup and the insert. If BEGIN failed or the
    // caller's transaction is already doomed, stopping here keeps each statement from being
    // committed on its own.
    if (m_failedInside) {
        tx.rollback();
        return false;
    }
    // Remembers the answer for each organization, so 1000 devices of one organization cost one
    // lookup.
    QHash<QUuid, bool> exists;
    QList<qsizetype> rows;
    rows.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const QUuid org = organizationOf(i);
        auto it = exists.find(org);
        if (it == exists.end())
            it = exists.insert(org, organizationExists(org));
        if (*it)
            rows.append(i);
    }
    bool ok = true;
    for (qsizetype start = 0; ok && start < rows.size();) {
        const int n = int(std::min<qsizetype>(kBatchRows, rows.size() - start));
        sqlite3_stmt* statement = rawStatement(batchSql(table, n));
        if (!statement) {
            ok = false;
            break;
        }
        FieldBinder binder(statement);
        // The second argument is the offset of the record's first placeholder. With 8 written
        // columns, record 0 starts at 0, record 1 at 8 and record 2 at 16.
        for (int k = 0; k < n; ++k)
            bind(binder, k * table.writtenColumns, rows[start + k]);
        // If a value could not be bound, the statement is not run at all; SQLITE_MISUSE only
        // serves as a result other than SQLITE_DONE.
        const int rc = binder.ok() ? sqlite3_step(statement) : SQLITE_MISUSE;
        if (rc != SQLITE_DONE) {
            qCWarning(lcData, "Database write failed (%s): %s", operation,
                      sqlite3_errmsg(sqlite3_db_handle(statement)));
            ok = false;
        }
        // Needed after success and failure alike, as the statement stays cached and an open one
        // can get in the way of the commit or rollback. Clearing the bindings keeps it from
        // holding on to the last batch's values.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        start += n;
    }
    // These steps bypass execWrite, so the flags it would set are set here. If no record was left
    // to write, this call alone leads to no `changed`.
    if (!ok)
        m_failedInside = true;
    else if (!rows.isEmpty())
        m_wroteInTransaction = true;
    if (!ok) {
        tx.rollback();
        return false;
    }
    return tx.commit();
}

// ---- DMS-name cache

std::optional<QList<DeviceDMSCacheEntry>> Store::dmsCacheEntries(const QUuid& organizationID) const {
    QSqlQuery& q = prepared(selectSql(kDmsCache.sql(), "WHERE organizationID = ? ORDER BY rowid"));
    q.bindValue(0, idText(organizationID));
    return readRecords(q, kDmsCache);
}

// Reads the cache rows of the given devices. Rows are in rowid order within one slice, not across
// slices. An id listed twice gives its row once if both fall in the same slice and twice if they
// do not. An empty id list runs no query and gives an empty result.
std::optional<QList<DeviceDMSCacheEntry>> Store::dmsCacheEntries(const QUuid& organizationID,
                                                                 const QStringList& deviceAPIIDs) const {
    // One statement per slice of ids; a short last slice repeats its first id to fill the placeholders.
    constexpr int kSlice = 200;
    // Built once and never changed, so c_str() keeps its address and one prepared statement serves
    // all slices, whatever their length.
    static const std::string sql = [] {
        std::string text = kDmsCache.sql().selectList.toStdString() + " WHERE organizationID = ? AND deviceAPIID IN (?";
        for (int i = 1; i < kSlice; ++i)
            text += ",?";
        return text + ") ORDER BY rowid";
    }();
    QList<DeviceDMSCacheEntry> rows;
    for (qsizetype from = 0; from < deviceAPIIDs.size(); from += kSlice) {
        QSqlQuery& q = prepared(sql.c_str());
        q.bindValue(0, idText(organizationID));
        for (int i = 0; i < kSlice; ++i) {
            // With 450 ids the third slice starts at 400: its first 50 placeholders take the ids
            // 400 to 449, and the other 150 repeat id 400. A repeated value in an IN list does not
            // repeat the row.
            const qsizetype at = from + i < deviceAPIIDs.size() ? from + i : from;
            q.bindValue(1 + i, deviceAPIIDs.at(at));
        }
        std::optional<QList<DeviceDMSCacheEntry>> slice = readRecords(q, kDmsCache);
        if (!slice)
            return std::nullopt;
        rows.append(std::move(*slice));
    }
    return rows;
}

// Takes the batch path, so a single entry gets the same check of its organization.
bool Store::upsertDmsCacheEntry(const DeviceDMSCacheEntry& e) {
    return upsertDmsCacheEntries({e});
}

bool Store::upsertDmsCacheEntries(const QList<DeviceDMSCacheEntry>& entries) {
    // Both lambdas refer to `entries` instead of copying it, which works because upsertRows calls
    // them only before it returns.
    return upsertRows(
        "upsertDmsCacheEntries", kDmsCache.sql(), entries.size(),
        [&](qsizetype i) { return entries[i].organizationID; },
        [&](FieldBinder& b, int first, qsizetype i) { kDmsCache.bindRow(b, first, entries[i]); });
}

// Deleting a row that is not there also succeeds, since SQL does not treat a DELETE without a
// match as an error. The same holds for deleteIndexEntry.
bool Store::deleteDmsCacheEntry(const QUuid& organizationID, const QString& deviceAPIID) {
    QSqlQuery& q = prepared("DELETE FROM DeviceDMSCacheEntry WHERE organizationID = ? AND deviceAPIID = ?");
    q.bindValue(0, idText(organizationID));
    q.bindValue(1, txt(deviceAPIID));
    return execWrite("deleteDmsCacheEntry", q);
}

// ---- device index

std::optional<QList<GlobalDeviceIndexEntry>> Store::indexEntries() const {
    QSqlQuery& q = prepared(selectSql(kIndex.sql(), "ORDER BY rowid"));
    return readRecords(q, kIndex);
}

std::optional<QList<GlobalDeviceIndexEntry>> Store::indexEntries(const QUuid& organizationID) const {
    QSqlQuery& q = prepared(selectSql(kIndex.sql(), "WHERE organizationID = ? ORDER BY rowid"));
    q.bindValue(0, idText(organizationID));
    return readRecords(q, kIndex);
}

bool Store::upsertIndexEntry(const GlobalDeviceIndexEntry& e) {
    return upsertIndexEntries({e});
}

bool Store::upsertIndexEntries(const QList<GlobalDeviceIndexEntry>& entries) {
    return upsertRows(
        "upsertIndexEntries", kIndex.sql(), entries.size(), [&](qsizetype i) { return entries[i].organizationID; },
        [&](FieldBinder& b, int first, qsizetype i) { kIndex.bindRow(b, first, entries[i]); });
}

std::optional<QStringList> Store::indexDeviceAPIIDs(const QUuid& organizationID) const {
    QSqlQuery& q = prepared("SELECT deviceAPIID FROM GlobalDeviceIndexEntry WHERE organizationID = ? ORDER BY rowid");
    q.bindValue(0, idText(organizationID));
    return readAll<QString>(q, [](const QSqlQuery& r) { return r.value(0).toString(); });
}

// Beside the index's id read: an organization refresh needs only the ids of the cache rows it may delete.
std::optional<QStringList> Store::dmsCacheDeviceAPIIDs(const QUuid& organizationID) const {
    QSqlQuery& q = prepared("SELECT deviceAPIID FROM DeviceDMSCacheEntry WHERE organizationID = ? ORDER BY rowid");
    q.bindValue(0, idText(organizationID));
    return readAll<QString>(q, [](const QSqlQuery& r) { return r.value(0).toString(); });
}

bool Store::deleteIndexEntry(const QUuid& organizationID, const QString& deviceAPIID) {
    QSqlQuery& q = prepared("DELETE FROM GlobalDeviceIndexEntry WHERE organizationID = ? AND deviceAPIID = ?");
    q.bindValue(0, idText(organizationID));
    q.bindValue(1, txt(deviceAPIID));
    return execWrite("deleteIndexEntry", q);
}

// ---- metrics

std::optional<QList<OrganizationSyncMetrics>> Store::metrics() const {
    QSqlQuery& q = prepared(selectSql(kMetrics.sql(), "ORDER BY rowid"));
    return readRecords(q, kMetrics);
}

// Both a missing row and a failed read return nullopt; `ok`, if given, tells them apart and is
// false only for the failed read.
std::optional<OrganizationSyncMetrics> Store::metricsFor(const QUuid& organizationID, bool* ok) const {
    QSqlQuery& q = prepared(selectSql(kMetrics.sql(), "WHERE organizationID = ?"));
    q.bindValue(0, idText(organizationID));
    auto rows = readRecords(q, kMetrics);
    if (ok)
        *ok = rows.has_value();
    if (!rows || rows->isEmpty())
        return std::nullopt;
    return rows->first();
}

bool Store::upsertMetrics(const OrganizationSyncMetrics& m) {
    // No organizationExists lookup is made here, unlike in upsertRows: the guard declared with
    // kMetrics belongs to the statement.
    QSqlQuery& q = prepared(kMetrics.sql().guardedUpsert.constData());
    FieldBinder binder(q);
    kMetrics.bindGuardedUpsert(binder, m);
    return execWrite("upsertMetrics", q);
}

// ---- audit trail

std::optional<QList<SyncAuditEvent>> Store::auditEvents() const {
    // Newest first, and among events of the same millisecond the one with the higher rowid first.
    // pruneAuditEvents sorts in the same way, so what it cuts off is the end of this list.
    QSqlQuery& q = prepared(selectSql(kAuditEvents.sql(), "ORDER BY occurredAt DESC, rowid DESC"));
    return readRecords(q, kAuditEvents);
}

// Filters by rowid and not by date, so an event that is inserted late with an older date is still
// returned. As the list is sorted by date, its first entry need not have the highest rowid.
std::optional<QList<SyncAuditEvent>> Store::auditEventsAfter(qint64 rowId) const {
    QSqlQuery& q = prepared(selectSql(kAuditEvents.sql(), "WHERE rowid > ? ORDER BY occurredAt DESC, rowid DESC"));
    q.bindValue(0, rowId);
    return readRecords(q, kAuditEvents);
}

// A failed read is nullopt, so it cannot be taken for an empty trail.
std::optional<qint64> Store::auditEventCount() const {
    QSqlQuery& q = prepared("SELECT count(*) FROM SyncAuditEvent");
    if (!q.exec() || !q.next())
        return std::nullopt;
    const qint64 n = q.value(0).toLongLong();
    q.finish();
    return n;
}

bool Store::insertAuditEvent(const SyncAuditEvent& e) {
    QSqlQuery& q = prepared(kAuditEvents.sql().guardedUpsert.constData());
    FieldBinder binder(q);
    kAuditEvents.bindGuardedUpsert(binder, e);
    return execWrite("insertAuditEvent", q);
}

// Applies an age limit and then a count limit, both in one transaction, so readers on other
// connections do not see the trail between the two. An event dated exactly at the cutoff is kept
// by the first step.
bool Store::pruneAuditEvents(const QDateTime& cutoff, qint64 maxEntries) {
    return transact(QStringLiteral("pruneAuditEvents"), [&] {
        QSqlQuery& old = prepared("DELETE FROM SyncAuditEvent WHERE occurredAt < ?");
        old.bindValue(0, dateValue(cutoff));
        if (!execWrite("pruneAuditEvents", old))
            return false;
        // The inner query lists the events beyond the newest `maxEntries`. If 120 are left and the
        // limit is 100, OFFSET 100 skips the newest 100 and the 20 oldest are deleted. LIMIT -1
        // means no upper bound and is there because SQLite accepts OFFSET only after a LIMIT.
        QSqlQuery& excess = prepared("DELETE FROM SyncAuditEvent WHERE rowid IN (SELECT rowid FROM SyncAuditEvent "
                                     "ORDER BY occurredAt DESC, rowid DESC LIMIT -1 OFFSET ?)");
        // A negative limit counts as 0, which leaves no event.
        excess.bindValue(0, std::max<qint64>(0, maxEntries));
        return execWrite("pruneAuditEvents", excess);
    });
}

// ---- cross-organization search (reads only)

qsizetype Store::scanIndexForSearch(qint64 afterRowId, qsizetype limit,
                                    const std::function<void(const IndexSearchRow&)>& visit) {
    // Reads one page of the index in rowid order. The caller passes the last rowid it has seen, so
    // the next page continues at the right place even if rows were deleted in between, which an
    // OFFSET would not ensure. The result is the number of rows visited, or -1 after an error; for
    // a positive `limit`, a smaller number means that the end was reached.
    sqlite3_stmt* statement = rawStatement("SELECT rowid, lastSyncedAt, organizationName, serialNumber, model, imei, "
                                           "orderNumber, assignedServerName FROM GlobalDeviceIndexEntry "
                                           "WHERE rowid > ? ORDER BY rowid LIMIT ?");
    if (!statement)
        return -1;
    // The views point into SQLite's own memory and hold only until the next step or reset, so
    // `visit` must copy what it wants to keep. A NULL column gives an empty view. The text has to
    // be fetched before its length, because that call may convert the value and so change the byte
    // count.
    const auto text = [statement](int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return std::string_view(bytes ? bytes : "", size_t(sqlite3_column_bytes(statement, column)));
    };
    // The C API numbers parameters from 1, while the columns read below and QSqlQuery::bindValue
    // count from 0.
    sqlite3_bind_int64(statement, 1, afterRowId);
    sqlite3_bind_int64(statement, 2, limit);
    IndexSearchRow row;
    qsizetype visited = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        row.rowId = sqlite3_column_int64(statement, 0);
        row.lastSyncedAtMs = sqlite3_column_int64(statement, 1);
        row.organizationName = text(2);
        row.serialNumber = text(3);
        row.model = text(4);
        row.imei = text(5);
        row.orderNumber = text(6);
        row.assignedServerName = text(7);
        // The statement is in the middle of its read here. A second scan started on this store
        // from `visit` would get the same cached statement and disturb this one.
        visit(row);
        ++visited;
    }
    if (rc != SQLITE_DONE)
        qCWarning(lcData, "Store read failed: %s", sqlite3_errmsg(sqlite3_db_handle(statement)));
    // Ends the read on success and on error, so that no snapshot stays open. After an error the
    // result is -1, although some rows may already have been visited.
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? visited : -1;
}

// Fetches full rows one by one, in the order of `rowIds`. An id whose row is gone or cannot be
// decoded is skipped, so the result can be shorter than the input and must not be matched to it by
// position. A failed read gives up the whole list.
std::optional<QList<GlobalDeviceIndexEntry>> Store::indexEntriesByRowIds(const QList<qint64>& rowIds) const {
    QSqlQuery& q = prepared(selectSql(kIndex.sql(), "WHERE rowid = ?"));
    QList<GlobalDeviceIndexEntry> out;
    out.reserve(rowIds.size());
    for (qint64 id : rowIds) {
        q.bindValue(0, id);
        if (!q.exec()) {
            qCWarning(lcData, "Store read failed: %s", qPrintable(q.lastError().text()));
            q.finish();
            return std::nullopt;
        }
        if (q.next())
            if (std::optional<GlobalDeviceIndexEntry> row = kIndex.read(q))
                out.append(std::move(*row));
        // The same query is bound again in the next round, so the read of this row is closed
        // first.
        q.finish();
    }
    return out;
}

// SQLite calls this for rows inserted, updated or deleted through this connection, not for those
// changed by another one. A hook must not modify the connection that called it, so this one only
// counts. A rollback does not lower the count, so a higher number means that rows may have
// changed.
void Store::noteRowChange(void* store, int, const char*, const char* table, qint64) {
    if (qstrcmp(table, "GlobalDeviceIndexEntry") == 0)
        ++static_cast<Store*>(store)->m_indexRevision;
}

// Gives a number to compare with an earlier one: a reader remembers it and rebuilds its rows once
// it differs. Counting begins with the first call, which installs the hook, so a reader has to ask
// for the number before it reads the rows.
quint64 Store::indexRevision() {
    if (!m_indexChangesTracked) {
        const QVariant handle = database().driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
            sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
            // A connection has a single update hook, so registering another one on it would
            // replace this one and stop the count.
            sqlite3_update_hook(connection, &Store::noteRowChange, this);
            m_indexChangesTracked = true;
        }
    }
    // Without the hook every question counts as a change: readers rebuild rather than show old rows.
    return m_indexChangesTracked ? m_indexRevision : ++m_indexRevision;
}
