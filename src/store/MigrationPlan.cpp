/*
 * Creates, checks and upgrades the SQLite database behind the store. The decisions rest on the
 * schemaVersion row of the Meta table, parsed into a SchemaVersion and looked up in the plan's
 * list of schemas. checkStore() only judges a file, while bringUpToDate() either builds the newest
 * schema in an empty database or walks an older one through the stages. Both changes run in a
 * transaction that bringUpToDate() opens, so the creation helpers and the stages must leave
 * committing and rolling back to it.
 */
#include "store/MigrationPlan.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <algorithm>

namespace {
const SchemaVersion kSchemaV1{1, 0, 0};

// Runs one statement without bound values. `error` may be null and is written only on failure.
bool exec(QSqlDatabase& db, const QString& sql, QString* error) {
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        if (error)
            *error = q.lastError().text();
        return false;
    }
    return true;
}

// Schema 1.0.0: the five record types. The logical keys are unique so writers upsert.
const char* const kSchemaV1Statements[] = {
    R"(CREATE TABLE Meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL))",
    R"(CREATE TABLE Item (
        id TEXT NOT NULL UNIQUE,
        name TEXT NOT NULL,
        type TEXT NOT NULL CHECK (type IN ('Business', 'School')),
        clientID TEXT NOT NULL,
        teamID TEXT NOT NULL,
        keyID TEXT NOT NULL,
        privateKeyPEM TEXT NOT NULL,
        addedDate INTEGER NOT NULL))",
    R"(CREATE TABLE DeviceDMSCacheEntry (
        organizationID TEXT NOT NULL,
        deviceAPIID TEXT NOT NULL,
        serialNumber TEXT NOT NULL,
        assignedServerID TEXT,
        assignedServerName TEXT NOT NULL,
        resolvedAt INTEGER NOT NULL,
        resolutionSource TEXT NOT NULL,
        needsRefresh INTEGER NOT NULL,
        UNIQUE (organizationID, deviceAPIID)))",
    R"(CREATE TABLE GlobalDeviceIndexEntry (
        organizationID TEXT NOT NULL,
        organizationName TEXT NOT NULL,
        organizationType TEXT NOT NULL,
        deviceAPIID TEXT NOT NULL,
        serialNumber TEXT NOT NULL,
        model TEXT NOT NULL,
        imei TEXT NOT NULL,
        orderNumber TEXT NOT NULL,
        mdmStatus TEXT NOT NULL,
        assignedServerName TEXT NOT NULL,
        lastSeenAt INTEGER NOT NULL,
        lastSyncedAt INTEGER NOT NULL,
        UNIQUE (organizationID, deviceAPIID)))",
    R"(CREATE TABLE OrganizationSyncMetrics (
        organizationID TEXT NOT NULL UNIQUE,
        lastRunAt INTEGER,
        lastRunDurationSeconds REAL NOT NULL,
        lastRunSucceeded INTEGER NOT NULL,
        rateLimit429Count INTEGER NOT NULL,
        lookupCount INTEGER NOT NULL,
        lookupSuccessCount INTEGER NOT NULL,
        lookupUnavailableCount INTEGER NOT NULL,
        lookupFailedCount INTEGER NOT NULL,
        updatedAt INTEGER NOT NULL))",
    R"(CREATE TABLE SyncAuditEvent (
        occurredAt INTEGER NOT NULL,
        organizationID TEXT,
        organizationName TEXT NOT NULL,
        eventKind TEXT NOT NULL,
        severity TEXT NOT NULL,
        message TEXT NOT NULL,
        details TEXT NOT NULL))",
    R"(CREATE INDEX SyncAuditEventByTime ON SyncAuditEvent (occurredAt))",
    R"(CREATE INDEX SyncAuditEventByOrganization ON SyncAuditEvent (organizationID))",
};

// The tables of the current schema.
const char* const kCurrentTables[] = {
    "Meta", "Item", "DeviceDMSCacheEntry", "GlobalDeviceIndexEntry", "OrganizationSyncMetrics", "SyncAuditEvent"};

// Returns false in every case, so a check can set its message and leave in one statement.
bool fail(QString* error, const QString& why) {
    if (error)
        *error = why;
    return false;
}

