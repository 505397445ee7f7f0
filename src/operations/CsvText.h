#pragma once

#include <QString>
#include <QStringList>

// One CSV field as the exports write it. A value that a spreadsheet would run as a formula (leading "=",
// "+", "-", "@", tab or carriage return) gets a leading apostrophe, except the bare placeholder "-".
// Then every double quote is doubled, and the field is enclosed in double quotes only when it holds a
// comma, a double quote, a line feed or a carriage return.
QString csvField(const QString& value);

// Fields joined by commas, ended by a line feed. The fields are written as given (callers pass them
// through csvField where the column needs it).
QString csvLine(const QStringList& fields);
