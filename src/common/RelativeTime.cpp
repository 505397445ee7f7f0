/*
 * Turns the gap between two instants into a short phrase by walking a unit table from the largest
 * down and taking the first unit that fits at least once.
 */
#include "common/RelativeTime.h"

#include <array>
#include <cstdlib>

namespace {
struct Unit {
    qint64 seconds;
    const char* singular;
    const char* plural;
};

// Largest first. Months and years are calendar averages: the text is a rough distance, not a date.
constexpr std::array<Unit, 7> kUnits{{
    {365LL * 86400, "yr.", "yr."},
    {30LL * 86400, "mo.", "mo."},
    {7LL * 86400, "wk.", "wk."},
    {86400, "day", "days"},
    {3600, "hr.", "hr."},
    {60, "min.", "min."},
    {1, "sec.", "sec."},
}};
} // namespace

QString relativeTimeText(const QDateTime& date, const QDateTime& now) {
    if (!date.isValid() || !now.isValid())
        return QString();
    // Division truncates towards zero, so a gap of less than a second either way gives 0 and reads
    // "now".
    const qint64 delta = date.msecsTo(now) / 1000; // positive: in the past
    const qint64 distance = std::llabs(delta);
    if (distance == 0)
        return QStringLiteral("now");
    for (const Unit& unit : kUnits) {
        if (distance < unit.seconds)
            continue;
        // A distance of 90 gives 90 / 60 = 1, hence "1 min."; the other 30 seconds are dropped.
        const qint64 count = distance / unit.seconds;
        const QString amount =
            QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? unit.singular : unit.plural);
        return delta > 0 ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
    }
    return QStringLiteral("now");
}