// False means either that the table is absent or that the query failed, so callers must look at
// `ok` before trusting it. Unlike `error` elsewhere, `ok` must not be null. The name is compared
// with its exact case: "meta" would not find Meta.
bool tableExists(QSqlDatabase& db, const QString& name, bool* ok) {
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    q.addBindValue(name);
    *ok = q.exec();
    return *ok && q.next();
}
} // namespace

// Writes the form that parse() reads back; this text is what Meta stores.
QString SchemaVersion::text() const {
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
}

// Accepts exactly three non-negative whole numbers. "1.0" has too few parts, "1..0" has an empty
// part that is no number, and "-1.0.0" is negative, so each gives nullopt. Numbers are compared,
// not text: "01.0.0" equals 1.0.0.
std::optional<SchemaVersion> SchemaVersion::parse(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return std::nullopt;
    int values[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok || values[i] < 0)
            return std::nullopt;
    }
    return SchemaVersion{values[0], values[1], values[2]};
}

// Built on the first call and shared from then on. It lists a single schema and no stages, so
// through this plan a store is either created or already current.
const MigrationPlan& MigrationPlan::standard() {
    static const MigrationPlan plan = [] {
        MigrationPlan p;
        p.schemas = {kSchemaV1};
        for (const char* table : kCurrentTables)
            p.currentTables << QString::fromLatin1(table);
        // Stops at the first statement that fails. Tables made before it remain until the caller
        // rolls back.
        p.createTables = [](QSqlDatabase& db, QString* error) {
            for (const char* sql : kSchemaV1Statements) {
                if (!exec(db, QString::fromUtf8(sql), error))
                    return false;
            }
            return true;
        };
        return p;
    }();
    return plan;
}

// Opens no transaction itself: when the version row cannot be inserted, the new tables are still
// there and the caller has to undo them.
bool MigrationPlan::createCurrentSchema(QSqlDatabase& db, QString* error) const {
    if (!createTables(db, error))
        return false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO Meta (key, value) VALUES ('schemaVersion', ?)"));
    q.addBindValue(current().text());
    if (!q.exec()) {
        if (error)
            *error = q.lastError().text();
        return false;
    }
    return true;
}

bool MigrationPlan::checkStore(QSqlDatabase& db, QString* error) const {
    QSqlQuery q(db);
    // SQLite reads the file's header on the first real query, so a file that is no database fails
    // here rather than on opening.
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !q.next())
        return fail(error, q.lastError().text().isEmpty() ? QStringLiteral("the file is not a database")
                                                          : q.lastError().text());
    // The count covers indexes, views and triggers as well as tables, so zero means a database
    // without any schema, which bringUpToDate() will fill.
    if (q.value(0).toInt() == 0)
        return true;
    q.finish();
    bool ok = false;
    if (!tableExists(db, QStringLiteral("Meta"), &ok))
        return fail(error, ok ? QStringLiteral("the file is not a Pelloran store") : db.lastError().text());
    if (!q.exec(QStringLiteral("SELECT value FROM Meta WHERE key = 'schemaVersion'")) || !q.next())
        return fail(error, QStringLiteral("the store has no schema version"));
    const QString stored = q.value(0).toString();
    q.finish();
    const std::optional<SchemaVersion> version = SchemaVersion::parse(stored);
    // Text that does not parse and a version the plan does not list end in the same refusal, which
    // quotes the stored text as it was.
    if (!version || !schemas.contains(*version))
        return fail(
            error,
            QStringLiteral("the store has schema version %1, which this version of Pelloran cannot open").arg(stored));

    // A row that breaks a CHECK rule is the reader's business (it skips the row); the quick check is there
    // for damage to the file itself.
    q.exec(QStringLiteral("PRAGMA ignore_check_constraints = ON"));
    // An intact file yields the single row "ok"; a damaged one yields descriptions of the
    // problems, of which the first goes into the message.
    const bool checked = q.exec(QStringLiteral("PRAGMA quick_check")) && q.next();
    const QString verdict = checked ? q.value(0).toString() : q.lastError().text();
    q.finish();
    q.exec(QStringLiteral("PRAGMA ignore_check_constraints = OFF"));
    if (!checked || verdict != QLatin1String("ok"))
        return fail(error, QStringLiteral("the store file is damaged (%1)").arg(verdict));

    // Only a store at the current schema is held to the table list. An older one may lack tables
    // that a later stage adds.
    if (*version == current()) {
        for (const QString& table : currentTables) {
            const bool present = tableExists(db, table, &ok);
            if (!ok)
                return fail(error, db.lastError().text());
            if (!present)
                return fail(error, QStringLiteral("the store has no table %1").arg(table));
        }
    }
    return true;
}

