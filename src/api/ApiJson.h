#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// Reading an API answer through Qt's JSON document, member by member, with the two strictnesses the
// records need: what a record cannot do without fails the whole document (`ApiFailure`, with the reason
// in words), and what it can do without is read leniently. `where` names the part of the answer in the
// reason ("a device", "the token answer").
namespace ApiJson {

// Throws ApiFailure "The server's answer could not be read: <what>."
[[noreturn]] void fail(const QString& what);

// The document's top-level object; invalid JSON or another top-level value fails the document. A number
// too large or too small for a double is an unreadable member value, not a broken document.
QJsonObject rootObject(const QByteArray& body);

// Required text: absent, null or another type fails the document.
QString requiredText(const QJsonObject& object, const QString& key, const QString& where);
// Optional text: absent or null gives no value, another type fails the document.
std::optional<QString> optionalText(const QJsonObject& object, const QString& key, const QString& where);
// Lenient text: anything but a text gives no value.
std::optional<QString> lenientText(const QJsonObject& object, const QString& key);
// Optional object: absent or null gives no value, another type fails the document.
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key, const QString& where);
// A text, or a whole JSON number that fits a signed 64-bit integer, written in decimal.
std::optional<QString> textOrNumber(const QJsonObject& object, const QString& key);
// A list of texts joined with ", ", or else read like textOrNumber; a list holding anything but texts
// gives none.
std::optional<QString> textsOrNumber(const QJsonObject& object, const QString& key);

} // namespace ApiJson
