#pragma once

// The store's record types described once, column by column: each table lists its columns with how a
// field is bound and read, and every statement that writes or reads whole records is generated from it.

#include "store/Records.h"

#include <QByteArray>
#include <QSqlQuery>
#include <QVariant>

#include <initializer_list>
#include <optional>
#include <vector>

struct sqlite3_stmt;

// Binds a statement's values by position, counted from 0. Batch statements are bound straight into SQLite:
// large rewrites (100,000 index or cache rows) spend most of their time binding values, and going through
// QVariant would double that. Single-row statements go through their query.
class FieldBinder {
public:
    explicit FieldBinder(sqlite3_stmt* statement) : m_statement(statement) {}
    explicit FieldBinder(QSqlQuery& query) : m_query(&query) {}

    // A null QString is stored as the empty text, never as SQL NULL; dates are milliseconds since the
    // epoch, 0 for an invalid date; absent optionals are NULL.
    void bind(int column, const QString& value);
    void bind(int column, const std::optional<QString>& value);
    void bind(int column, const QUuid& value);
    void bind(int column, const std::optional<QUuid>& value);
    void bind(int column, const QDateTime& value);
    void bind(int column, const std::optional<QDateTime>& value);
    void bind(int column, qint64 value);
    void bind(int column, double value);
    void bind(int column, bool value);
    void bind(int column, OrgType value);
    bool ok() const { return m_ok; }

private:
    void text(int column, const QString& value);
    void integer(int column, qint64 value);
    void null(int column);
    void check(int rc);

    sqlite3_stmt* m_statement = nullptr;
    QSqlQuery* m_query = nullptr;
    bool m_ok = true;
};

// Reads a stored value into a field; false when the value cannot stand for any value of the field.
bool readField(const QVariant& value, QString& field);
bool readField(const QVariant& value, std::optional<QString>& field);
bool readField(const QVariant& value, QUuid& field);
bool readField(const QVariant& value, std::optional<QUuid>& field);
bool readField(const QVariant& value, QDateTime& field);
bool readField(const QVariant& value, std::optional<QDateTime>& field);
bool readField(const QVariant& value, qint64& field);
bool readField(const QVariant& value, double& field);
bool readField(const QVariant& value, bool& field);
bool readField(const QVariant& value, OrgType& field);

enum class ColumnRole {
    Key,        // part of the logical key: the upsert's conflict target, an update's WHERE
    Field,      // written on insert and on every update
    InsertOnly, // written when the record is first stored, kept by updates
    RowId,      // the store's identity: read, never written
};

template <typename Record> struct Column {
    const char* name;
    ColumnRole role;
    void (*bind)(FieldBinder& binder, int at, const Record& record);
    bool (*read)(Record& record, const QVariant& value);
};

template <auto Member> struct MemberOf;
template <typename Record, typename Value, Value Record::*Member> struct MemberOf<Member> {
    using RecordType = Record;
};

template <auto Member>
Column<typename MemberOf<Member>::RecordType> column(const char* name, ColumnRole role = ColumnRole::Field) {
    using Record = typename MemberOf<Member>::RecordType;
    return {name, role, [](FieldBinder& binder, int at, const Record& r) { binder.bind(at, r.*Member); },
            [](Record& r, const QVariant& value) { return readField(value, r.*Member); }};
}

// Rows that name an organization are written only while it exists, so a write racing its deletion
// leaves nothing behind.
enum class OrganizationGuard {
    None,
    MustExist,      // the organization column always names one
    MustExistIfSet, // a NULL organization column (an application-wide row) is always written
};

// The statement texts generated for one table. They live as long as the table (for the whole process):
// prepared statements are keyed by the address of their text.
struct TableStatements {
    QByteArray selectList;    // "SELECT <every column> FROM <table>"
    QByteArray insert;        // plain insert of one record
    QByteArray update;        // update of one record's non-key fields by its key (tables with a key)
    QByteArray guardedUpsert; // insert of one record under the organization guard, updating on a key conflict
                              // (tables with a guard)
    QByteArray batchHead;     // "INSERT INTO <table> (<columns>) VALUES", followed by the rows' value lists
    QByteArray batchTail;     // the conflict clause after a batch's value lists
    int writtenColumns = 0;
    int guardParameters = 0;
    int guardColumn = -1; // among the written columns

    static TableStatements generate(const char* table, const std::vector<const char*>& names,
                                    const std::vector<ColumnRole>& roles, OrganizationGuard guard,
                                    const char* organizationColumn);
};

template <typename Record> class RecordTable {
public:
    RecordTable(const char* table, std::initializer_list<Column<Record>> columns,
                OrganizationGuard guard = OrganizationGuard::None, const char* organizationColumn = nullptr)
        : m_columns(columns) {
        std::vector<const char*> names;
        std::vector<ColumnRole> roles;
        for (const Column<Record>& c : m_columns) {
            names.push_back(c.name);
            roles.push_back(c.role);
            if (c.role != ColumnRole::RowId)
                m_written.push_back(&c - m_columns.data());
        }
        m_statements = TableStatements::generate(table, names, roles, guard, organizationColumn);
    }

    const TableStatements& sql() const { return m_statements; }
    int indexOf(const char* name) const {
        for (size_t i = 0; i < m_columns.size(); ++i)
            if (qstrcmp(m_columns[i].name, name) == 0)
                return int(i);
        return -1;
    }

    // The written columns, in table order, from parameter `first` on.
    void bindRow(FieldBinder& binder, int first, const Record& r) const {
        for (size_t i = 0; i < m_written.size(); ++i)
            m_columns[m_written[i]].bind(binder, first + int(i), r);
    }
    void bindGuardedUpsert(FieldBinder& binder, const Record& r) const {
        bindRow(binder, 0, r);
        const Column<Record>& guard = m_columns[m_written[m_statements.guardColumn]];
        for (int i = 0; i < m_statements.guardParameters; ++i)
            guard.bind(binder, m_statements.writtenColumns + i, r);
    }
    void bindUpdate(FieldBinder& binder, const Record& r) const {
        int at = 0;
        for (const Column<Record>& c : m_columns)
            if (c.role == ColumnRole::Field)
                c.bind(binder, at++, r);
        for (const Column<Record>& c : m_columns)
            if (c.role == ColumnRole::Key)
                c.bind(binder, at++, r);
    }
    // A row of a statement that selects `sql().selectList`; empty when a value cannot be read.
    std::optional<Record> read(const QSqlQuery& q) const {
        Record r;
        for (size_t i = 0; i < m_columns.size(); ++i)
            if (!m_columns[i].read(r, q.value(int(i))))
                return std::nullopt;
        return r;
    }

private:
    std::vector<Column<Record>> m_columns;
    std::vector<qsizetype> m_written;
    TableStatements m_statements;
};
