#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// An internet date-time with a zone designator, with or without fractional seconds
// (2024-03-01T10:20:30Z, 2024-03-01T10:20:30.123+01:00). Anything else gives no value.
std::optional<QDateTime> parseInternetDateTime(const QString& text);
