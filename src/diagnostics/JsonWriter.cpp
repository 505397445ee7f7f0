/*
 * Builds a tree of JSON values and writes it as indented UTF-8 text with object keys in sorted
 * order. writePrettySortedJson() starts writeValue(), which calls itself for nested values and
 * appends to one shared buffer. A value that JSON cannot express makes the writers return false
 * all the way up, and the half-written buffer is dropped.
 */
#include "diagnostics/JsonWriter.h"

#include <QLocale>
#include <QStringEncoder>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>

JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

// The type is set at once, so an array that gets no elements is still written as [].
JsonValue JsonValue::array() {
    JsonValue v;
    v.m_type = Type::Array;
    return v;
}

JsonValue JsonValue::object() {
    JsonValue v;
    v.m_type = Type::Object;
    return v;
}

// Does not set the type, so call it on a value made by array(); the writer goes by the type.
void JsonValue::append(JsonValue value) {
    m_array.push_back(std::move(value));
}

// Keeps keys unique: inserting a=1, b=2, a=3 leaves a=3, b=2. The search is linear, so large
// objects get slow to fill.
void JsonValue::insert(const QString& key, JsonValue value) {
    for (JsonMember& m : m_object) {
        if (m.key == key) {
            m.value = std::move(value);
            return;
        }
    }
    m_object.push_back(JsonMember{key, std::move(value)});
}

void JsonValue::reserve(qsizetype n) {
    if (m_type == Type::Array)
        m_array.reserve(size_t(n));
    else if (m_type == Type::Object)
        m_object.reserve(size_t(n));
}

namespace {

// Returns false on an unpaired surrogate, which has no valid UTF-8 form, leaving partial output
// behind. runStart marks the first character not yet written. For a"b the quote at index 1 flushes
// a, appends the escape and moves runStart to 2; the last flush writes b.
bool writeString(QByteArray& out, const QString& s) {
    out.append('"');
    const qsizetype n = s.size();
    const QChar* data = s.constData();
    qsizetype runStart = 0;
    // Runs without escapes are encoded straight into the output, without a temporary per string.
    QStringEncoder encoder(QStringEncoder::Utf8);
    auto flush = [&](qsizetype end) {
        if (end <= runStart)
            return;
        const QStringView run(data + runStart, end - runStart);
        const qsizetype before = out.size();
        // Grows the buffer to the encoder's upper bound, then cuts it back to what was really
        // written.
        out.resize(before + encoder.requiredSpace(run.size()));
        char* written = encoder.appendToBuffer(out.data() + before, run);
        out.truncate(written - out.constData());
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = data[i].unicode();
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= n || !QChar::isLowSurrogate(data[i + 1].unicode()))
                return false;
            // Steps over the low half so that a pair stays within one run and reaches the encoder
            // whole.
            ++i;
            continue;
        }
        if (QChar::isLowSurrogate(c))
            return false;
        if (c >= 0x20 && c != u'"' && c != u'\\')
            continue;
        flush(i);
        runStart = i + 1;
        switch (c) {
        case u'"':
            out.append("\\\"");
            break;
        case u'\\':
            out.append("\\\\");
            break;
        case u'\n':
            out.append("\\n");
            break;
        case u'\r':
            out.append("\\r");
            break;
        case u'\t':
            out.append("\\t");
            break;
        case u'\b':
            out.append("\\b");
            break;
        case u'\f':
            out.append("\\f");
            break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char esc[] = {'\\', 'u', '0', '0', hex[(c >> 4) & 0xF], hex[c & 0xF]};
            out.append(esc, sizeof esc);
        }
        }
    }
    flush(n);
    out.append('"');
    return true;
}

// Two spaces per level, copied in blocks of up to 64: level 40 needs 80, written as 64 and 16.
void indent(QByteArray& out, int level) {
    static const QByteArray spaces(64, ' ');
    for (int n = level * 2; n > 0; n -= 64)
        out.append(spaces.constData(), std::min(n, 64));
}

// `level` is the depth of the line the value starts on. The caller has already written that line's
// indentation or key, so only inner lines and the closing bracket are indented here.
bool writeValue(QByteArray& out, const JsonValue& v, int level) {
    switch (v.type()) {
    case JsonValue::Type::Null:
        out.append("null");
        return true;
    case JsonValue::Type::Bool:
        out.append(v.toBool() ? "true" : "false");
        return true;
    case JsonValue::Type::Integer:
        out.append(QByteArray::number(v.toInteger()));
        return true;
    case JsonValue::Type::Double:
        // JSON has no notation for NaN or infinity.
        if (!std::isfinite(v.toDouble()))
            return false;
        // The fewest digits that read back as the same double, independent of the locale; a whole
        // number such as 3.0 comes out as 3.
        out.append(QByteArray::number(v.toDouble(), 'g', QLocale::FloatingPointShortest));
        return true;
    case JsonValue::Type::String:
        return writeString(out, v.toString());
    case JsonValue::Type::Array: {
        const auto& elements = v.elements();
        if (elements.empty()) {
            out.append("[]");
            return true;
        }
        out.append("[\n");
        for (size_t i = 0; i < elements.size(); ++i) {
            indent(out, level + 1);
            if (!writeValue(out, elements[i], level + 1))
                return false;
            out.append(i + 1 < elements.size() ? ",\n" : "\n");
        }
        indent(out, level);
        out.append(']');
        return true;
    }
    case JsonValue::Type::Object: {
        const auto& members = v.members();
        if (members.empty()) {
            out.append("{}");
            return true;
        }
        // Sorts pointers, so the value stays const and no member is copied; up to 16 fit without a
        // heap allocation.
        QVarLengthArray<const JsonMember*, 16> sorted;
        sorted.reserve(qsizetype(members.size()));
        for (const JsonMember& m : members)
            sorted.push_back(&m);
        // Compares UTF-16 code units, not by locale, so "Z" comes before "a" on any machine.
        std::sort(sorted.begin(), sorted.end(),
                  [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
        out.append("{\n");
        for (qsizetype i = 0; i < sorted.size(); ++i) {
            indent(out, level + 1);
            if (!writeString(out, sorted[i]->key))
                return false;
            out.append(" : ");
            if (!writeValue(out, sorted[i]->value, level + 1))
                return false;
            out.append(i + 1 < sorted.size() ? ",\n" : "\n");
        }
        indent(out, level);
        out.append('}');
        return true;
    }
    }
    return false;
}

} // namespace

// The text ends with the last bracket or value, without a line break.
std::optional<QByteArray> writePrettySortedJson(const JsonValue& value) {
    QByteArray out;
    if (!writeValue(out, value, 0))
        return std::nullopt;
    return out;
}
