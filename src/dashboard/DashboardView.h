#pragma once

#include "api/MSPDevice.h"
#include "common/AppContext.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceDashboard.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

class DashboardSync;
class LiveDeviceDetails;
class DeviceListModel;
class MSPService;
class OperationProgress;
class SyncCoordinator;

// The device dashboard of one organization as state, without widgets. It ties the parts together: the
// device list (DeviceListModel), the sync (DashboardSync), the inspector's live details (LiveDeviceDetails)
// and the operations' progress (OperationProgress), and keeps what the user chose (search, filters, sort,
// selection, tab), the alert and the main window's requests. Widgets observe the parts through their
// signals and forward intent to them.
//
// The same object serves every organization the window selects. Each selection starts a new generation:
// runs of an earlier generation still finish their store writes for their own organization, but touch
// no view state and raise no alert.
class DashboardView : public DeviceDashboard {
    Q_OBJECT
public:
    DashboardView(const AppContext& context, Item item, std::optional<QString> focusSerial = {},
                  std::optional<QUuid> focusRequestID = {}, std::optional<QUuid> refreshRequestID = {},
                  QObject* parent = nullptr);
    ~DashboardView() override;

    const AppContext& context() const override { return m_context; }
    const Item& item() const override { return m_item; }

    // Shows another organization (new id: new generation, selection and lists cleared, new sync) or the
    // same organization with changed fields (name, type: kept in place, nothing restarts).
    void setOrganization(const Item& item);

    // ---- the parts
    DeviceListModel& deviceList() override { return *m_deviceList; }
    const DeviceListModel& deviceList() const override { return *m_deviceList; }
    DashboardSync& sync() { return *m_sync; }
    const DashboardSync& sync() const { return *m_sync; }
    LiveDeviceDetails& inspector() { return *m_inspector; }
    const LiveDeviceDetails& inspector() const { return *m_inspector; }
    OperationProgress& progress() override { return *m_progress; }
    const OperationProgress& progress() const { return *m_progress; }

    // ---- user choices
    const QList<DeviceSortKey>& sortOrder() const { return m_sortOrder; }
    void setSortOrder(const QList<DeviceSortKey>& order);
    const QString& searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    const DeviceFilters& filters() const { return m_filters; }
    void setFilters(const DeviceFilters& filters);
    void resetFilters();
    const QSet<QString>& selectedDeviceIDs() const override { return m_selectedDeviceIDs; }
    void setSelectedDeviceIDs(const QSet<QString>& serials);
    int selectedTab() const { return m_selectedTab; }
    void setSelectedTab(int tab);

    // ---- derived
    QList<MSPDevice> filteredDevices() const override;
    std::optional<MSPDevice> selectedDevice() const;
    // The organization's cached DMS names; empty when the read failed.
    DMSCache loadDMSCache() const;
    QList<MSPDevice> devicesNeedingLiveDMSLookup(const QList<MSPDevice>& devices) const override;
    // The lookup candidates among the shown devices: the number the "Load DMS Names?" confirmation names.
    qsizetype liveLookupCandidateCount() const;

    // ---- sync
    bool isLoading() const;
    // One complete run for the organization shown when it starts; never throws.
    QCoro::Task<> syncDashboard();
    // Clears the selection and the device list, then syncs (a newly shown organization).
    QCoro::Task<> resetAndSync();
    // Starts a run without waiting for it (the Sync button).
    void startSync();

    // ---- the alert
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    bool showError() const { return m_showError; }
    // The "Sync Error" alert's message.
    QString errorAlertMessage() const { return m_errorMessage.value_or(QStringLiteral("Unknown error.")); }
    void dismissError();
    void reportError(const QString& message) override;

    QCoro::Task<std::unique_ptr<MSPService>> makeService() override;

    // Requests from the main window; each id is carried out once.
    void applyFocusRequest(QUuid requestID, QString serialNumber);
    void applyRefreshRequest(QUuid requestID);
    const std::optional<QUuid>& focusRequestID() const { return m_focusRequestID; }
    const std::optional<QString>& focusSerial() const { return m_focusSerial; }
    const std::optional<QUuid>& lastAppliedFocusRequestID() const { return m_lastAppliedFocusRequestID; }
    const std::optional<QUuid>& lastAppliedRefreshRequestID() const { return m_lastAppliedRefreshRequestID; }

    quint64 generation() const override { return m_generation; }

    // Lookups report to this coordinator instead of the process-wide one (tests).
    void setCoordinator(SyncCoordinator* coordinator) { m_coordinator = coordinator; }
    SyncCoordinator* coordinator() const { return m_coordinator; }
    // Network time-out of the clients this dashboard builds, in ms (tests shorten it; 0 keeps the default).
    void setTransferTimeout(int ms) { m_transferTimeoutMs = ms; }

signals:
    void itemChanged();
    void errorChanged(); // errorMessage, showError
    void searchTextChanged();
    void filtersChanged();
    void sortOrderChanged();
    void selectionChanged();
    void selectedTabChanged();
    // A focus request from the main window has selected its device; the keyboard belongs on it now.
    void focusRequestApplied(const QString& serialNumber);

private:
    void applyFocusRequestIfNeeded();
    void applyRefreshRequestIfNeeded();

    static QCoro::Task<std::unique_ptr<MSPService>> makeServiceFor(QPointer<DashboardView> view, quint64 generation);

    AppContext m_context;
    Item m_item;
    DeviceListModel* m_deviceList;
    OperationProgress* m_progress;
    DashboardSync* m_sync;
    LiveDeviceDetails* m_inspector;
    std::optional<QString> m_focusSerial;
    std::optional<QUuid> m_focusRequestID;
    std::optional<QUuid> m_refreshRequestID;
    QList<DeviceSortKey> m_sortOrder = defaultSortOrder();
    QString m_searchText;
    QSet<QString> m_selectedDeviceIDs;
    DeviceFilters m_filters;
    std::optional<QString> m_errorMessage;
    bool m_showError = false;
    int m_selectedTab = 0;
    std::optional<QUuid> m_lastAppliedFocusRequestID;
    std::optional<QUuid> m_lastAppliedRefreshRequestID;

    quint64 m_generation = 1;
    SyncCoordinator* m_coordinator = nullptr;
    int m_transferTimeoutMs = 0;
};
