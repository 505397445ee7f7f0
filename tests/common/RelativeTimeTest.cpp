/*
 * Checks the wording of a time's distance from a reference time, using a fixed now and a table of
 * offsets around several unit boundaries.
 */
#include "common/RelativeTime.h"

#include <gtest/gtest.h>

TEST(RelativeTimeTest, AbbreviatedUnitsPastAndFuture) {
    const QDateTime now(QDate(2026, 3, 2), QTime(12, 0), Qt::UTC);
    const struct {
        // Counted back from now, so a negative value lies in the future: -30 becomes now plus 30
        // seconds and must read "in 30 sec.".
        qint64 secondsAgo;
        const char* text;
    } cases[] = {
        {0, "now"},
        {1, "1 sec. ago"},
        {59, "59 sec. ago"},
        {60, "1 min. ago"},
        {5 * 60 + 59, "5 min. ago"}, // whole units, never rounded up
        {59 * 60, "59 min. ago"},
        {3600, "1 hr. ago"},
        {23 * 3600 + 3599, "23 hr. ago"},
        {86400, "1 day ago"},
        {3 * 86400, "3 days ago"},
        {7 * 86400, "1 wk. ago"},
        {45 * 86400, "1 mo. ago"},
        {400 * 86400, "1 yr. ago"},
        {-30, "in 30 sec."},
        {-5 * 60, "in 5 min."},
        {-2 * 86400, "in 2 days"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativeTimeText(now.addSecs(-c.secondsAgo), now), QString::fromLatin1(c.text)) << c.secondsAgo;
    // Time zones do not matter, only the distance.
    EXPECT_EQ(relativeTimeText(now.addSecs(-300).toLocalTime(), now), QStringLiteral("5 min. ago"));
}
