#pragma once

#include "api/MSPDevice.h"

#include <QList>
#include <QString>
#include <QStringList>

// Serial numbers from pasted or imported text, in the order they first appear. The text is cut at every
// line break (line feed, carriage return, vertical tab, form feed, next line, line and paragraph
// separators) and at every comma; each piece is trimmed of white space; pieces shorter than six
// user-perceived characters are dropped (so are empty pieces and short header words); later duplicates are
// dropped, compared exactly (letter case and inner spaces count).
QStringList parseSerialNumbers(const QString& text);

// The positions in `devices` of the devices whose serial number is one of `serials` (exact,
// case-sensitive), in list order. A serial entered twice matches its device once; a device listed twice
// is matched twice. Positions instead of copies: a run over 100,000 devices then copies none of them.
QList<qsizetype> matchDevicesBySerial(const QList<MSPDevice>& devices, const QStringList& serials);
