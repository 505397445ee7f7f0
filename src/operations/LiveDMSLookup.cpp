#include "operations/LiveDMSLookup.h"

#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "dashboard/DeviceDashboard.h"
#include "dashboard/DeviceListModel.h"
#include "dashboard/OperationProgress.h"
#include "operations/AssignedServerRetry.h"
#include "operations/DeviceListUpdate.h"
#include "operations/OrganizationWatch.h"
#include "store/Store.h"
#include "store/SyncMetrics.h"

namespace {
constexpr int kMaxAttempts = 5;
constexpr int kStopAfterThrottledDevices = 4;
constexpr auto kPauseAfterDevice = std::chrono::seconds(1);

// The sheet and its texts belong to the dashboard while it still shows the organization the run began with.
bool isCurrent(const QPointer<DeviceDashboard>& view, quint64 generation) {
    return view && view->isCurrent(generation);
}

void showStatus(const QPointer<DeviceDashboard>& view, quint64 generation, const QString& text) {
    if (isCurrent(view, generation))
        view->progress().setStatusText(text);
}

// What the run found so far; the store hears of it once, when the run is over.
struct LookupRun {
    DMSCache cache;
    CacheChanges cacheChanges;
    QList<MSPDevice> updated;
    LiveLookupTally tally;
    bool stopping = false;
};

// Matched by serial in the list as it is now; once the dashboard has moved on, the device as it was taken
// at the start gives the store rows.
void takeResolvedServer(const QPointer<DeviceDashboard>& view, quint64 generation, const AppContext& ctx,
                        const Item& organization, const MSPDevice& candidate, const LiveDMSLookupOutcome& outcome,
                        LookupRun& run) {
    std::optional<MSPDevice> device;
    if (isCurrent(view, generation)) {
        for (const MSPDevice& d : view->deviceList().devices()) {
            if (d.serialNumber == candidate.serialNumber) {
                device = d;
                break;
            }
        }
    } else {
        device = candidate;
    }
    if (!device)
        return; // removed by a sync meanwhile: counted, nothing written
    device->assignedServerId = outcome.serverID;
    device->liveDMS = outcome.serverName;
    run.updated.append(*device);
    if (isCurrent(view, generation))
        view->deviceList().replaceDevices({*device});
    if (isStorableDMSName(outcome.serverName))
        putCacheRow(run.cache, run.cacheChanges,
                    cacheRowFor(run.cache, organization.id, *device, outcome.serverID, outcome.serverName,
                                kResolutionLiveLookup, ctx.clock->now()));
}

// Counts one device's outcome; four devices in a row that stayed throttled stop the run.
void takeLookupResult(const QPointer<DeviceDashboard>& view, quint64 generation, const AppContext& ctx,
                      const Item& organization, const MSPDevice& candidate, const LiveDMSLookupResult& result,
                      LookupRun& run) {
    LiveLookupTally& tally = run.tally;
    tally.throttledAnswers += result.rateLimitHits;
    switch (result.outcome.kind) {
    case LiveDMSLookupOutcome::Kind::Resolved:
        ++tally.resolved;
        tally.throttleStreak = 0;
        takeResolvedServer(view, generation, ctx, organization, candidate, result.outcome, run);
        break;
    case LiveDMSLookupOutcome::Kind::Unavailable:
        ++tally.unavailable;
        tally.throttleStreak = 0;
        break;
    case LiveDMSLookupOutcome::Kind::Failed:
        ++tally.failed;
        tally.throttleStreak = 0;
        break;
    case LiveDMSLookupOutcome::Kind::RateLimited:
        ++tally.failed;
        if (++tally.throttleStreak >= kStopAfterThrottledDevices) {
            showStatus(view, generation, kStoppedEarlyText);
            if (isCurrent(view, generation))
                view->progress().setLiveLookupNotice(kStoppedEarlyText);
            run.stopping = true;
        }
        break;
    }
}

// Writes what the run found and adds its counts to the metrics, whether or not the dashboard still shows
// the organization; the sheet closes only if it does.
void finishRun(const QPointer<DeviceDashboard>& view, quint64 generation, const AppContext& ctx,
               const Item& organization, const QList<MDMServer>& dmsAtStart, const LookupRun& run) {
    const QList<MDMServer> servers = isCurrent(view, generation) ? view->deviceList().dmsList() : dmsAtStart;
    writeDeviceChanges(*ctx.store, organization, servers, run.cacheChanges, run.updated, ctx.clock->now());
    if (isCurrent(view, generation))
        view->deviceList().judgeStaleMarks(run.updated, rowIn(run.cache));
    const LiveLookupTally& tally = run.tally;
    updateMetrics(*ctx.store, *ctx.clock, organization.id, kRecordLookupBatch, [&](OrganizationSyncMetrics& m) {
        m.lookupCount += tally.processed;
        m.rateLimit429Count += tally.throttledAnswers;
        m.lookupSuccessCount += tally.resolved;
        m.lookupUnavailableCount += tally.unavailable;
        m.lookupFailedCount += tally.failed;
    });
    if (isCurrent(view, generation)) {
        // The per-device and waiting texts belonged to the sheet; left standing they would read as a fetch
        // still under way. The early stop's text stays: it is the run's outcome.
        if (!run.stopping)
            view->progress().setStatusText(QString());
        view->progress().setGenerating(false);
    }
}
} // namespace

