#pragma once

#include <QString>
#include <QStringList>

// CSV text as every export of the application writes it: fields joined by commas, each line ended by a
// line feed (the last one too), UTF-8.
//
// A field that a spreadsheet would run as a formula (it starts with =, +, -, @, a tab or a carriage
// return) gets a leading apostrophe first, so a device or server name can never become a formula on
// opening; the lone "-" that stands for "no value" stays as it is. Then every double quote is doubled and
// the field is enclosed in double quotes when it holds a comma, a double quote, a line feed or a carriage
// return.
QString csvField(const QString& value);
// Appends csvField(value) to `out` without building the field on its own first.
void appendCsvField(QString& out, const QString& value);
// The fields as one line, line feed included.
QString csvLine(const QStringList& fields);
