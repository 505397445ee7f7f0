#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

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

// Every schema the store has had, oldest first, the steps between them and what the newest one holds. A
// store file is always opened through a plan; a file whose version the plan does not list (a newer program
// wrote it) is refused. The program has one plan, standard(); a store can be opened through another, so the
// walk between schemas can be tried before a real stage needs it.
struct MigrationPlan {
    QList<SchemaVersion> schemas; // oldest first; the last one is current
    QList<MigrationStage> stages; // in any order: each is found by the schema it starts from
    QStringList currentTables;    // a store at the current schema lacking one of them cannot work
    // Creates the tables of the current schema in an empty database; createCurrentSchema() adds the version.
    std::function<bool(QSqlDatabase& db, QString* error)> createTables;

    static const MigrationPlan& standard();

    SchemaVersion current() const { return schemas.last(); }
    // Creates the current schema in an empty database.
    bool createCurrentSchema(QSqlDatabase& db, QString* error) const;
    // Reads, and changes nothing: true when the database is empty (a new store) or a Pelloran store of a
    // listed schema that passes SQLite's quick check and, at the current schema, holds every table. Anything
    // else (another program's database, a newer schema, damage, a missing table) is refused with `error` set.
    bool checkStore(QSqlDatabase& db, QString* error) const;
    // Brings an opened database to the current schema; creates it when the database is empty. The stages
    // from the stored schema to the current one run in one transaction: when one fails, or none leads on,
    // the store is left exactly as it was.
    bool bringUpToDate(QSqlDatabase& db, QString* error) const;
};
