#include "dashboard/DashboardSync.h"

#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "common/WorkTracker.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DeviceDashboard.h"
#include "dashboard/DeviceIndex.h"
#include "dashboard/DeviceListModel.h"
#include "store/AuditTrail.h"
#include "store/Store.h"
#include "store/SyncMetrics.h"

#include <QMetaObject>

namespace {
const QString kConnectingText = QStringLiteral("Connecting to Apple...");

void writeEvent(const AppContext& ctx, const Item& item, const char* kind, const char* severity, const char* message) {
    writeAuditEvent(
        *ctx.store, *ctx.settings, *ctx.clock,
        makeAuditEvent(item.id, item.name, QLatin1String(kind), QLatin1String(severity), QLatin1String(message)));
}

void recordRun(const AppContext& ctx, const QUuid& organizationID, const QDateTime& start, bool succeeded) {
    const QDateTime end = ctx.clock->now();
    const double duration = double(start.msecsTo(end)) / 1000.0;
    updateMetrics(*ctx.store, *ctx.clock, organizationID, kRecordSyncRun, [&](OrganizationSyncMetrics& m) {
        m.lastRunAt = ctx.clock->now();
        m.lastRunDurationSeconds = duration;
        m.lastRunSucceeded = succeeded;
    });
}
} // namespace

DashboardSync::DashboardSync(DeviceDashboard& dashboard, QObject* parent) : QObject(parent), m_dashboard(dashboard) {}

QCoro::Task<> DashboardSync::run() {
    return runFor(QPointer<DashboardSync>(this), m_dashboard.generation());
}

void DashboardSync::start() {
    run();
}

void DashboardSync::forgetRuns() {
    m_activeRuns = 0;
}

void DashboardSync::beginRun() {
    ++m_activeRuns;
    emit runStarting();
    setSyncStatusText(kConnectingText);
}

void DashboardSync::endRun() {
    if (m_activeRuns > 0)
        --m_activeRuns;
    emit loadingChanged();
}

void DashboardSync::setSyncStatusText(const QString& text) {
    m_syncStatusText = text;
    emit syncStatusTextChanged(text);
    emit loadingChanged();
}

QCoro::Task<> DashboardSync::runFor(QPointer<DashboardSync> sync, quint64 generation) {
    const WorkTracker::Token work = WorkTracker::viewBound().begin();
    // The dashboard owns the sync: while `sync` lives, so does the dashboard.
    DeviceDashboard* dashboard = &sync->m_dashboard;
    const AppContext ctx = dashboard->context();
    Item item = dashboard->item();
    const auto current = [&] { return sync && dashboard->isCurrent(generation); };
    // The organization's name as it stands now, for events written later in the run.
    const auto currentItem = [&] {
        if (current())
            item = dashboard->item();
        return item;
    };
    // Servers known for this organization when the run started: the fallback of a superseded run whose
    // own server fetch fails.
    const QList<MDMServer> serversAtStart = dashboard->deviceList().dmsList();

    sync->beginRun();
    const QDateTime start = ctx.clock->now();
    writeEvent(ctx, item, "dashboardSyncStarted", "info", "Dashboard sync started.");

    std::unique_ptr<MSPService> service = co_await dashboard->makeService();
    if (!service) {
        if (current())
            sync->endRun();
        recordRun(ctx, item.id, start, false);
        writeEvent(ctx, currentItem(), "dashboardSyncFailed", "error", "Dashboard sync failed: missing credentials.");
        co_return;
    }

    const auto progress = [sync, dashboard, generation](QString text) {
        if (!sync)
            return;
        QMetaObject::invokeMethod(
            sync.data(),
            [sync, dashboard, generation, text] {
                if (sync && dashboard->isCurrent(generation))
                    sync->setSyncStatusText(text);
            },
            Qt::QueuedConnection);
    };

    QList<MSPDevice> devices;
    std::optional<QString> deviceError;
    try {
        devices = co_await service->fetchAllDevices(progress);
    } catch (...) {
        deviceError = apiErrorText(std::current_exception());
    }
    // The organization was deleted while the run read its lists: nothing more was asked in its name, and
    // nothing of it is shown or written.
    const auto endDeleted = [&] {
        if (current())
            sync->endRun();
    };
    if (service->hasEnded()) {
        endDeleted();
        co_return;
    }
    if (deviceError) {
        qCWarning(lcSync, "Device sync failed: %s", qUtf8Printable(*deviceError));
        if (current()) {
            dashboard->reportError(QStringLiteral("Failed to load devices: ") + *deviceError);
            sync->endRun();
        }
        recordRun(ctx, item.id, start, false);
        writeEvent(ctx, currentItem(), "dashboardSyncFailed", "error", "Dashboard sync failed while loading devices.");
        co_return;
    }
    if (current())
        dashboard->deviceList().setDevices(devices);

    std::optional<QList<MDMServer>> servers;
    std::optional<QString> serverError;
    try {
        servers = co_await service->fetchMDMServers();
    } catch (...) {
        serverError = apiErrorText(std::current_exception());
    }
    if (service->hasEnded()) {
        endDeleted();
        co_return;
    }
    service.reset();

    const bool isCurrentRun = current();
    QList<MDMServer> runServers;
    if (servers) {
        runServers = *servers;
        if (isCurrentRun)
            dashboard->deviceList().setDmsList(*servers);
    } else {
        qCWarning(lcSync, "DMS fetch failed during sync: %s", qUtf8Printable(serverError.value_or(QString())));
        runServers = isCurrentRun ? dashboard->deviceList().dmsList() : serversAtStart;
        if (isCurrentRun && dashboard->deviceList().dmsList().isEmpty())
            dashboard->reportError(QStringLiteral("Devices loaded, but server list failed: ") +
                                   serverError.value_or(QString()));
    }

    // Store upkeep always uses this run's own organization. A current run works on the list as it stands
    // now, so a device that the inspector refreshed while the servers were loading keeps that change; a
    // superseded run only has its own fetched list.
    const Item runItem = currentItem();
    const QDateTime now = ctx.clock->now();
    QList<MSPDevice> runDevices;
    if (isCurrentRun) {
        // The list is taken out of the model for the synchronous steps below and handed back at their end;
        // with every other reference let go, the reconcile sets the names in place instead of copying.
        devices = {};
        runDevices = dashboard->deviceList().takeDevicesForRework();
    } else {
        runDevices = std::move(devices);
    }
    CacheReconcilePlan plan =
        reconcileDMSCacheAfterSync(*ctx.store, runItem.id, std::move(runDevices), runServers, now);
    ::updateGlobalDeviceIndex(*ctx.store, runItem, plan.devices, runServers, true, now);
    if (isCurrentRun) {
        dashboard->deviceList().finishRework(std::move(plan.devices), std::move(plan.staleDeviceAPIIDs),
                                             std::move(plan.staleTimes), plan.judgedAt);
        emit sync->listSettled();
        sync->endRun();
    }
    recordRun(ctx, runItem.id, start, true);
    writeEvent(ctx, runItem, "dashboardSyncCompleted", "info", "Dashboard sync completed.");
}