QString fetchConfirmationMessage(qsizetype candidateCount, const QString& timeEstimate) {
    return QStringLiteral("This will fetch DMS names for %1 devices.\n\nEstimated time: %2\n\nDo you want to continue?")
        .arg(candidateCount)
        .arg(timeEstimate);
}

QCoro::Task<> fetchLiveDMSNames(QPointer<DeviceDashboard> view) {
    if (!view)
        co_return;
    const WorkTracker::Token work = WorkTracker::process().begin();
    const AppContext ctx = view->context();
    const Item organization = view->item();
    const quint64 generation = view->generation();
    const QList<MDMServer> dmsAtStart = view->deviceList().dmsList();
    const auto current = [&] { return isCurrent(view, generation); };
    const auto show = [&](const QString& text) { showStatus(view, generation, text); };

    {
        OperationProgress& sheet = view->progress();
        sheet.setLiveLookupNotice(QString());
        sheet.setGenerating(true);
        sheet.setProgress(0);
        sheet.setStatusText(QStringLiteral("Starting fetch..."));
    }
    // The sheet goes with the organization at once, wherever the dashboard has moved since: left open, it
    // would stand over the next organization's dashboard. The run then stops before its next device (its
    // client has ended as well).
    const quint64 opening = view->progress().opening();
    const OrganizationWatch organizationWatch(ctx.store, organization.id, [view, opening] {
        if (view)
            view->progress().close(opening);
    });

    std::shared_ptr<MSPService> service = co_await view->makeService();
    if (!service || !current()) {
        if (current()) {
            view->progress().setStatusText(QString()); // the dashboard's alert says why
            view->progress().setGenerating(false);
        }
        co_return;
    }

    const QList<MSPDevice> candidates = view->devicesNeedingLiveDMSLookup(view->filteredDevices());
    const qsizetype n = candidates.size();
    if (n == 0) {
        view->progress().setStatusText(kNoLookupCandidatesText);
        view->progress().setLiveLookupNotice(kNoLookupCandidatesText);
        view->progress().setGenerating(false);
        co_return;
    }

    QStringList candidateIDs;
    for (const MSPDevice& d : candidates)
        candidateIDs.append(d.apiID);
    LookupRun run;
    run.cache = loadCacheRows(*ctx.store, organization.id, candidateIDs).value_or(DMSCache());
    for (qsizetype i = 0; i < n; ++i) {
        // "Cancel" closes the sheet; a dashboard that closed or moved on ends the run the same way. The
        // first device is always looked up: "Cancel" pressed while the key was still being read comes
        // before any lookup, and the run stops after that one.
        if (!current() || service->hasEnded() ||
            (i > 0 && (view->progress().isCancelled() || !view->progress().isGenerating())))
            break;
        const MSPDevice candidate = candidates.at(i);
        show(QStringLiteral("Fetching %1 of %2: %3").arg(i + 1).arg(n).arg(candidate.serialNumber));

        const LiveDMSLookupResult result = co_await lookupAssignedServerWithRetry(
            service.get(), candidate.apiID, kMaxAttempts, ctx.sleeper, [&](QString text) { show(text); });
        takeLookupResult(view, generation, ctx, organization, candidate, result, run);
        run.tally.processed = int(i + 1);
        if (current())
            view->progress().setProgress(double(i + 1) / double(n));
        if (run.stopping)
            break;
        co_await ctx.sleeper->sleep(kPauseAfterDevice);
    }
    service.reset();
    finishRun(view, generation, ctx, organization, dmsAtStart, run);
}
