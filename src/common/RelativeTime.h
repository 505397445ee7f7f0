#pragma once

#include <QDateTime>
#include <QString>

// How long ago (or how far ahead) `date` lies from `now`, in abbreviated units: "5 min. ago",
// "in 2 hr.", "3 days ago", "now". The largest whole unit is used, rounded towards zero.
QString relativeTimeText(const QDateTime& date, const QDateTime& now);
