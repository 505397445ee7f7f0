#include "store/Store.h"

#include "common/Log.h"
#include "store/StoreFiles.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <type_traits>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {
QAtomicInt g_connectionCounter;

QVariant dateValue(const QDateTime& d) { return d.isValid() ? QVariant(d.toMSecsSinceEpoch()) : QVariant(0); }
QVariant optionalDate(const std::optional<QDateTime>& d) {
    return d ? dateValue(*d) : QVariant(QMetaType(QMetaType::LongLong));
}
QDateTime toDate(const QVariant& v) { return QDateTime::fromMSecsSinceEpoch(v.toLongLong(), Qt::UTC); }
// A null QString would bind as SQL NULL; stored texts are never NULL.
QVariant txt(const QString& s) { return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s); }
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

// An organization whose stored type is neither "Business" nor "School" cannot be read: it is left out (and
// logged) rather than given a guessed type that would select another API, and it hides no other row.
std::optional<Item> readItem(const QSqlQuery& q) {
    Item it;
    const std::optional<OrgType> type = orgTypeFromRawValue(q.value(2).toString());
    if (!type) {
        qCWarning(lcData, "Skipping organization %s: its stored type \"%s\" is not known", qPrintable(q.value(0).toString()),
                  qPrintable(q.value(2).toString()));
        return std::nullopt;
    }
    it.type = *type;
    it.id = QUuid(q.value(0).toString());
    it.name = q.value(1).toString();
    it.clientID = q.value(3).toString();
    it.teamID = q.value(4).toString();
    it.keyID = q.value(5).toString();
    it.privateKeyPEM = q.value(6).toString();
    it.addedDate = toDate(q.value(7));
    return it;
}

DeviceDMSCacheEntry readCache(const QSqlQuery& q) {
    DeviceDMSCacheEntry e;
    e.rowId = q.value(0).toLongLong();
    e.organizationID = QUuid(q.value(1).toString());
    e.deviceAPIID = q.value(2).toString();
    e.serialNumber = q.value(3).toString();
    if (!q.value(4).isNull())
        e.assignedServerID = q.value(4).toString();
    e.assignedServerName = q.value(5).toString();
    e.resolvedAt = toDate(q.value(6));
    e.resolutionSource = q.value(7).toString();
    e.needsRefresh = q.value(8).toBool();
    return e;
}

GlobalDeviceIndexEntry readIndex(const QSqlQuery& q) {
    GlobalDeviceIndexEntry e;
    e.rowId = q.value(0).toLongLong();
    e.organizationID = QUuid(q.value(1).toString());
    e.organizationName = q.value(2).toString();
    e.organizationType = q.value(3).toString();
    e.deviceAPIID = q.value(4).toString();
    e.serialNumber = q.value(5).toString();
    e.model = q.value(6).toString();
    e.imei = q.value(7).toString();
    e.orderNumber = q.value(8).toString();
    e.mdmStatus = q.value(9).toString();
    e.assignedServerName = q.value(10).toString();
    e.lastSeenAt = toDate(q.value(11));
    e.lastSyncedAt = toDate(q.value(12));
    return e;
}

OrganizationSyncMetrics readMetrics(const QSqlQuery& q) {
    OrganizationSyncMetrics m;
    m.rowId = q.value(0).toLongLong();
    m.organizationID = QUuid(q.value(1).toString());
    if (!q.value(2).isNull())
        m.lastRunAt = toDate(q.value(2));
    m.lastRunDurationSeconds = q.value(3).toDouble();
    m.lastRunSucceeded = q.value(4).toBool();
    m.rateLimit429Count = q.value(5).toLongLong();
    m.lookupCount = q.value(6).toLongLong();
    m.lookupSuccessCount = q.value(7).toLongLong();
    m.lookupUnavailableCount = q.value(8).toLongLong();
    m.lookupFailedCount = q.value(9).toLongLong();
    m.updatedAt = toDate(q.value(10));
    return m;
}

SyncAuditEvent readEvent(const QSqlQuery& q) {
    SyncAuditEvent e;
    e.rowId = q.value(0).toLongLong();
    e.occurredAt = toDate(q.value(1));
    if (!q.value(2).isNull())
        e.organizationID = QUuid(q.value(2).toString());
    e.organizationName = q.value(3).toString();
    e.eventKind = q.value(4).toString();
    e.severity = q.value(5).toString();
    e.message = q.value(6).toString();
    e.details = q.value(7).toString();
    return e;
}

