#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

struct JsonMember;

// A JSON value as the diagnostics exports build it. Integers and floating-point numbers stay apart so
// that counters are written as integers and durations as numbers.
class JsonValue {
public:
    enum class Type { Null, Bool, Integer, Double, String, Array, Object };

    JsonValue() = default; // null
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : m_type(Type::Bool), m_bool(b) {}
    JsonValue(int i) : m_type(Type::Integer), m_int(i) {}
    JsonValue(qint64 i) : m_type(Type::Integer), m_int(i) {}
    JsonValue(double d) : m_type(Type::Double), m_double(d) {}
    JsonValue(QString s) : m_type(Type::String), m_string(std::move(s)) {}
    JsonValue(const char* s) : m_type(Type::String), m_string(QString::fromUtf8(s)) {}
    ~JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;

    static JsonValue array();
    static JsonValue object();

    Type type() const { return m_type; }
    // Array: adds an element. Object: sets a member (a later value for the same key replaces it).
    void append(JsonValue value);
    void insert(const QString& key, JsonValue value);
    void reserve(qsizetype n);

    bool toBool() const { return m_bool; }
    qint64 toInteger() const { return m_int; }
    double toDouble() const { return m_double; }
    const QString& toString() const { return m_string; }
    const std::vector<JsonValue>& elements() const { return m_array; }
    const std::vector<JsonMember>& members() const { return m_object; }

private:
    Type m_type = Type::Null;
    bool m_bool = false;
    qint64 m_int = 0;
    double m_double = 0;
    QString m_string;
    std::vector<JsonValue> m_array;
    std::vector<JsonMember> m_object;
};

struct JsonMember {
    QString key;
    JsonValue value;
};

// Pretty-printed UTF-8 JSON with the keys of every object in ascending order (by UTF-16 code units):
// two spaces per level, `"key" : value`, empty containers as [] and {}, no line feed after the last
// brace. Non-ASCII text is written as UTF-8, control characters escaped. Absent when the value cannot be
// written as JSON: a number that is not finite, or text holding a lone surrogate.
std::optional<QByteArray> writePrettySortedJson(const JsonValue& value);
