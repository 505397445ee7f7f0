#include "operations/SerialNumbers.h"

#include <QSet>
#include <QStringView>
#include <QTextBoundaryFinder>

namespace {
constexpr qsizetype kMinimumSerialLength = 6;

bool isSeparator(char16_t c) {
    switch (c) {
    case u'\n':
    case u'\r':
    case u'\v':
    case u'\f':
    case u',':
    case u'\u0085':
    case u'\u2028':
    case u'\u2029':
        return true;
    default:
        return false;
    }
}

// At least `minimum` user-perceived characters. Below U+0300 (where combining marks begin) every code
// unit is a character of its own, which covers serial numbers without asking the boundary finder.
bool hasAtLeastCharacters(QStringView piece, qsizetype minimum) {
    if (piece.size() < minimum)
        return false;
    bool simple = true;
    for (const QChar c : piece) {
        if (c.unicode() >= 0x0300) {
            simple = false;
            break;
        }
    }
    if (simple)
        return true;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, piece.data(), int(piece.size()));
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count >= minimum)
            return true;
    }
    return false;
}
} // namespace

QStringList parseSerialNumbers(const QString& text) {
    QStringList serials;
    QSet<QStringView> seen;
    const QStringView all(text);
    qsizetype start = 0;
    const qsizetype size = all.size();
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && !isSeparator(all[i].unicode()))
            continue;
        const QStringView piece = all.mid(start, i - start).trimmed();
        start = i + 1;
        if (!hasAtLeastCharacters(piece, kMinimumSerialLength))
            continue;
        if (seen.contains(piece))
            continue;
        // The views point into `text`, which outlives the set.
        seen.insert(piece);
        serials.append(piece.toString());
    }
    return serials;
}

QList<MSPDevice> matchDevicesBySerial(const QList<MSPDevice>& devices, const QStringList& serials) {
    QSet<QString> wanted(serials.cbegin(), serials.cend());
    QList<MSPDevice> matched;
    for (const MSPDevice& device : devices) {
        if (wanted.contains(device.serialNumber))
            matched.append(device);
    }
    return matched;
}
