#include "api/ApiJson.h"

#include "api/MSPError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cctype>

namespace {

// Qt's document refuses a number it cannot hold as a double (1e400, -1e309, 1e-400), failing the whole
// answer. Such a number is only an unreadable value of its member, so each is written over with 0.5 and
// blanks to the same length: a number that is neither text nor whole, which every member reads the way it
// reads any other unusable number, and error offsets stay where they were. Only numbers of strictly valid
// form are touched, so no invalid text becomes valid.
QByteArray withUnreadableNumbersReplaced(const QByteArray& body) {
    QByteArray out = body;
    const qsizetype n = out.size();
    const auto isDigit = [&](qsizetype i) { return i < n && out[i] >= '0' && out[i] <= '9'; };
    qsizetype i = 0;
    while (i < n) {
        const char c = out[i];
        if (c == '"') {
            for (++i; i < n && out[i] != '"'; ++i)
                if (out[i] == '\\')
                    ++i;
            ++i;
            continue;
        }
        if (c != '-' && !isDigit(i)) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        bool valid = true;
        if (out[i] == '-')
            ++i;
        if (i < n && out[i] == '0')
            ++i;
        else if (isDigit(i))
            while (isDigit(i))
                ++i;
        else
            valid = false;
        if (valid && i < n && out[i] == '.') {
            ++i;
            valid = isDigit(i);
            while (isDigit(i))
                ++i;
        }
        if (valid && i < n && (out[i] == 'e' || out[i] == 'E')) {
            ++i;
            if (i < n && (out[i] == '+' || out[i] == '-'))
                ++i;
            valid = isDigit(i);
            while (isDigit(i))
                ++i;
        }
        // A number runs into a letter or another digit only in text that is not JSON anyway.
        if (!valid || (i < n && (std::isalnum(static_cast<unsigned char>(out[i])) || out[i] == '.'))) {
            i = std::max(i, start + 1);
            continue;
        }
        const QByteArray token = out.mid(start, i - start);
        bool ok = false;
        token.toLongLong(&ok);
        if (!ok)
            token.toDouble(&ok);
        if (!ok && token.size() >= 3) {
            out.replace(start, 3, "0.5");
            for (qsizetype j = start + 3; j < i; ++j)
                out[j] = ' ';
        }
    }
    return out;
}

// The offset of the first control character (below U+0020) written unescaped inside a string, or -1. JSON
// allows none there (RFC 8259, section 7), but Qt's document takes them as they are.
qsizetype rawControlInString(const QByteArray& body) {
    bool inString = false;
    const qsizetype n = body.size();
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (!inString) {
            inString = c == '"';
        } else if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            ++i;
            if (i < n && static_cast<unsigned char>(body[i]) < 0x20)
                return i;
        } else if (c < 0x20) {
            return i;
        }
    }
    return -1;
}

QJsonDocument parse(const QByteArray& body) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::IllegalNumber)
        doc = QJsonDocument::fromJson(withUnreadableNumbersReplaced(body), &error);
    if (error.error != QJsonParseError::NoError)
        ApiJson::fail(QStringLiteral("invalid JSON at offset %1").arg(error.offset));
    if (const qsizetype at = rawControlInString(body); at >= 0)
        ApiJson::fail(QStringLiteral("invalid JSON at offset %1").arg(at));
    return doc;
}

} // namespace

namespace ApiJson {

void fail(const QString& what) {
    throw ApiFailure(QStringLiteral("The server's answer could not be read: %1.").arg(what));
}

QJsonObject rootObject(const QByteArray& body) {
    const QJsonDocument doc = parse(body);
    if (!doc.isObject())
        fail(QStringLiteral("the document is not an object"));
    return doc.object();
}

// Required text: absent, null or another type fails the document.
QString requiredText(const QJsonObject& object, const QString& key, const QString& where) {
    const QJsonValue value = object.value(key);
    if (!value.isString())
        fail(QStringLiteral("%1 has no text \"%2\"").arg(where, key));
    return value.toString();
}

// Optional text: absent or null gives no value, another type fails the document.
std::optional<QString> optionalText(const QJsonObject& object, const QString& key, const QString& where) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        fail(QStringLiteral("%1 member \"%2\" is not text").arg(where, key));
    return value.toString();
}

// Lenient text: anything but a text gives no value.
std::optional<QString> lenientText(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    return std::nullopt;
}

// Optional object: absent or null gives no value, another type fails the document.
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key, const QString& where) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isObject())
        fail(QStringLiteral("%1 member \"%2\" is not an object").arg(where, key));
    return value.toObject();
}

// A text, or a whole JSON number that fits a signed 64-bit integer written in decimal. Qt's document keeps
// integers exactly, so a 17-digit number comes back digit for digit; toInteger() answers its default
// for anything that is not a whole number in range, hence the two different defaults.
std::optional<QString> textOrNumber(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const qint64 n = value.toInteger(0);
        if (n == value.toInteger(1))
            return QString::number(n);
    }
    return std::nullopt;
}

// Members the API documents as a list of texts (a device may have two IMEIs or Ethernet ports), joined with
// ", " into one text; otherwise read like the other text-or-number members. A list holding anything but
// texts gives none.
std::optional<QString> textsOrNumber(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        return textOrNumber(object, key);
    QStringList parts;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        parts.append(element.toString());
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace ApiJson