template <typename T, typename Reader>
std::optional<QList<T>> readAll(QSqlQuery& q, Reader reader) {
    if (!q.exec()) {
        qCWarning(lcData, "Store read failed: %s", qPrintable(q.lastError().text()));
        return std::nullopt;
    }
    QList<T> out;
    while (q.next()) {
        if constexpr (std::is_same_v<decltype(reader(q)), std::optional<T>>) {
            // A row the reader cannot decode is skipped (the reader logs it); the others are still listed.
            if (std::optional<T> row = reader(q))
                out.append(std::move(*row));
        } else {
            out.append(reader(q));
        }
    }
    q.finish();
    return out;
}

sqlite3* sqliteHandle(const QSqlDatabase& db) {
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

// Runs the store checks on a connection that cannot write, so a file that is refused keeps every byte of
// itself and its companions: opened read-write, SQLite would roll back a hot journal and merge a closed
// database's log before a single check ran.
bool checkWithoutWriting(const QString& path, QString* why) {
    const bool journal = QFileInfo::exists(path + QLatin1String("-journal"));
    const bool log = QFileInfo::exists(path + QLatin1String("-wal"));
    const bool index = QFileInfo::exists(path + QLatin1String("-shm"));
    QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("mode"), QStringLiteral("ro"));
    if (!journal && !log && !index) {
        // The file holds everything; nothing to roll back or merge. Without this a reader of a file in
        // log mode would create the log and its index beside it.
        query.addQueryItem(QStringLiteral("immutable"), QStringLiteral("1"));
    } else if (log || index) {
        // The index is only read, never created or rebuilt in place.
        query.addQueryItem(QStringLiteral("readonly_shm"), QStringLiteral("1"));
    }
    url.setQuery(query);

    const QString name = QStringLiteral("pelloran-check-%1").arg(g_connectionCounter.fetchAndAddRelaxed(1));
    bool passed = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
        db.setDatabaseName(url.toString(QUrl::FullyEncoded));
        sqlite3* handle = db.open() ? sqliteHandle(db) : nullptr;
        if (!handle) {
            *why = db.lastError().text();
        } else if (sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const int code = sqlite3_extended_errcode(handle);
            if (code == SQLITE_READONLY_ROLLBACK)
                *why = QStringLiteral("the store file %1 holds an unfinished change that only a write could undo; "
                                      "it was left as it is")
                           .arg(path);
            else if ((code & 0xff) == SQLITE_CANTOPEN && log && !index)
                *why = QStringLiteral("the store file %1 has a log that cannot be read without changing it; "
                                      "it was left as it is")
                           .arg(path);
            else if ((code & 0xff) == SQLITE_NOTADB)
                *why = QStringLiteral("the file is not a database");
            else
                *why = QString::fromUtf8(sqlite3_errmsg(handle));
        } else {
            passed = MigrationPlan::checkStore(db, why);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return passed;
}
} // namespace

Store::Store(QString connectionName, QString path) : m_connectionName(std::move(connectionName)), m_path(std::move(path)) {}

