/*
 * Moves record fields into statement parameters and query values back into fields, and builds a
 * table's SQL texts from its column list. A binder drives either a raw SQLite statement or a
 * QSqlQuery, and both paths must store the same value for the same field. generate() lays out its
 * placeholders in the order RecordTable binds them, so the two have to change together.
 */
#include "store/RecordColumns.h"

#include <sqlite3.h>

// The first failure sticks: a later success does not make ok() true again. Values bound through a
// QSqlQuery do not pass here and leave ok() unchanged.
void FieldBinder::check(int rc) {
    m_ok = m_ok && rc == SQLITE_OK;
}

void FieldBinder::text(int column, const QString& value) {
    if (!m_statement) {
        m_query->bindValue(column, value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value));
        return;
    }
    // SQLite binds NULL when given a null pointer, so a null string is sent as this literal with
    // length 0.
    static const char16_t kEmpty[] = u"";
    const void* data = value.isNull() ? static_cast<const void*>(kEmpty) : static_cast<const void*>(value.utf16());
    // The length is in bytes, two per UTF-16 unit: "School" gives 12. SQLITE_TRANSIENT makes
    // SQLite copy the text during the call, which UUID and type texts need because they are
    // temporaries. SQLite counts parameters from 1, hence the + 1.
    check(sqlite3_bind_text16(m_statement, column + 1, data, int(value.size() * 2), SQLITE_TRANSIENT));
}

void FieldBinder::integer(int column, qint64 value) {
    if (m_statement)
        check(sqlite3_bind_int64(m_statement, column + 1, value));
    else
        m_query->bindValue(column, value);
}

void FieldBinder::null(int column) {
    if (m_statement)
        check(sqlite3_bind_null(m_statement, column + 1));
    else
        m_query->bindValue(column, QVariant(QMetaType(QMetaType::QString)));
}

void FieldBinder::bind(int column, const QString& value) {
    text(column, value);
}

void FieldBinder::bind(int column, const std::optional<QString>& value) {
    if (value)
        text(column, *value);
    else
        null(column);
}

void FieldBinder::bind(int column, const QUuid& value) {
    // Lower-case, unlike uuidText(). The organization guard compares ids as text, so both sides
    // need this same form.
    text(column, value.toString(QUuid::WithoutBraces));
}

void FieldBinder::bind(int column, const std::optional<QUuid>& value) {
    if (value)
        bind(column, *value);
    else
        null(column);
}

void FieldBinder::bind(int column, const QDateTime& value) {
    integer(column, value.isValid() ? value.toMSecsSinceEpoch() : 0);
}

void FieldBinder::bind(int column, const std::optional<QDateTime>& value) {
    if (value)
        bind(column, *value);
    else
        null(column);
}

void FieldBinder::bind(int column, qint64 value) {
    integer(column, value);
}

void FieldBinder::bind(int column, double value) {
    if (m_statement)
        check(sqlite3_bind_double(m_statement, column + 1, value));
    else
        m_query->bindValue(column, value);
}

void FieldBinder::bind(int column, bool value) {
    integer(column, value ? 1 : 0);
}

void FieldBinder::bind(int column, OrgType value) {
    text(column, orgTypeRawValue(value));
}

bool readField(const QVariant& value, QString& field) {
    field = value.toString();
    return true;
}

bool readField(const QVariant& value, std::optional<QString>& field) {
    // NULL leaves the field as it was; RecordTable::read starts from a fresh record, where the
    // optional is still absent.
    if (!value.isNull())
        field = value.toString();
    return true;
}

bool readField(const QVariant& value, QUuid& field) {
    field = QUuid(value.toString());
    return true;
}

bool readField(const QVariant& value, std::optional<QUuid>& field) {
    if (!value.isNull())
        field = QUuid(value.toString());
    return true;
}

bool readField(const QVariant& value, QDateTime& field) {
    field = QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
    return true;
}

bool readField(const QVariant& value, std::optional<QDateTime>& field) {
    if (!value.isNull())
        field = QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
    return true;
}

