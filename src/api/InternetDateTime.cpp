/*
 * Turns a date-time with a zone into a UTC QDateTime by checking fixed character positions. The
 * date and time fill the first 19 characters; an optional fraction and then the zone follow, and
 * the zone must end the text. The calendar check comes last, once the numbers are read.
 */
#include "api/InternetDateTime.h"

std::optional<QDateTime> parseInternetDateTime(const QString& text) {
    // Read by hand: this runs twice for every device of every page, and a regular expression made it
    // the largest share of decoding.
    const qsizetype n = text.size();
    const auto digits = [&](qsizetype at, int count, int& out) {
        // A text that ends too early fails here, so the fixed positions below need no length check
        // of their own.
        if (at + count > n)
            return false;
        out = 0;
        for (int i = 0; i < count; ++i) {
            const char16_t c = text.at(at + i).unicode();
            if (c < u'0' || c > u'9')
                return false;
            out = out * 10 + (c - u'0');
        }
        return true;
    };
    const auto at = [&](qsizetype i, char16_t c) { return i < n && text.at(i).unicode() == c; };
    int year, month, day, hour, minute, second;
    if (!digits(0, 4, year) || !at(4, u'-') || !digits(5, 2, month) || !at(7, u'-') || !digits(8, 2, day) ||
        !at(10, u'T') || !digits(11, 2, hour) || !at(13, u':') || !digits(14, 2, minute) || !at(16, u':') ||
        !digits(17, 2, second))
        return std::nullopt;
    qsizetype i = 19;
    int millis = 0;
    if (at(i, u'.')) {
        ++i;
        const qsizetype fractionStart = i;
        int scale = 100;
        while (i < n && text.at(i).unicode() >= u'0' && text.at(i).unicode() <= u'9') {
            // The scale runs 100, 10, 1 and then 0, so digits past the third are accepted but add
            // nothing: .1239 gives 100 + 20 + 3 = 123 ms.
            millis += (text.at(i).unicode() - u'0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == fractionStart)
            return std::nullopt;
    }
    int offsetSeconds = 0;
    if (at(i, u'Z') && i + 1 == n) {
        offsetSeconds = 0;
    } else if ((at(i, u'+') || at(i, u'-')) && i + 6 == n) {
        int hours, minutes;
        if (!digits(i + 1, 2, hours) || !at(i + 3, u':') || !digits(i + 4, 2, minutes) || hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (at(i, u'-') ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // digits() checks the form alone; month 13, February 30 or second 60 are refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    constexpr qint64 kUnixEpochJulianDay = 2440588;
    // The offset says how far local time runs ahead of UTC, so it is subtracted: 10:20:30+01:00
    // has 3600 s and becomes 09:20:30 UTC.
    const qint64 msecs = (date.toJulianDay() - kUnixEpochJulianDay) * 86'400'000 + qint64(time.msecsSinceStartOfDay()) -
                         qint64(offsetSeconds) * 1000 + millis;
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}
