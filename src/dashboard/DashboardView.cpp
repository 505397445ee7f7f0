#include "dashboard/DashboardView.h"

#include <utility>

#include "api/MSPService.h"
#include "common/Clock.h"
#include "dashboard/DashboardSync.h"
#include "dashboard/DeviceListModel.h"
#include "dashboard/LiveDeviceDetails.h"
#include "dashboard/OperationProgress.h"
#include "store/OrganizationCredentialStore.h"

namespace {
QString missingKeyText(const Item& item) {
    return QStringLiteral("Missing private key for ") + item.name +
           QStringLiteral(". Open organization settings and re-enter credentials.");
}
} // namespace

DashboardView::DashboardView(const AppContext& context, Item item, std::optional<QString> focusSerial,
                             std::optional<QUuid> focusRequestID, std::optional<QUuid> refreshRequestID,
                             QObject* parent)
    : DeviceDashboard(parent), m_context(context), m_item(std::move(item)),
      m_deviceList(new DeviceListModel(context.clock, this)), m_progress(new OperationProgress(this)),
      m_sync(new DashboardSync(*this, this)), m_inspector(new LiveDeviceDetails(*this, this)),
      m_focusSerial(std::move(focusSerial)), m_focusRequestID(focusRequestID), m_refreshRequestID(refreshRequestID) {
    // A new run's own outcome replaces an earlier run's message; the alert itself stays until dismissed.
    connect(m_sync, &DashboardSync::runStarting, this, [this] {
        m_errorMessage.reset();
        emit errorChanged();
    });
    connect(m_sync, &DashboardSync::listSettled, this, &DashboardView::applyFocusRequestIfNeeded);
}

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
    const bool wasLoading = m_sync->isLoading();
    m_sync->forgetRuns();
    m_item = item;
    // A focus request names the organization that was shown when it came; carried over, it would search
    // and select a device of the same serial in the next organization.
    m_focusRequestID.reset();
    m_focusSerial.reset();
    // The servers and stale marks belong to the organization they were loaded for; keeping them would
    // offer another organization's servers in the filters, the server tab and the assign menus.
    m_deviceList->clearStaleMarks();
    emit itemChanged();
    m_deviceList->setDmsList({});
    resetAndSync();
    // After the new run has begun, so nobody reads the previous organization's list as a finished one.
    if (wasLoading)
        m_sync->announceLoading();
}

// ---- user choices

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

void DashboardView::resetFilters() {
    setFilters(DeviceFilters{});
}

void DashboardView::setSelectedDeviceIDs(const QSet<QString>& serials) {
    if (serials == m_selectedDeviceIDs)
        return;
    m_selectedDeviceIDs = serials;
    emit selectionChanged();
    m_inspector->show(selectedDevice());
}

void DashboardView::setSelectedTab(int tab) {
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    emit selectedTabChanged();
}

// ---- the alert

void DashboardView::reportError(const QString& message) {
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
    return ::filteredDevices(m_deviceList->devices(), m_deviceList->dmsList(), m_searchText, m_filters, m_sortOrder);
}

std::optional<MSPDevice> DashboardView::selectedDevice() const {
    return ::selectedDevice(m_deviceList->devices(), m_selectedDeviceIDs);
}

DMSCache DashboardView::loadDMSCache() const {
    return ::loadDMSCache(*m_context.store, m_item.id).value_or(DMSCache());
}

QList<MSPDevice> DashboardView::devicesNeedingLiveDMSLookup(const QList<MSPDevice>& devices) const {
    return ::devicesNeedingLiveDMSLookup(devices, m_deviceList->dmsList(), loadDMSCache(), m_context.clock->now());
}

qsizetype DashboardView::liveLookupCandidateCount() const {
    return devicesNeedingLiveDMSLookup(filteredDevices()).size();
}

// ---- sync

bool DashboardView::isLoading() const {
    return m_sync->isLoading();
}

QCoro::Task<> DashboardView::syncDashboard() {
    return m_sync->run();
}

QCoro::Task<> DashboardView::resetAndSync() {
    setSelectedDeviceIDs({});
    m_deviceList->setDevices({});
    return syncDashboard();
}

void DashboardView::startSync() {
    m_sync->start();
}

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
            view->reportError(lookup.keyringError ? *lookup.keyringError : missingKeyText(view->m_item));
        co_return std::unique_ptr<MSPService>();
    }
    auto service = std::make_unique<MSPService>(*credentials, ctx.endpoints, ctx.sleeper, ctx.clock);
    // Every operation of the dashboard (its sync, the inspector's reads, lookups, refetches, assignments, the
    // export) stops sending once the organization is deleted, whichever window deletes it.
    service->endWithOrganization(*ctx.store);
    if (coordinator)
        service->setCoordinator(coordinator);
    if (transferTimeoutMs > 0)
        service->setTransferTimeout(transferTimeoutMs);
    co_return service;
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
    const QList<MSPDevice>& devices = m_deviceList->devices();
    const bool found =
        std::any_of(devices.cbegin(), devices.cend(), [&](const MSPDevice& d) { return d.serialNumber == serial; });
    if (!found)
        return;
    setSelectedTab(0);
    setSearchText(serial);
    setSelectedDeviceIDs({serial});
    m_lastAppliedFocusRequestID = m_focusRequestID;
    emit focusRequestApplied(serial);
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
