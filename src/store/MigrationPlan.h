#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <compare>
#include <functional>
#include <optional>

struct SchemaVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    QString text() const;
    static std::optional<SchemaVersion> parse(const QString& text);
    auto operator<=>(const SchemaVersion&) const = default;
};

// One step that turns a store of schema `from` into one of schema `to`, inside the caller's transaction.
struct MigrationStage {
    SchemaVersion from;
    SchemaVersion to;
    std::function<bool(QSqlDatabase& db, QString* error)> apply;
};

// Every schema the store has had, oldest first, and the steps between them. A store file is always
// opened through this list; a file whose version is not listed (a newer program wrote it) is refused.
namespace MigrationPlan {
QList<SchemaVersion> schemas();
QList<MigrationStage> stages();
SchemaVersion current();
// Creates the current schema in an empty database.
bool createCurrentSchema(QSqlDatabase& db, QString* error);
// Reads, and changes nothing: true when the database is empty (a new store) or a Pelloran store of a
// listed schema that passes SQLite's quick check and, at the current schema, holds every table. Anything
// else (another program's database, a newer schema, damage, a missing table) is refused with `error` set.
bool checkStore(QSqlDatabase& db, QString* error);
// Brings an opened database to the current schema; creates it when the database is empty.
bool bringUpToDate(QSqlDatabase& db, QString* error);
} // namespace MigrationPlan
