#pragma once

#include <QDateTime>
#include <QString>

// How far `date` lies from `now`, in the largest whole abbreviated unit: "5 sec. ago", "5 min. ago",
// "2 hr. ago", "3 days ago", "2 wk. ago", "4 mo. ago", "1 yr. ago"; a future date reads "in 5 min.".
QString relativeTimeText(const QDateTime& date, const QDateTime& now);
