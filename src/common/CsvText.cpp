/*
 * Turns strings into CSV fields and lines. csvField and csvLine both go through appendCsvField,
 * which decides on apostrophe and quotes from the raw value before it writes anything, so single
 * fields and whole lines follow the same rules.
 */
#include "common/CsvText.h"

namespace {
bool startsLikeFormula(const QString& value) {
    if (value.isEmpty() || value == QLatin1String("-"))
        return false;
    switch (value.front().unicode()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
        return true;
    default:
        return false;
    }
}

bool needsQuotes(const QString& value) {
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u == ',' || u == '"' || u == '\n' || u == '\r')
            return true;
    }
    return false;
}
} // namespace

void appendCsvField(QString& out, const QString& value) {
    const bool neutralise = startsLikeFormula(value);
    if (!needsQuotes(value)) {
        if (neutralise)
            out += QLatin1Char('\'');
        out += value;
        return;
    }
    // The apostrophe goes inside the quotes, so it belongs to the field's content: =1,2 comes out
    // as "'=1,2".
    out += QLatin1Char('"');
    if (neutralise)
        out += QLatin1Char('\'');
    for (const QChar c : value) {
        if (c == QLatin1Char('"'))
            out += QLatin1Char('"');
        out += c;
    }
    out += QLatin1Char('"');
}

QString csvField(const QString& value) {
    QString out;
    // Room for the two enclosing quotes; an apostrophe or doubled quotes can still make the string
    // grow.
    out.reserve(value.size() + 2);
    appendCsvField(out, value);
    return out;
}

QString csvLine(const QStringList& fields) {
    QString out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += QLatin1Char(',');
        appendCsvField(out, fields.at(i));
    }
    out += QLatin1Char('\n');
    return out;
}
