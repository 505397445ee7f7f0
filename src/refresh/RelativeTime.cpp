/*
 * Reduces two instants to an absolute distance in whole seconds, picks a unit by ascending
 * thresholds, and adds the direction last.
 */
#include "refresh/RelativeTime.h"

#include <cstdlib>

QString relativeTimeText(const QDateTime& date, const QDateTime& now) {
    const qint64 deltaMs = now.toMSecsSinceEpoch() - date.toMSecsSinceEpoch();
    const bool future = deltaMs < 0;
    // The sign was read from the milliseconds, so a date 900 ms ahead still gives "in 0 sec.".
    const qint64 seconds = std::llabs(deltaMs) / 1000;
    // Fixed lengths, not calendar ones: 364 days is still below a year and gives "12 mo.".
    constexpr qint64 kMinute = 60, kHour = 3600, kDay = 86400, kWeek = 7 * kDay, kMonth = 30 * kDay,
                     kYear = 365 * kDay;
    QString amount;
    // Ascending order matters: each failed test guarantees the next quotient is at least 1.
    // Division truncates, so 119 seconds gives "1 min.".
    if (seconds < kMinute)
        amount = QStringLiteral("%1 sec.").arg(seconds);
    else if (seconds < kHour)
        amount = QStringLiteral("%1 min.").arg(seconds / kMinute);
    else if (seconds < kDay)
        amount = QStringLiteral("%1 hr.").arg(seconds / kHour);
    else if (seconds < kWeek)
        amount = seconds / kDay == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(seconds / kDay);
    else if (seconds < kMonth)
        amount = QStringLiteral("%1 wk.").arg(seconds / kWeek);
    else if (seconds < kYear)
        amount = QStringLiteral("%1 mo.").arg(seconds / kMonth);
    else
        amount = QStringLiteral("%1 yr.").arg(seconds / kYear);
    return future ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
}
