/*
 * Builds the status line from the stored settings and one window's own state. Whether there is a
 * line at all depends on the scheduled organizations; optional parts are then appended in a fixed
 * order, separated by bullets.
 */
#include "refresh/AutoRefreshSummary.h"

#include "common/RelativeTime.h"

namespace {
// Pads to two digits, so 7 becomes "07:00" and 22 becomes "22:00".
QString hourText(qint64 hour) {
    return QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0'));
}
} // namespace

std::optional<QString> autoRefreshSummary(const AutoRefreshSettings& settings, const QList<Item>& organizations,
                                          const AutoRefreshWindowState& state, const QDateTime& now) {
    const QList<Item> scheduled = settings.scheduledOrganizations(organizations);
    if (scheduled.isEmpty())
        return std::nullopt;
    const QString bullet = QStringLiteral(" \u2022 ");
    // Shows the global cadence, so the line can begin "Auto-refresh off" while organizations run
    // on their own overrides.
    QString line = QStringLiteral("Auto-refresh ") + label(settings.cadence()).toLower();
    line +=
        bullet + QString::number(scheduled.size()) + QStringLiteral(" org(s)") + bullet + QStringLiteral("Last run ");
    line += state.lastRunAt ? relativeTimeText(*state.lastRunAt, now) : QStringLiteral("pending first run");
    if (settings.digestEnabled())
        line += bullet + QStringLiteral("Digest on");
    if (settings.quietHoursEnabled())
        line += bullet + QStringLiteral("Quiet ") + hourText(settings.quietStartHour()) + QLatin1Char('-') +
                hourText(settings.quietEndHour());
    line += bullet + settings.guardrailSummary(organizations);
    // An absent status and an empty one are both left out, which avoids a trailing bullet.
    if (state.lastStatusText && !state.lastStatusText->isEmpty())
        line += bullet + *state.lastStatusText;
    return line;
}