bool MigrationPlan::bringUpToDate(QSqlDatabase& db, QString* error) const {
    bool ok = false;
    const bool hasMeta = tableExists(db, QStringLiteral("Meta"), &ok);
    if (!ok) {
        if (error)
            *error =
                db.lastError().text().isEmpty() ? QStringLiteral("the file is not a database") : db.lastError().text();
        return false;
    }
    // Without Meta the database must be wholly empty; one that holds anything else belongs to
    // something other than the store and is left untouched.
    if (!hasMeta) {
        QSqlQuery any(db);
        if (!any.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !any.next()) {
            if (error)
                *error = any.lastError().text();
            return false;
        }
        if (any.value(0).toInt() != 0) {
            if (error)
                *error = QStringLiteral("the file is not a Pelloran store");
            return false;
        }
        // SQLite's CREATE TABLE takes part in transactions, so a failure halfway leaves the
        // database empty and the next attempt can start afresh.
        if (!db.transaction()) {
            if (error)
                *error = db.lastError().text();
            return false;
        }
        if (!createCurrentSchema(db, error)) {
            db.rollback();
            return false;
        }
        // A commit that fails, for instance on a busy database, can leave the transaction open,
        // hence the rollback.
        if (!db.commit()) {
            if (error)
                *error = db.lastError().text();
            db.rollback();
            return false;
        }
        return true;
    }

    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT value FROM Meta WHERE key = 'schemaVersion'")) || !q.next()) {
        if (error)
            *error = QStringLiteral("the store has no schema version");
        return false;
    }
    const QString stored = q.value(0).toString();
    // Ends the read of Meta before the stages run; SQLite refuses to drop a table while a SELECT
    // is still active.
    q.finish();
    std::optional<SchemaVersion> version = SchemaVersion::parse(stored);
    if (!version || !schemas.contains(*version)) {
        if (error)
            *error = QStringLiteral("the store has schema version %1, which this version of Pelloran cannot open")
                         .arg(stored);
        return false;
    }
    if (*version == current())
        return true;

    if (!db.transaction()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    // Each step takes the stage that starts where the store stands, wherever the plan lists it, and only a
    // stage that moves forward: a plan whose stages lead back cannot walk in a circle.
    QString why;
    // With stages 1.0.0 to 1.1.0 and 1.1.0 to 2.0.0, a store at 1.0.0 takes two rounds to reach
    // 2.0.0. The version rises each round, so the loop ends. A stage that jumps past the current
    // schema does not count as arriving: the walk goes on until no stage fits, and everything is
    // rolled back.
    while (why.isEmpty() && *version != current()) {
        const auto next = std::find_if(stages.cbegin(), stages.cend(), [&](const MigrationStage& stage) {
            return stage.from == *version && *version < stage.to;
        });
        if (next == stages.cend()) {
            why = QStringLiteral("no migration leads from schema %1 to %2").arg(version->text(), current().text());
            break;
        }
        QString stageError;
        if (!next->apply(db, &stageError)) {
            // The stage may say nothing of why; the message still names the step that failed.
            why = QStringLiteral("the migration from schema %1 to %2 failed").arg(next->from.text(), next->to.text());
            if (!stageError.isEmpty())
                why += QStringLiteral(": ") + stageError;
            break;
        }
        // Only the copy in memory advances here; Meta is updated once, after the last stage.
        version = next->to;
    }
    // The new version is written in the same transaction as the stages, so the stored number and
    // the tables change together or not at all.
    if (why.isEmpty()) {
        QSqlQuery set(db);
        set.prepare(QStringLiteral("UPDATE Meta SET value = ? WHERE key = 'schemaVersion'"));
        set.addBindValue(version->text());
        if (!set.exec())
            why = set.lastError().text();
    }
    if (why.isEmpty() && !db.commit())
        why = db.lastError().text();
    // Every failure since the transaction began arrives here through `why`, so a new step must set
    // it rather than return early, or the transaction would stay open.
    if (!why.isEmpty()) {
        db.rollback();
        if (error)
            *error = why;
        return false;
    }
    return true;
}
