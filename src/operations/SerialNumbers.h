#pragma once

#include "api/MSPDevice.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// Serial numbers from pasted or imported text, in the order they first appear. The text is cut at every
// line break (line feed, carriage return, vertical tab, form feed, next line, line and paragraph
// separators) and at every comma; each piece is trimmed of white space; pieces shorter than six
// user-perceived characters are dropped (so are empty pieces and short header words); later duplicates are
// dropped, compared exactly (letter case and inner spaces count).
QStringList parseSerialNumbers(const QString& text);

// How many serial numbers parseSerialNumbers() finds in a text that changes a little at a time, as the
// bulk sheet's editor does with every keystroke. A new text is compared with the previous one, and only
// the pieces around the part that differs are counted again, so typing into 10 MB of pasted serials
// costs a scan for the differing part instead of a parse of the whole.
class SerialNumberCount {
public:
    // False when the text is the one counted already.
    bool setText(const QString& text);
    const QString& text() const { return m_text; }
    qsizetype count() const { return m_occurrences.size(); }

private:
    void add(QStringView region);
    void remove(QStringView region);

    QString m_text;
    // Each serial of the text and how often it occurs there; a serial leaves when its last copy does.
    QHash<QString, qsizetype> m_occurrences;
};

// The positions in `devices` of the devices whose serial number is one of `serials` (exact,
// case-sensitive), in list order. A serial entered twice matches its device once; a device listed twice
// is matched twice. Positions instead of copies: a run over 100,000 devices then copies none of them.
QList<qsizetype> matchDevicesBySerial(const QList<MSPDevice>& devices, const QStringList& serials);
