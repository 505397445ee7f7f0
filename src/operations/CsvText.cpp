/*
 * Builds CSV rows as strings: one function escapes a single value, the other joins finished fields
 * into a line.
 */
#include "operations/CsvText.h"

QString csvField(const QString& value) {
    QString field = value;
    if (!field.isEmpty() && field != QLatin1String("-")) {
        const QChar first = field.front();
        if (first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t' || first == u'\r')
            field.prepend(u'\'');
    }
    // Follows the apostrophe step, so the apostrophe ends up inside the quotes: =A,B becomes
    // "'=A,B".
    if (field.contains(u'"'))
        field.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    if (field.contains(u',') || field.contains(u'"') || field.contains(u'\n') || field.contains(u'\r'))
        return u'"' + field + u'"';
    return field;
}

QString csvLine(const QStringList& fields) { return fields.join(u',') + u'\n'; }