bool readField(const QVariant& value, qint64& field) {
    field = value.toLongLong();
    return true;
}

bool readField(const QVariant& value, double& field) {
    field = value.toDouble();
    return true;
}

bool readField(const QVariant& value, bool& field) {
    field = value.toBool();
    return true;
}

// A type that is neither "Business" nor "School" would select another API if guessed: the row cannot be read.
bool readField(const QVariant& value, OrgType& field) {
    const std::optional<OrgType> type = orgTypeFromRawValue(value.toString());
    if (type)
        field = *type;
    return type.has_value();
}

// For a table T with id (Key), name (Field) and added (InsertOnly), the update is "UPDATE T SET
// name = ? WHERE id = ?" and the batch tail "ON CONFLICT (id) DO UPDATE SET name = excluded.name";
// added appears only in the inserts and the select.
TableStatements TableStatements::generate(const char* table, const std::vector<const char*>& names,
                                          const std::vector<ColumnRole>& roles, OrganizationGuard guard,
                                          const char* organizationColumn) {
    TableStatements s;
    QByteArray all, written, placeholders, keys, updates, assignments;
    for (size_t i = 0; i < names.size(); ++i) {
        const QByteArray name(names[i]);
        all += (all.isEmpty() ? "" : ", ") + name;
        if (roles[i] == ColumnRole::RowId)
            continue;
        // Taken before the count goes up, so it is a position among written columns: with a RowId
        // column first and the organization second it is 0, not 1.
        if (organizationColumn && name == organizationColumn)
            s.guardColumn = s.writtenColumns;
        ++s.writtenColumns;
        written += (written.isEmpty() ? "" : ", ") + name;
        placeholders += placeholders.isEmpty() ? "?" : ", ?";
        if (roles[i] == ColumnRole::Key) {
            keys += (keys.isEmpty() ? "" : " AND ") + name + " = ?";
        } else if (roles[i] == ColumnRole::Field) {
            updates += (updates.isEmpty() ? "" : ", ") + name + " = excluded." + name;
            assignments += (assignments.isEmpty() ? "" : ", ") + name + " = ?";
        }
    }
    QByteArray conflictTarget;
    for (size_t i = 0; i < names.size(); ++i)
        if (roles[i] == ColumnRole::Key)
            conflictTarget += (conflictTarget.isEmpty() ? "" : ", ") + QByteArray(names[i]);

    const QByteArray into = QByteArray("INSERT INTO ") + table + " (" + written + ")";
    s.selectList = "SELECT " + all + " FROM " + table;
    s.insert = into + " VALUES (" + placeholders + ")";
    // Without a key column both this text and the conflict clause stay empty, and a batch is a
    // plain insert.
    if (!keys.isEmpty())
        s.update = QByteArray("UPDATE ") + table + " SET " + assignments + " WHERE " + keys;
    s.batchHead = into + " VALUES";
    s.batchTail =
        conflictTarget.isEmpty() ? QByteArray() : "ON CONFLICT (" + conflictTarget + ") DO UPDATE SET " + updates;

    QByteArray condition;
    if (guard == OrganizationGuard::MustExist) {
        condition = "EXISTS (SELECT 1 FROM Item WHERE id = ?)";
        s.guardParameters = 1;
    } else if (guard == OrganizationGuard::MustExistIfSet) {
        // Each ? is its own parameter, so the organization is bound twice, after the row's values:
        // with 7 written columns, at positions 7 and 8.
        condition = "? IS NULL OR EXISTS (SELECT 1 FROM Item WHERE id = ?)";
        s.guardParameters = 2;
    }
    if (s.guardColumn >= 0 && s.guardParameters > 0) {
        // A SELECT without FROM yields one row when the condition holds and none otherwise. A
        // missing organization therefore inserts nothing and raises no error.
        s.guardedUpsert = into + " SELECT " + placeholders + " WHERE " + condition;
        if (!s.batchTail.isEmpty())
            s.guardedUpsert += " " + s.batchTail;
    }
    return s;
}