Store::~Store() {
    for (sqlite3_stmt* statement : std::as_const(m_rawStatements))
        sqlite3_finalize(statement);
    m_rawStatements.clear();
    m_queries.clear();
    {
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

std::unique_ptr<Store> Store::openFile(const QString& path, QString* error) {
    const auto refuse = [error](const QString& why) -> std::unique_ptr<Store> {
        if (error)
            *error = why;
        return nullptr;
    };
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    QString why;
    if (!prepareStoreFolder(folder, &why))
        return refuse(why);
    // A store that cannot be written would open and then lose every change in the log only.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return refuse(QStringLiteral("the folder %1 is not writable").arg(folder));
    if (info.exists()) {
        if (!info.isFile())
            return refuse(QStringLiteral("%1 is not a file").arg(path));
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0)
            return refuse(QStringLiteral("the store file %1 is read-only").arg(path));
    } else if (!createPrivateFile(path, &why)) {
        return refuse(why);
    }

    // Nothing is written before the file is known to be a sound store of ours: a refused file, another
    // program's database among them, is left exactly as it was, companions included.
    if (!checkWithoutWriting(path, &why))
        return refuse(why);

    const QString name = QStringLiteral("pelloran-store-%1").arg(g_connectionCounter.fetchAndAddRelaxed(1));
    std::unique_ptr<Store> store(new Store(name, path));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (!db.open())
        return refuse(db.lastError().text());
    QSqlQuery pragma(db);
    // Connection settings only; nothing reaches the file yet. Deleted content is overwritten, so text
    // that was replaced (a moved private key) does not linger in free space.
    pragma.exec(QStringLiteral("PRAGMA secure_delete = ON"));
    pragma.exec(QStringLiteral("PRAGMA foreign_keys = OFF"));
    // SQLite falls back to reading when the file cannot be opened for writing after all (a read-only
    // mount, an immutable file); such a store would lose every change.
    if (sqlite3* handle = sqliteHandle(db); handle && sqlite3_db_readonly(handle, "main") == 1)
        return refuse(QStringLiteral("the store file %1 cannot be written").arg(path));
    if (!pragma.exec(QStringLiteral("PRAGMA journal_mode = WAL")))
        return refuse(pragma.lastError().text());
    pragma.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    pragma.finish();
    if (!MigrationPlan::bringUpToDate(db, &why))
        return refuse(why);
    restrictStoreFiles(path);
    return store;
}

std::unique_ptr<Store> Store::openInMemory() {
    const QString name = QStringLiteral("pelloran-memory-%1").arg(g_connectionCounter.fetchAndAddRelaxed(1));
    std::unique_ptr<Store> store(new Store(name, QString()));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(QStringLiteral(":memory:"));
    QString why;
    if (!db.open() || !MigrationPlan::createCurrentSchema(db, &why))
        qCCritical(lcData, "In-memory store could not be created: %s", qPrintable(why));
    return store;
}

bool Store::truncateLog() {
    if (isInMemory())
        return true;
    if (m_depth > 0) {
        qCWarning(lcData, "The store log cannot be checkpointed inside a transaction");
        return false;
    }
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

QSqlDatabase Store::database() const { return QSqlDatabase::database(m_connectionName, false); }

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

bool Store::beginOutermost() {
    m_failedInside = false;
    m_wroteInTransaction = false;
    if (!database().transaction()) {
        qCWarning(lcData, "Store transaction could not start: %s", qPrintable(database().lastError().text()));
        return false;
    }
    return true;
}

bool Store::commitOutermost(const QString& operation) {
    if (m_failedInside) {
        rollbackOutermost();
        qCWarning(lcData, "Database save failed (%s): %s", qPrintable(operation), "a write in the transaction failed");
        return false;
    }
    QSqlDatabase db = database();
    if (!db.commit()) {
        const QString why = db.lastError().text();
        rollbackOutermost();
        qCWarning(lcData, "Database save failed (%s): %s", qPrintable(operation), qPrintable(why));
        return false;
    }
    if (m_wroteInTransaction)
        noteCommitted();
    return true;
}

void Store::rollbackOutermost() {
    for (auto& q : m_queries)
        q.finish();
    database().rollback();
}

Store::Transaction::Transaction(Store& store, QString operation) : m_store(store), m_operation(std::move(operation)) {
    m_outermost = (m_store.m_depth == 0);
    if (m_outermost && !m_store.beginOutermost())
        m_store.m_failedInside = true;
    ++m_store.m_depth;
}

Store::Transaction::~Transaction() {
    if (!m_done)
        rollback();
}

bool Store::Transaction::commit() {
    if (m_done)
        return false;
    m_done = true;
    --m_store.m_depth;
    if (!m_outermost)
        return !m_store.m_failedInside;
    return m_store.commitOutermost(m_operation);
}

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

bool Store::transact(const QString& operation, const std::function<bool()>& body) {
    Transaction tx(*this, operation);
    if (!body()) {
        tx.rollback();
        return false;
    }
    return tx.commit();
}

bool Store::execWrite(const char* operation, QSqlQuery& q) {
    if (m_depth > 0) {
        // Inside a caller's transaction: a failure dooms the whole transaction.
        const bool ok = q.exec();
        if (!ok) {
            qCWarning(lcData, "Database write failed (%s): %s", operation, qPrintable(q.lastError().text()));
            m_failedInside = true;
        } else {
            m_wroteInTransaction = true;
        }
        q.finish();
        return ok;
    }
    Transaction tx(*this, QString::fromUtf8(operation));
    if (!q.exec()) {
        qCWarning(lcData, "Database write failed (%s): %s", operation, qPrintable(q.lastError().text()));
        q.finish();
        tx.rollback();
        return false;
    }
    q.finish();
    m_wroteInTransaction = true;
    return tx.commit();
}

void Store::noteCommitted() {
    if (m_changePending)
        return;
    m_changePending = true;
    QTimer::singleShot(0, this, [this] {
        m_changePending = false;
        emit changed();
    });
}

// ---- organizations

std::optional<QList<Item>> Store::items() const {
    QSqlQuery& q = prepared("SELECT id, name, type, clientID, teamID, keyID, privateKeyPEM, addedDate FROM Item "
                            "ORDER BY rowid");
    return readAll<Item>(q, readItem);
}

std::optional<Item> Store::item(const QUuid& id) const {
    QSqlQuery& q = prepared("SELECT id, name, type, clientID, teamID, keyID, privateKeyPEM, addedDate FROM Item "
                            "WHERE id = ?");
    q.bindValue(0, idText(id));
    auto rows = readAll<Item>(q, readItem);
    if (!rows || rows->isEmpty())
        return std::nullopt;
    return rows->first();
}

bool Store::organizationExists(const QUuid& id) const {
    QSqlQuery& q = prepared("SELECT 1 FROM Item WHERE id = ?");
    q.bindValue(0, idText(id));
    const bool found = q.exec() && q.next();
    q.finish();
    return found;
}

bool Store::insertItem(const Item& it) {
    QSqlQuery& q = prepared("INSERT INTO Item (id, name, type, clientID, teamID, keyID, privateKeyPEM, addedDate) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bindValue(0, idText(it.id));
    q.bindValue(1, txt(it.name));
    q.bindValue(2, orgTypeRawValue(it.type));
    q.bindValue(3, txt(it.clientID));
    q.bindValue(4, txt(it.teamID));
    q.bindValue(5, txt(it.keyID));
    q.bindValue(6, txt(it.privateKeyPEM));
    q.bindValue(7, dateValue(it.addedDate));
    return execWrite("insertItem", q);
}

bool Store::updateItem(const Item& it) {
    QSqlQuery& q = prepared("UPDATE Item SET name = ?, type = ?, clientID = ?, teamID = ?, keyID = ?, "
                            "privateKeyPEM = ? WHERE id = ?");
    q.bindValue(0, txt(it.name));
    q.bindValue(1, orgTypeRawValue(it.type));
    q.bindValue(2, txt(it.clientID));
    q.bindValue(3, txt(it.teamID));
    q.bindValue(4, txt(it.keyID));
    q.bindValue(5, txt(it.privateKeyPEM));
    q.bindValue(6, idText(it.id));
    return execWrite("updateItem", q);
}

bool Store::deleteOrganization(const QUuid& id) {
    return transact(QStringLiteral("deleteOrganization"), [&] {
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
}

// ---- batch upserts

namespace {
// Rows per statement of the batch upserts: one statement run per row costs more than SQLite's own work.
constexpr int kBatchRows = 50;

// The statement text for `rows` rows. Kept for the life of the process: prepared statements are keyed by
// the address of their text.
const char* batchSql(const char* head, const char* tail, int columns, int rows) {
    static QHash<QByteArray, QByteArray> texts;
    QByteArray key = QByteArray(head) + '|' + QByteArray::number(rows);
    auto it = texts.find(key);
    if (it == texts.end()) {
        QByteArray row = "(";
        for (int c = 0; c < columns; ++c)
            row += c ? ", ?" : "?";
        row += ')';
        QByteArray sql = head;
        for (int r = 0; r < rows; ++r) {
            sql += r ? ", " : " ";
            sql += row;
        }
        sql += ' ';
        sql += tail;
        it = texts.insert(key, sql);
    }
    return it->constData();
}
} // namespace

// Binds one batch statement's values straight into SQLite. Large rewrites (100,000 index or cache rows)
// spend most of their time binding values, and going through QVariant would double that. Columns count
// from 0 here.
class Store::RowBinder {
public:
    explicit RowBinder(sqlite3_stmt* statement) : m_statement(statement) {}
    void text(int column, const QString& value) {
        // A null QString is stored as the empty text, never as SQL NULL.
        static const char16_t kEmpty[] = u"";
        const void* data = value.isNull() ? static_cast<const void*>(kEmpty) : static_cast<const void*>(value.utf16());
        check(sqlite3_bind_text16(m_statement, column + 1, data, int(value.size() * 2), SQLITE_TRANSIENT));
    }
    void optionalText(int column, const std::optional<QString>& value) {
        if (value)
            text(column, *value);
        else
            check(sqlite3_bind_null(m_statement, column + 1));
    }
    void integer(int column, qint64 value) { check(sqlite3_bind_int64(m_statement, column + 1, value)); }
    void date(int column, const QDateTime& value) { integer(column, value.isValid() ? value.toMSecsSinceEpoch() : 0); }
    bool ok() const { return m_ok; }

private:
    void check(int rc) { m_ok = m_ok && rc == SQLITE_OK; }
    sqlite3_stmt* m_statement;
    bool m_ok = true;
};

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

bool Store::upsertRows(const char* operation, const char* head, const char* tail, int columns, qsizetype count,
                       const std::function<QUuid(qsizetype)>& organizationOf,
                       const std::function<void(RowBinder&, int, qsizetype)>& bind) {
    if (count == 0)
        return true;
    Transaction tx(*this, QString::fromUtf8(operation));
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
        sqlite3_stmt* statement = rawStatement(batchSql(head, tail, columns, n));
        if (!statement) {
            ok = false;
            break;
        }
        RowBinder binder(statement);
        for (int k = 0; k < n; ++k)
            bind(binder, k * columns, rows[start + k]);
        const int rc = binder.ok() ? sqlite3_step(statement) : SQLITE_MISUSE;
        if (rc != SQLITE_DONE) {
            qCWarning(lcData, "Database write failed (%s): %s", operation,
                      sqlite3_errmsg(sqlite3_db_handle(statement)));
            ok = false;
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        start += n;
    }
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
    QSqlQuery& q = prepared("SELECT rowid, organizationID, deviceAPIID, serialNumber, assignedServerID, "
                            "assignedServerName, resolvedAt, resolutionSource, needsRefresh "
                            "FROM DeviceDMSCacheEntry WHERE organizationID = ? ORDER BY rowid");
    q.bindValue(0, idText(organizationID));
    return readAll<DeviceDMSCacheEntry>(q, readCache);
}

std::optional<QList<DeviceDMSCacheEntry>> Store::dmsCacheEntries(const QUuid& organizationID,
                                                                  const QStringList& deviceAPIIDs) const {
    // One statement per slice of ids; a short last slice repeats its first id to fill the placeholders.
    constexpr int kSlice = 200;
    static const std::string sql = [] {
        std::string text = "SELECT rowid, organizationID, deviceAPIID, serialNumber, assignedServerID, "
                           "assignedServerName, resolvedAt, resolutionSource, needsRefresh "
                           "FROM DeviceDMSCacheEntry WHERE organizationID = ? AND deviceAPIID IN (?";
        for (int i = 1; i < kSlice; ++i)
            text += ",?";
        return text + ") ORDER BY rowid";
    }();
    QList<DeviceDMSCacheEntry> rows;
    for (qsizetype from = 0; from < deviceAPIIDs.size(); from += kSlice) {
        QSqlQuery& q = prepared(sql.c_str());
        q.bindValue(0, idText(organizationID));
        for (int i = 0; i < kSlice; ++i) {
            const qsizetype at = from + i < deviceAPIIDs.size() ? from + i : from;
            q.bindValue(1 + i, deviceAPIIDs.at(at));
        }
        std::optional<QList<DeviceDMSCacheEntry>> slice = readAll<DeviceDMSCacheEntry>(q, readCache);
        if (!slice)
            return std::nullopt;
        rows.append(std::move(*slice));
    }
    return rows;
}

bool Store::upsertDmsCacheEntry(const DeviceDMSCacheEntry& e) {
    return upsertDmsCacheEntries({e});
}

bool Store::upsertDmsCacheEntries(const QList<DeviceDMSCacheEntry>& entries) {
    return upsertRows(
        "upsertDmsCacheEntries",
        "INSERT INTO DeviceDMSCacheEntry (organizationID, deviceAPIID, serialNumber, assignedServerID, "
        "assignedServerName, resolvedAt, resolutionSource, needsRefresh) VALUES",
        "ON CONFLICT (organizationID, deviceAPIID) DO UPDATE SET serialNumber = excluded.serialNumber, "
        "assignedServerID = excluded.assignedServerID, assignedServerName = excluded.assignedServerName, "
        "resolvedAt = excluded.resolvedAt, resolutionSource = excluded.resolutionSource, "
        "needsRefresh = excluded.needsRefresh",
        8, entries.size(), [&](qsizetype i) { return entries[i].organizationID; },
        [&](RowBinder& b, int o, qsizetype i) {
            const DeviceDMSCacheEntry& e = entries[i];
            b.text(o + 0, idText(e.organizationID));
            b.text(o + 1, e.deviceAPIID);
            b.text(o + 2, e.serialNumber);
            b.optionalText(o + 3, e.assignedServerID);
            b.text(o + 4, e.assignedServerName);
            b.date(o + 5, e.resolvedAt);
            b.text(o + 6, e.resolutionSource);
            b.integer(o + 7, e.needsRefresh ? 1 : 0);
        });
}

bool Store::deleteDmsCacheEntry(const QUuid& organizationID, const QString& deviceAPIID) {
    QSqlQuery& q = prepared("DELETE FROM DeviceDMSCacheEntry WHERE organizationID = ? AND deviceAPIID = ?");
    q.bindValue(0, idText(organizationID));
    q.bindValue(1, txt(deviceAPIID));
    return execWrite("deleteDmsCacheEntry", q);
}

// ---- device index

// Every column readIndex reads, in its order; a statement appends its WHERE and ORDER BY.
#define SELECT_INDEX_ENTRIES                                                                                    \
    "SELECT rowid, organizationID, organizationName, organizationType, deviceAPIID, serialNumber, model, imei, " \
    "orderNumber, mdmStatus, assignedServerName, lastSeenAt, lastSyncedAt FROM GlobalDeviceIndexEntry"

std::optional<QList<GlobalDeviceIndexEntry>> Store::indexEntries() const {
    QSqlQuery& q = prepared(SELECT_INDEX_ENTRIES " ORDER BY rowid");
    return readAll<GlobalDeviceIndexEntry>(q, readIndex);
}

std::optional<QList<GlobalDeviceIndexEntry>> Store::indexEntries(const QUuid& organizationID) const {
    QSqlQuery& q = prepared(SELECT_INDEX_ENTRIES " WHERE organizationID = ? ORDER BY rowid");
    q.bindValue(0, idText(organizationID));
    return readAll<GlobalDeviceIndexEntry>(q, readIndex);
}

bool Store::upsertIndexEntry(const GlobalDeviceIndexEntry& e) {
    return upsertIndexEntries({e});
}

bool Store::upsertIndexEntries(const QList<GlobalDeviceIndexEntry>& entries) {
    return upsertRows(
        "upsertIndexEntries",
        "INSERT INTO GlobalDeviceIndexEntry (organizationID, organizationName, organizationType, deviceAPIID, "
        "serialNumber, model, imei, orderNumber, mdmStatus, assignedServerName, lastSeenAt, lastSyncedAt) VALUES",
        "ON CONFLICT (organizationID, deviceAPIID) DO UPDATE SET organizationName = excluded.organizationName, "
        "organizationType = excluded.organizationType, serialNumber = excluded.serialNumber, "
        "model = excluded.model, imei = excluded.imei, orderNumber = excluded.orderNumber, "
        "mdmStatus = excluded.mdmStatus, assignedServerName = excluded.assignedServerName, "
        "lastSeenAt = excluded.lastSeenAt, lastSyncedAt = excluded.lastSyncedAt",
        12, entries.size(), [&](qsizetype i) { return entries[i].organizationID; },
        [&](RowBinder& b, int o, qsizetype i) {
            const GlobalDeviceIndexEntry& e = entries[i];
            b.text(o + 0, idText(e.organizationID));
            b.text(o + 1, e.organizationName);
            b.text(o + 2, e.organizationType);
            b.text(o + 3, e.deviceAPIID);
            b.text(o + 4, e.serialNumber);
            b.text(o + 5, e.model);
            b.text(o + 6, e.imei);
            b.text(o + 7, e.orderNumber);
            b.text(o + 8, e.mdmStatus);
            b.text(o + 9, e.assignedServerName);
            b.date(o + 10, e.lastSeenAt);
            b.date(o + 11, e.lastSyncedAt);
        });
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
    QSqlQuery& q = prepared("SELECT rowid, organizationID, lastRunAt, lastRunDurationSeconds, lastRunSucceeded, "
                            "rateLimit429Count, lookupCount, lookupSuccessCount, lookupUnavailableCount, "
                            "lookupFailedCount, updatedAt FROM OrganizationSyncMetrics ORDER BY rowid");
    return readAll<OrganizationSyncMetrics>(q, readMetrics);
}

std::optional<OrganizationSyncMetrics> Store::metricsFor(const QUuid& organizationID, bool* ok) const {
    QSqlQuery& q = prepared("SELECT rowid, organizationID, lastRunAt, lastRunDurationSeconds, lastRunSucceeded, "
                            "rateLimit429Count, lookupCount, lookupSuccessCount, lookupUnavailableCount, "
                            "lookupFailedCount, updatedAt FROM OrganizationSyncMetrics WHERE organizationID = ?");
    q.bindValue(0, idText(organizationID));
    auto rows = readAll<OrganizationSyncMetrics>(q, readMetrics);
    if (ok)
        *ok = rows.has_value();
    if (!rows || rows->isEmpty())
        return std::nullopt;
    return rows->first();
}

bool Store::upsertMetrics(const OrganizationSyncMetrics& m) {
    QSqlQuery& q = prepared(
        "INSERT INTO OrganizationSyncMetrics (organizationID, lastRunAt, lastRunDurationSeconds, lastRunSucceeded, "
        "rateLimit429Count, lookupCount, lookupSuccessCount, lookupUnavailableCount, lookupFailedCount, updatedAt) "
        "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM Item WHERE id = ?) "
        "ON CONFLICT (organizationID) DO UPDATE SET lastRunAt = excluded.lastRunAt, "
        "lastRunDurationSeconds = excluded.lastRunDurationSeconds, lastRunSucceeded = excluded.lastRunSucceeded, "
        "rateLimit429Count = excluded.rateLimit429Count, lookupCount = excluded.lookupCount, "
        "lookupSuccessCount = excluded.lookupSuccessCount, lookupUnavailableCount = excluded.lookupUnavailableCount, "
        "lookupFailedCount = excluded.lookupFailedCount, updatedAt = excluded.updatedAt");
    const QString org = idText(m.organizationID);
    q.bindValue(0, org);
    q.bindValue(1, optionalDate(m.lastRunAt));
    q.bindValue(2, m.lastRunDurationSeconds);
    q.bindValue(3, m.lastRunSucceeded ? 1 : 0);
    q.bindValue(4, m.rateLimit429Count);
    q.bindValue(5, m.lookupCount);
    q.bindValue(6, m.lookupSuccessCount);
    q.bindValue(7, m.lookupUnavailableCount);
    q.bindValue(8, m.lookupFailedCount);
    q.bindValue(9, dateValue(m.updatedAt));
    q.bindValue(10, org);
    return execWrite("upsertMetrics", q);
}

// ---- audit trail

std::optional<QList<SyncAuditEvent>> Store::auditEvents() const {
    QSqlQuery& q = prepared("SELECT rowid, occurredAt, organizationID, organizationName, eventKind, severity, "
                            "message, details FROM SyncAuditEvent ORDER BY occurredAt DESC, rowid DESC");
    return readAll<SyncAuditEvent>(q, readEvent);
}

std::optional<QList<SyncAuditEvent>> Store::auditEventsAfter(qint64 rowId) const {
    QSqlQuery& q = prepared("SELECT rowid, occurredAt, organizationID, organizationName, eventKind, severity, "
                            "message, details FROM SyncAuditEvent WHERE rowid > ? ORDER BY occurredAt DESC, rowid DESC");
    q.bindValue(0, rowId);
    return readAll<SyncAuditEvent>(q, readEvent);
}

std::optional<qint64> Store::auditEventCount() const {
    QSqlQuery& q = prepared("SELECT count(*) FROM SyncAuditEvent");
    if (!q.exec() || !q.next())
        return std::nullopt;
    const qint64 n = q.value(0).toLongLong();
    q.finish();
    return n;
}

bool Store::insertAuditEvent(const SyncAuditEvent& e) {
    // An event about an organization that was deleted meanwhile is dropped with it.
    QSqlQuery& q = prepared("INSERT INTO SyncAuditEvent (occurredAt, organizationID, organizationName, eventKind, "
                            "severity, message, details) SELECT ?, ?, ?, ?, ?, ?, ? "
                            "WHERE ? IS NULL OR EXISTS (SELECT 1 FROM Item WHERE id = ?)");
    const QVariant org = e.organizationID ? QVariant(idText(*e.organizationID)) : QVariant(QMetaType(QMetaType::QString));
    q.bindValue(0, dateValue(e.occurredAt));
    q.bindValue(1, org);
    q.bindValue(2, txt(e.organizationName));
    q.bindValue(3, txt(e.eventKind));
    q.bindValue(4, txt(e.severity));
    q.bindValue(5, txt(e.message));
    q.bindValue(6, txt(e.details));
    q.bindValue(7, org);
    q.bindValue(8, org);
    return execWrite("insertAuditEvent", q);
}

bool Store::pruneAuditEvents(const QDateTime& cutoff, qint64 maxEntries) {
    return transact(QStringLiteral("pruneAuditEvents"), [&] {
        QSqlQuery& old = prepared("DELETE FROM SyncAuditEvent WHERE occurredAt < ?");
        old.bindValue(0, dateValue(cutoff));
        if (!execWrite("pruneAuditEvents", old))
            return false;
        QSqlQuery& excess = prepared("DELETE FROM SyncAuditEvent WHERE rowid IN (SELECT rowid FROM SyncAuditEvent "
                                     "ORDER BY occurredAt DESC, rowid DESC LIMIT -1 OFFSET ?)");
        excess.bindValue(0, std::max<qint64>(0, maxEntries));
        return execWrite("pruneAuditEvents", excess);
    });
}

// ---- cross-organization search (reads only)

qsizetype Store::scanIndexForSearch(qint64 afterRowId, qsizetype limit,
                                    const std::function<void(const IndexSearchRow&)>& visit) {
    sqlite3_stmt* statement = rawStatement("SELECT rowid, lastSyncedAt, organizationName, serialNumber, model, imei, "
                                           "orderNumber, assignedServerName FROM GlobalDeviceIndexEntry "
                                           "WHERE rowid > ? ORDER BY rowid LIMIT ?");
    if (!statement)
        return -1;
    const auto text = [statement](int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return std::string_view(bytes ? bytes : "", size_t(sqlite3_column_bytes(statement, column)));
    };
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
        visit(row);
        ++visited;
    }
    if (rc != SQLITE_DONE)
        qCWarning(lcData, "Store read failed: %s", sqlite3_errmsg(sqlite3_db_handle(statement)));
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? visited : -1;
}

std::optional<QList<GlobalDeviceIndexEntry>> Store::indexEntriesByRowIds(const QList<qint64>& rowIds) const {
    QSqlQuery& q = prepared(SELECT_INDEX_ENTRIES " WHERE rowid = ?");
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
            out.append(readIndex(q));
        q.finish();
    }
    return out;
}

void Store::noteRowChange(void* store, int, const char*, const char* table, qint64) {
    if (qstrcmp(table, "GlobalDeviceIndexEntry") == 0)
        ++static_cast<Store*>(store)->m_indexRevision;
}

quint64 Store::indexRevision() {
    if (!m_indexChangesTracked) {
        const QVariant handle = database().driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
            sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
            sqlite3_update_hook(connection, &Store::noteRowChange, this);
            m_indexChangesTracked = true;
        }
    }
    // Without the hook every question counts as a change: readers rebuild rather than show old rows.
    return m_indexChangesTracked ? m_indexRevision : ++m_indexRevision;
}
