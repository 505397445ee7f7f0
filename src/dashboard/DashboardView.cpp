#include "dashboard/DashboardView.h"

#include <utility>

#include "api/MSPService.h"
#include "dashboard/DeviceIndex.h"
#include "operations/DeviceListUpdate.h"
#include "operations/RefetchAfterAssignment.h"
#include "store/AuditTrail.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "store/OrganizationCredentialStore.h"
#include "store/Store.h"
#include "store/SyncMetrics.h"
#include "common/WorkTracker.h"

#include <QMetaObject>

namespace {
const QString kConnectingText = QStringLiteral("Connecting to Apple...");

void writeEvent(const AppContext& ctx, const Item& item, const char* kind, const char* severity, const char* message) {
    writeAuditEvent(*ctx.store, *ctx.settings, *ctx.clock,
                    makeAuditEvent(item.id, item.name, QLatin1String(kind), QLatin1String(severity),
                                   QLatin1String(message)));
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

QString missingKeyText(const Item& item) {
    return QStringLiteral("Missing private key for ") + item.name +
           QStringLiteral(". Open organization settings and re-enter credentials.");
}
} // namespace

DashboardView::DashboardView(const AppContext& context, Item item, std::optional<QString> focusSerial,
                             std::optional<QUuid> focusRequestID, std::optional<QUuid> refreshRequestID,
                             QObject* parent)
    : QObject(parent), m_context(context), m_item(std::move(item)), m_focusSerial(std::move(focusSerial)),
      m_focusRequestID(focusRequestID), m_refreshRequestID(refreshRequestID) {}

DashboardView::~DashboardView() = default;

void DashboardView::setOrganization(const Item& item) {
    if (item.id == m_item.id) {
        if (!(item == m_item)) {
            m_item = item;
            emit itemChanged();
        }
        return;
    }
    ++m_generation;
    const bool wasLoading = isLoading();
    m_activeRuns = 0;
    m_item = item;
    // A focus request names the organization that was shown when it came; carried over, it would search
    // and select a device of the same serial in the next organization.
    m_focusRequestID.reset();
    m_focusSerial.reset();
    // The servers and stale marks belong to the organization they were loaded for; keeping them would
    // offer another organization's servers in the filters, the server tab and the assign menus.
    m_staleDMSDeviceAPIIDs.clear();
    emit itemChanged();
    setDmsListInternal({});
    resetAndSync();
    // After the new run has begun, so nobody reads the previous organization's list as a finished one.
    if (wasLoading)
        emit loadingChanged();
}

// ---- state setters

void DashboardView::setDevicesInternal(QList<MSPDevice> devices, std::optional<QSet<QString>> stale) {
    // Views that read the list in place let go of its rows before they change under them.
    emit devicesAboutToBeReworked();
    m_devices = std::move(devices);
    if (stale)
        m_staleDMSDeviceAPIIDs = std::move(*stale);
    invalidateStaleSlots();
    m_talliesCounted = false;
    emit deviceListReplaced();
    emit devicesChanged();
    emit filterOptionsChanged();
    emit serverCountsChanged();
}

void DashboardView::setStaleSet(QSet<QString> stale) {
    if (stale == m_staleDMSDeviceAPIIDs)
        return;
    // Only the devices whose mark flips are announced, so the table repaints rows instead of re-reading
    // the whole list.
    QSet<QString> flipped;
    for (const QString& id : std::as_const(m_staleDMSDeviceAPIIDs))
        if (!stale.contains(id))
            flipped.insert(id);
    for (const QString& id : std::as_const(stale))
        if (!m_staleDMSDeviceAPIIDs.contains(id))
            flipped.insert(id);
    m_staleDMSDeviceAPIIDs = std::move(stale);
    QList<qsizetype> positions;
    for (qsizetype i = 0; i < m_devices.size() && positions.size() < flipped.size(); ++i)
        if (flipped.contains(m_devices.at(i).apiID))
            positions.append(i);
    emit staleMarksChanged(positions);
    emit devicesChanged();
}

void DashboardView::setDmsListInternal(QList<MDMServer> servers) {
    m_dmsList = std::move(servers);
    if (m_talliesCounted)
        m_tallies.setServers(m_dmsList, m_devices);
    emit dmsListChanged();
    emit filterOptionsChanged();
    emit serverCountsChanged();
}

void DashboardView::applyReplacements(const QList<std::pair<qsizetype, MSPDevice>>& replacements) {
    if (replacements.isEmpty())
        return;
    bool options = false;
    bool servers = false;
    QList<qsizetype> positions;
    positions.reserve(replacements.size());
    for (const auto& [position, device] : replacements) {
        if (m_talliesCounted) {
            const DeviceTallies::Change change = m_tallies.replace(m_devices.at(position), device);
            options = options || change.options;
            servers = servers || change.servers;
        }
        m_devices[position] = device;
        positions.append(position);
    }
    std::sort(positions.begin(), positions.end());
    emit devicesUpdated(positions);
    emit devicesChanged();
    if (options)
        emit filterOptionsChanged();
    if (servers)
        emit serverCountsChanged();
}

const DeviceTallies& DashboardView::tallies() const {
    if (!m_talliesCounted) {
        m_tallies.rebuild(m_devices, m_dmsList);
        m_talliesCounted = true;
    }
    return m_tallies;
}

void DashboardView::replaceDevice(const MSPDevice& device) {
    const QList<MSPDevice>& listed = m_devices;
    for (qsizetype i = 0; i < listed.size(); ++i) {
        if (listed.at(i).serialNumber == device.serialNumber) {
            if (!(listed.at(i) == device))
                applyReplacements({{i, device}});
            return;
        }
    }
}

void DashboardView::replaceDevices(const QList<MSPDevice>& changed) {
    if (changed.isEmpty())
        return;
    if (changed.size() == 1) {
        replaceDevice(changed.first());
        return;
    }
    // Serial -> index into `changed`; a serial listed twice takes its later entry. Each serial replaces the
    // first device that carries it, as replaceDevice does.
    QHash<QString, qsizetype> wanted;
    wanted.reserve(changed.size());
    for (qsizetype i = 0; i < changed.size(); ++i)
        wanted.insert(changed[i].serialNumber, i);
    QList<std::pair<qsizetype, MSPDevice>> replacements;
    const QList<MSPDevice>& listed = m_devices;
    for (qsizetype i = 0; i < listed.size() && !wanted.isEmpty(); ++i) {
        const auto it = wanted.constFind(listed.at(i).serialNumber);
        if (it == wanted.cend())
            continue;
        const MSPDevice& device = changed.at(*it);
        wanted.erase(it);
        if (!(listed.at(i) == device))
            replacements.append({i, device});
    }
    applyReplacements(replacements);
}

void DashboardView::setSortOrder(const QList<DeviceSortKey>& order) {
    if (order == m_sortOrder)
        return;
    m_sortOrder = order;
    emit sortOrderChanged();
}

void DashboardView::setSearchText(const QString& text) {
    if (text == m_searchText)
        return;
    m_searchText = text;
    emit searchTextChanged();
}

void DashboardView::setFilters(const DeviceFilters& filters) {
    if (filters == m_filters)
        return;
    m_filters = filters;
    emit filtersChanged();
}

void DashboardView::resetFilters() { setFilters(DeviceFilters{}); }

void DashboardView::setSelectedDeviceIDs(const QSet<QString>& serials) {
    if (serials == m_selectedDeviceIDs)
        return;
    m_selectedDeviceIDs = serials;
    emit selectionChanged();
    handleSelectionChange();
}

void DashboardView::setSelectedTab(int tab) {
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    emit selectedTabChanged();
}

void DashboardView::setSyncStatusText(const QString& text) {
    m_syncStatusText = text;
    emit syncStatusTextChanged(text);
    emit loadingChanged();
}

void DashboardView::raiseError(const QString& message) {
    m_errorMessage = message;
    m_showError = true;
    emit errorChanged();
}

void DashboardView::dismissError() {
    if (!m_showError)
        return;
    m_showError = false;
    emit errorChanged();
}

// ---- derived

QList<MSPDevice> DashboardView::filteredDevices() const {
    return ::filteredDevices(m_devices, m_dmsList, m_searchText, m_filters, m_sortOrder);
}

std::optional<MSPDevice> DashboardView::selectedDevice() const {
    return ::selectedDevice(m_devices, m_selectedDeviceIDs);
}

DMSCache DashboardView::loadDMSCache() const { return ::loadDMSCache(*m_context.store, m_item.id).value_or(DMSCache()); }

void DashboardView::refreshStaleDMSDeviceIDs(std::optional<DMSCache> cache) {
    const DMSCache c = cache ? std::move(*cache) : loadDMSCache();
    m_staleTimes.assign(size_t(m_devices.size()), kNeverStale);
    m_markedAt.assign(size_t(m_devices.size()), 0);
    for (qsizetype i = 0; i < m_devices.size(); ++i) {
        const MSPDevice& d = m_devices.at(i);
        const auto it = c.constFind(d.apiID);
        m_staleTimes[size_t(i)] = staleAfterMs(d, it != c.constEnd() ? &*it : nullptr);
        m_markedAt[size_t(i)] = m_staleDMSDeviceAPIIDs.contains(d.apiID);
    }
    m_staleSlotsValid = true;
    judgeAllStaleMarks();
}

void DashboardView::refreshStaleDMSDeviceIDs(const QList<MSPDevice>& changed,
                                             const std::function<const DeviceDMSCacheEntry*(const QString&)>& rowOf) {
    if (!m_staleSlotsValid) {
        // The list is between a sync's fetch and its rework, which judges every mark when it ends.
        setStaleSet(restaleChangedDevices(m_staleDMSDeviceAPIIDs, changed, rowOf, m_context.clock->now()));
        return;
    }
    // The changed devices' times, found as applyChangedDevices finds them: mostly in list order, so one
    // comparison per device, the rest through their ids.
    const QList<MSPDevice>& listed = m_devices;
    const auto take = [&](qsizetype i) {
        const MSPDevice& d = listed.at(i);
        m_staleTimes[size_t(i)] = staleAfterMs(d, rowOf(d.apiID));
    };
    qsizetype next = 0;
    QSet<QString> seen;
    for (qsizetype i = 0; i < listed.size() && next < changed.size(); ++i) {
        if (listed.at(i).apiID == changed.at(next).apiID) {
            seen.insert(changed.at(next).apiID);
            take(i);
            ++next;
        }
    }
    if (next < changed.size()) {
        QSet<QString> rest;
        for (qsizetype k = next; k < changed.size(); ++k)
            if (!seen.contains(changed.at(k).apiID))
                rest.insert(changed.at(k).apiID);
        for (qsizetype i = 0; i < listed.size() && !rest.isEmpty(); ++i)
            if (rest.contains(listed.at(i).apiID))
                take(i);
    }
    // Every mark, not only the changed devices': other entries may have passed their age limit meanwhile.
    judgeAllStaleMarks();
}

void DashboardView::judgeAllStaleMarks() {
    const qint64 now = m_context.clock->now().toMSecsSinceEpoch();
    QList<qsizetype> flipped;
    const size_t n = std::min(m_staleTimes.size(), m_markedAt.size());
    for (size_t i = 0; i < n; ++i) {
        const char stale = now > m_staleTimes[i];
        if (stale != m_markedAt[i]) {
            m_markedAt[i] = stale;
            flipped.append(qsizetype(i));
        }
    }
    if (flipped.isEmpty())
        return;
    for (const qsizetype at : std::as_const(flipped)) {
        const QString& id = m_devices.at(at).apiID;
        if (m_markedAt[size_t(at)])
            m_staleDMSDeviceAPIIDs.insert(id);
        else
            m_staleDMSDeviceAPIIDs.remove(id);
    }
    emit staleMarksChanged(flipped);
    emit devicesChanged();
}

QList<MSPDevice> DashboardView::devicesNeedingLiveDMSLookup(const QList<MSPDevice>& devices) const {
    return ::devicesNeedingLiveDMSLookup(devices, m_dmsList, loadDMSCache(), m_context.clock->now());
}

bool DashboardView::updateGlobalDeviceIndex(const QList<MSPDevice>& devices, bool pruneMissing) {
    return ::updateGlobalDeviceIndex(*m_context.store, m_item, devices, m_dmsList, pruneMissing,
                                     m_context.clock->now());
}

QString DashboardView::inspectorDMSText(const MSPDevice& device) const {
    if (m_realAssignedDMS == kInspectorLoading || m_realAssignedDMS == kInspectorChecking)
        return knownDMSText(device, m_dmsList);
    return m_realAssignedDMS;
}

void DashboardView::confirmLiveDMSFetch() {
    const qsizetype n = devicesNeedingLiveDMSLookup(filteredDevices()).size();
    if (n == 0)
        return;
    m_fetchTimeEstimate = liveLookupTimeEstimate(n);
    m_fetchCandidateCount = n;
    m_showFetchConfirmation = true;
    emit presentationChanged();
}

void DashboardView::dismissFetchConfirmation() {
    if (!m_showFetchConfirmation)
        return;
    m_showFetchConfirmation = false;
    emit presentationChanged();
}

void DashboardView::setExportConfigPresented(bool presented) {
    if (presented == m_isExportConfigPresented)
        return;
    m_isExportConfigPresented = presented;
    emit presentationChanged();
}

void DashboardView::setBulkSheetPresented(bool presented) {
    if (presented == m_isBulkSheetPresented)
        return;
    m_isBulkSheetPresented = presented;
    emit presentationChanged();
}

void DashboardView::setExporting(bool exporting) {
    if (exporting == m_isExporting)
        return;
    m_isExporting = exporting;
    emit presentationChanged();
}

void DashboardView::setExportGenerating(bool generating) {
    if (generating)
        m_isExportCancelled = false;
    if (generating == m_isExportGenerating)
        return;
    m_isExportGenerating = generating;
    emit presentationChanged();
}

void DashboardView::setExportProgress(double progress) {
    progress = qBound(0.0, progress, 1.0);
    if (progress == m_exportProgress)
        return;
    m_exportProgress = progress;
    emit presentationChanged();
}

void DashboardView::setExportStatusText(const QString& text) {
    if (text == m_exportStatusText)
        return;
    m_exportStatusText = text;
    emit presentationChanged();
}

void DashboardView::requestExportCancel() {
    // The flag stays set until the next run opens the sheet, so the run being cancelled still sees it.
    m_isExportCancelled = true;
    m_isExportGenerating = false;
    emit presentationChanged();
}

void DashboardView::setLiveLookupNotice(const QString& text) {
    if (text == m_liveLookupNotice)
        return;
    m_liveLookupNotice = text;
    emit presentationChanged();
}

// ---- inventory export

void DashboardView::setExportConfig(const ExportConfig& config) {
    if (config == m_exportConfig)
        return;
    m_exportConfig = config;
    emit presentationChanged();
}

void DashboardView::setDocument(std::optional<CSVFile> document) { m_document = std::move(document); }

QCoro::Task<> DashboardView::generateSmartCSV() { return runSmartCSVExport(QPointer<DashboardView>(this)); }

void DashboardView::startSmartCSVExport() { WorkTracker::viewBound().carry(generateSmartCSV()); }

// ---- device operations

void DashboardView::bulkAssignmentCompleted(const QStringList& deviceIDs) {
    // Not kept: the refetch runs to its end even when the dashboard goes away meanwhile.
    refreshDevicesAfterAssignment(QPointer<DashboardView>(this), deviceIDs, 4);
}

// ---- sync

void DashboardView::beginRun() {
    ++m_activeRuns;
    m_errorMessage.reset();
    emit errorChanged();
    setSyncStatusText(kConnectingText);
}

void DashboardView::endRun() {
    if (m_activeRuns > 0)
        --m_activeRuns;
    emit loadingChanged();
}

QCoro::Task<> DashboardView::syncDashboard() { return runSync(QPointer<DashboardView>(this), m_generation); }

QCoro::Task<> DashboardView::resetAndSync() {
    setSelectedDeviceIDs({});
    setDevicesInternal({});
    return syncDashboard();
}

void DashboardView::startSync() { syncDashboard(); }

QCoro::Task<std::unique_ptr<MSPService>> DashboardView::makeService() {
    return makeServiceFor(QPointer<DashboardView>(this), m_generation);
}

QCoro::Task<std::unique_ptr<MSPService>> DashboardView::makeServiceFor(QPointer<DashboardView> view,
                                                                        quint64 generation) {
    const AppContext ctx = view->m_context;
    const Item item = view->m_item;
    SyncCoordinator* coordinator = view->m_coordinator;
    const int transferTimeoutMs = view->m_transferTimeoutMs;
    OrganizationCredentialStore credentialStore(*ctx.secrets, *ctx.store);
    const CredentialsLookup lookup = co_await credentialStore.credentialsWithError(item);
    const std::optional<OrganizationCredentials>& credentials = lookup.credentials;
    if (!credentials) {
        // A keyring that could not be read (locked above all) is not a missing key: say what it is.
        if (view && view->isCurrent(generation))
            view->raiseError(lookup.keyringError ? *lookup.keyringError : missingKeyText(view->m_item));
        co_return std::unique_ptr<MSPService>();
    }
    auto service = std::make_unique<MSPService>(*credentials, ctx.endpoints, ctx.sleeper, ctx.clock);
    if (coordinator)
        service->setCoordinator(coordinator);
    if (transferTimeoutMs > 0)
        service->setTransferTimeout(transferTimeoutMs);
    co_return service;
}

QCoro::Task<> DashboardView::runSync(QPointer<DashboardView> view, quint64 generation) {
    const WorkTracker::Token work = WorkTracker::viewBound().begin();
    const AppContext ctx = view->m_context;
    Item item = view->m_item;
    const auto current = [&] { return view && view->isCurrent(generation); };
    // The organization's name as it stands now, for events written later in the run.
    const auto currentItem = [&] {
        if (current())
            item = view->m_item;
        return item;
    };
    // Servers known for this organization when the run started: the fallback of a superseded run whose
    // own server fetch fails.
    const QList<MDMServer> serversAtStart = view->m_dmsList;

    view->beginRun();
    const QDateTime start = ctx.clock->now();
    writeEvent(ctx, item, "dashboardSyncStarted", "info", "Dashboard sync started.");

    std::unique_ptr<MSPService> service = co_await makeServiceFor(view, generation);
    if (!service) {
        if (current())
            view->endRun();
        recordRun(ctx, item.id, start, false);
        writeEvent(ctx, currentItem(), "dashboardSyncFailed", "error", "Dashboard sync failed: missing credentials.");
        co_return;
    }

    const auto progress = [view, generation](QString text) {
        if (!view)
            return;
        QMetaObject::invokeMethod(
            view.data(),
            [view, generation, text] {
                if (view && view->isCurrent(generation))
                    view->setSyncStatusText(text);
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
    if (deviceError) {
        qCWarning(lcSync, "Device sync failed: %s", qUtf8Printable(*deviceError));
        if (current()) {
            view->raiseError(QStringLiteral("Failed to load devices: ") + *deviceError);
            view->endRun();
        }
        recordRun(ctx, item.id, start, false);
        writeEvent(ctx, currentItem(), "dashboardSyncFailed", "error", "Dashboard sync failed while loading devices.");
        co_return;
    }
    if (current())
        view->setDevicesInternal(devices);

    std::optional<QList<MDMServer>> servers;
    std::optional<QString> serverError;
    try {
        servers = co_await service->fetchMDMServers();
    } catch (...) {
        serverError = apiErrorText(std::current_exception());
    }
    service.reset();

    const bool isCurrentRun = current();
    QList<MDMServer> runServers;
    if (servers) {
        runServers = *servers;
        if (isCurrentRun)
            view->setDmsListInternal(*servers);
    } else {
        qCWarning(lcSync, "DMS fetch failed during sync: %s", qUtf8Printable(serverError.value_or(QString())));
        runServers = isCurrentRun ? view->m_dmsList : serversAtStart;
        if (isCurrentRun && view->m_dmsList.isEmpty())
            view->raiseError(QStringLiteral("Devices loaded, but server list failed: ") + serverError.value_or(QString()));
    }

    // Store upkeep always uses this run's own organization. A current run works on the list as it stands
    // now, so a device that the inspector refreshed while the servers were loading keeps that change; a
    // superseded run only has its own fetched list.
    const Item runItem = currentItem();
    const QDateTime now = ctx.clock->now();
    QList<MSPDevice> runDevices;
    if (isCurrentRun) {
        // The list is taken out of the view for the synchronous steps below and handed back at their end;
        // with every other reference let go, the reconcile sets the names in place instead of copying.
        devices = {};
        runDevices = view->takeDevicesForRework();
    } else {
        runDevices = std::move(devices);
    }
    CacheReconcilePlan plan =
        reconcileDMSCacheAfterSync(*ctx.store, runItem.id, std::move(runDevices), runServers, now);
    ::updateGlobalDeviceIndex(*ctx.store, runItem, plan.devices, runServers, true, now);
    if (isCurrentRun) {
        view->finishRework(std::move(plan.devices), std::move(plan.staleDeviceAPIIDs), std::move(plan.staleTimes),
                           plan.judgedAt);
        view->applyFocusRequestIfNeeded();
        view->endRun();
    }
    recordRun(ctx, runItem.id, start, true);
    writeEvent(ctx, runItem, "dashboardSyncCompleted", "info", "Dashboard sync completed.");
}

void DashboardView::applyWriteBack(qsizetype position, const MSPDevice& device, bool freshCacheEntry) {
    applyReplacements({{position, device}});
    if (freshCacheEntry && m_staleSlotsValid && size_t(position) < m_staleTimes.size()) {
        m_staleTimes[size_t(position)] =
            isAssigned(device) ? m_context.clock->now().toMSecsSinceEpoch() + kDMSCacheTTLSeconds * 1000 : kNeverStale;
        m_markedAt[size_t(position)] = 0;
    }
    // A fresh entry ends this device's stale mark; the other devices' entries did not change, and the next
    // operation or sync judges every mark again.
    if (freshCacheEntry && m_staleDMSDeviceAPIIDs.contains(device.apiID)) {
        m_staleDMSDeviceAPIIDs.remove(device.apiID);
        emit staleMarksChanged({position});
        emit devicesChanged();
    }
}

QList<MSPDevice> DashboardView::takeDevicesForRework() {
    emit devicesAboutToBeReworked();
    invalidateStaleSlots();
    return std::exchange(m_devices, {});
}

void DashboardView::invalidateStaleSlots() {
    m_staleSlotsValid = false;
    m_staleTimes = {};
    m_markedAt = {};
}

void DashboardView::finishRework(QList<MSPDevice> devices, QSet<QString> stale, DMSStaleTimes staleTimes,
                                 QDateTime judgedAt) {
    setDevicesInternal(std::move(devices), std::move(stale));
    if (staleTimes.size() != size_t(m_devices.size()))
        return;
    // The marks the plan judged, read off its times at the instant it judged them.
    const qint64 at = judgedAt.toMSecsSinceEpoch();
    m_markedAt.resize(staleTimes.size());
    for (size_t i = 0; i < staleTimes.size(); ++i)
        m_markedAt[i] = at > staleTimes[i];
    m_staleTimes = std::move(staleTimes);
    m_staleSlotsValid = true;
}

// ---- requests

void DashboardView::applyFocusRequest(QUuid requestID, QString serialNumber) {
    m_focusRequestID = requestID;
    m_focusSerial = serialNumber;
    applyFocusRequestIfNeeded();
}

void DashboardView::applyFocusRequestIfNeeded() {
    if (!m_focusRequestID || !m_focusSerial)
        return;
    if (m_lastAppliedFocusRequestID == m_focusRequestID)
        return;
    const QString serial = *m_focusSerial;
    const bool found = std::any_of(m_devices.cbegin(), m_devices.cend(),
                                   [&](const MSPDevice& d) { return d.serialNumber == serial; });
    if (!found)
        return;
    setSelectedTab(0);
    setSearchText(serial);
    setSelectedDeviceIDs({serial});
    m_lastAppliedFocusRequestID = m_focusRequestID;
}

void DashboardView::applyRefreshRequest(QUuid requestID) {
    m_refreshRequestID = requestID;
    applyRefreshRequestIfNeeded();
}

void DashboardView::applyRefreshRequestIfNeeded() {
    if (!m_refreshRequestID)
        return;
    if (m_lastAppliedRefreshRequestID == m_refreshRequestID)
        return;
    m_lastAppliedRefreshRequestID = m_refreshRequestID;
    startSync();
}

// ---- inspector

void DashboardView::setInspectorTexts(const QString& text) {
    m_realAppleCare = text;
    m_realActivationLock = text;
    m_realAssignmentDate = text;
    m_realAssignedDMS = text;
    emit inspectorChanged();
}

void DashboardView::handleSelectionChange() {
    const std::optional<MSPDevice> device = selectedDevice();
    // A new token ends every earlier load at its next check.
    m_inspectorRequestToken = QUuid::createUuid();
    if (device) {
        m_realAssignedDMS = knownDMSText(*device, m_dmsList);
        emit inspectorChanged();
        loadInspectorDetails(QPointer<DashboardView>(this), *device, m_inspectorRequestToken);
    } else {
        setInspectorTexts(kInspectorLoading);
    }
}

QCoro::Task<> DashboardView::loadInspectorDetails(QPointer<DashboardView> view, MSPDevice device, QUuid token) {
    const WorkTracker::Token work = WorkTracker::viewBound().begin();
    const auto valid = [&] { return view && view->m_inspectorRequestToken == token; };
    const AppContext ctx = view->m_context;
    const QUuid organizationID = view->m_item.id;

    view->m_realAppleCare = kInspectorChecking;
    view->m_realActivationLock = kInspectorChecking;
    view->m_realAssignmentDate = kInspectorChecking;
    if (view->m_realAssignedDMS == kInspectorLoading)
        view->m_realAssignedDMS = kInspectorChecking;
    emit view->inspectorChanged();

    std::unique_ptr<MSPService> service = co_await makeServiceFor(view, view->m_generation);
    if (!service || !valid())
        co_return;
    // Lets a coordinator wait end as soon as this load is replaced.
    service->setCancellationCheck([view, token] { return !view || view->m_inspectorRequestToken != token; });

    const std::optional<MSPDeviceAttributes> attributes = co_await service->fetchDeviceAttributes(device.apiID);
    if (!valid())
        co_return;
    const QString lock = attributes && attributes->activationLockStatus
                             ? attributes->activationLockStatus->trimmed()
                             : QString();
    view->m_realActivationLock = lock.isEmpty() ? QStringLiteral("N/A") : lock;
    emit view->inspectorChanged();

    const AssignedServerLookupResult lookup = co_await service->lookupAssignedServer(device.apiID, false);
    if (!valid())
        co_return;
    using Kind = AssignedServerLookupResult::Kind;
    updateMetrics(*ctx.store, *ctx.clock, organizationID, kRecordLookupBatch, [&](OrganizationSyncMetrics& m) {
        m.lookupCount += 1;
        switch (lookup.kind) {
        case Kind::Success:
            m.lookupSuccessCount += 1;
            break;
        case Kind::RateLimited:
            m.rateLimit429Count += 1;
            m.lookupFailedCount += 1;
            break;
        case Kind::Unavailable:
            m.lookupUnavailableCount += 1;
            break;
        case Kind::Failed:
            m.lookupFailedCount += 1;
            break;
        }
    });
    const QString dmsText = lookup.kind == Kind::Success ? lookup.serverName : QLatin1String(kNoDMSName);
    view->m_realAssignedDMS = dmsText;
    emit view->inspectorChanged();

    const QString coverage = co_await service->fetchAppleCareCoverage(device.apiID, device.serialNumber);
    if (!valid())
        co_return;
    view->m_realAppleCare = coverage;
    emit view->inspectorChanged();

    const QString assignedDate = co_await service->fetchAssignmentDate(device.apiID, device.serialNumber);
    if (!valid())
        co_return;
    view->m_realAssignmentDate = assignedDate;
    emit view->inspectorChanged();
    service.reset();

    // Write-back onto the list's present copy of the device.
    qsizetype position = -1;
    const QList<MSPDevice>& listed = view->m_devices;
    for (qsizetype i = 0; i < listed.size(); ++i) {
        if (listed.at(i).serialNumber == device.serialNumber) {
            position = i;
            break;
        }
    }
    if (position < 0)
        co_return;
    MSPDevice current = listed.at(position);
    bool storageChanged = false;
    if (attributes && attributes->deviceCapacity) {
        const QString capacity = attributes->deviceCapacity->trimmed();
        if (!capacity.isEmpty() && capacity != current.storage) {
            current.storage = capacity;
            storageChanged = true;
        }
    }
    const QDateTime now = ctx.clock->now();
    const Item item = view->m_item;
    if (dmsText != QLatin1String(kNoDMSName)) {
        current.assignedServerId = lookup.serverID;
        current.liveDMS = dmsText;
        // Every field of the device's entry is written (the upsert keys it by organization and device), so
        // the organization's other entries are not read; reading all of them cost more than a frame.
        const bool storable = isStorableDMSName(dmsText);
        const bool written = ctx.store->transact(QStringLiteral("inspectorWriteBack"), [&] {
            if (storable) {
                DeviceDMSCacheEntry entry;
                entry.organizationID = organizationID;
                entry.deviceAPIID = current.apiID;
                entry.serialNumber = current.serialNumber;
                entry.assignedServerID = lookup.serverID;
                entry.assignedServerName = dmsText;
                entry.resolutionSource = QLatin1String(kResolutionLiveLookup);
                entry.needsRefresh = false;
                entry.resolvedAt = now;
                if (!ctx.store->upsertDmsCacheEntry(entry))
                    return false;
            }
            return ::updateGlobalDeviceIndex(*ctx.store, item, {current}, view->m_dmsList, false, now);
        });
        view->applyWriteBack(position, current, written && storable);
    } else if (storageChanged) {
        view->applyReplacements({{position, current}});
        ::updateGlobalDeviceIndex(*ctx.store, item, {current}, view->m_dmsList, false, now);
    }
}
