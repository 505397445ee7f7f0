#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

class DeviceDashboard;

inline const QString kNoLookupCandidatesText =
    QStringLiteral("All assigned devices already have DMS via mapping/cache.");
inline const QString kStoppedEarlyText =
    QStringLiteral("Stopped early due to repeated throttling. Please retry later.");

// The counts of one live lookup run, as added to the organization's metrics.
struct LiveLookupTally {
    int processed = 0;
    int resolved = 0;
    int unavailable = 0;
    int failed = 0;
    int throttledAnswers = 0;
    int throttleStreak = 0;
};

// The "Load DMS Names?" message for `candidateCount` devices and the shown estimate.
QString fetchConfirmationMessage(qsizetype candidateCount, const QString& timeEstimate);

// Looks up the assigned server of every shown assigned device whose DMS name is not known, one after
// another with a pause of 1 s after each, under the progress sheet; stores each found name in the list, a
// "liveLookup" cache row and the index, and adds the run's counts to the metrics ("recordLookupBatch").
// Stops after four devices in a row stayed throttled, and before the next device once the sheet's "Cancel"
// was pressed or the dashboard closed or moved to another organization; the device under way is always
// finished and stored for the organization the run started with. Once that organization is deleted the
// sheet closes at once and nothing more is asked in its name.
QCoro::Task<> fetchLiveDMSNames(QPointer<DeviceDashboard> view);
