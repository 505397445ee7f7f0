#pragma once

#include "api/MSPDevice.h"
#include "common/AppContext.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceTallies.h"
#include "operations/InventoryExport.h"
#include "common/TextDocument.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class MSPService;
class SyncCoordinator;

// Placeholders of the inspector's live rows (single ellipsis character).
inline const QString kInspectorLoading = QStringLiteral("Loading\u2026");
inline const QString kInspectorChecking = QStringLiteral("Checking\u2026");

// The device dashboard of one organization as state, without widgets: what was loaded, what the user
// chose (search, filters, sort, selection, tab), the sync, the inspector's live details, and the store
// upkeep that follows a sync. Widgets observe it through the signals and forward intent to it.
//
// The same object serves every organization the window selects. Each selection starts a new generation:
// runs of an earlier generation still finish their store writes for their own organization, but touch
// no view state and raise no alert.
class DashboardView : public QObject {
    Q_OBJECT
public:
    DashboardView(const AppContext& context, Item item, std::optional<QString> focusSerial = {},
                  std::optional<QUuid> focusRequestID = {}, std::optional<QUuid> refreshRequestID = {},
                  QObject* parent = nullptr);
    ~DashboardView() override;

    const AppContext& context() const { return m_context; }
    const Item& item() const { return m_item; }

    // Shows another organization (new id: new generation, selection and lists cleared, new sync) or the
    // same organization with changed fields (name, type: kept in place, nothing restarts).
    void setOrganization(const Item& item);

    // ---- loaded data
    const QList<MSPDevice>& devices() const { return m_devices; }
    const QList<MDMServer>& dmsList() const { return m_dmsList; }
    const QSet<QString>& staleDMSDeviceAPIIDs() const { return m_staleDMSDeviceAPIIDs; }
    qint64 dmsCacheTTL() const { return kDMSCacheTTLSeconds; }
    // Replaces one device in place (matched by serial number); used by the device operations.
    void replaceDevice(const MSPDevice& device);
    // Replaces every listed device in place, matched by serial number in one pass over the list; devices
    // that are not in the list are skipped, never added. Observers hear devicesUpdated with the positions.
    void replaceDevices(const QList<MSPDevice>& changed);

    // ---- user choices
    const QList<DeviceSortKey>& sortOrder() const { return m_sortOrder; }
    void setSortOrder(const QList<DeviceSortKey>& order);
    const QString& searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    const DeviceFilters& filters() const { return m_filters; }
    void setFilters(const DeviceFilters& filters);
    void resetFilters();
    const QSet<QString>& selectedDeviceIDs() const { return m_selectedDeviceIDs; }
    void setSelectedDeviceIDs(const QSet<QString>& serials);
    int selectedTab() const { return m_selectedTab; }
    void setSelectedTab(int tab);

    // ---- derived
    QList<MSPDevice> filteredDevices() const;
    // Kept in step with the list (see DeviceTallies); equal to ::filterOptions over devices and dmsList.
    const FilterOptions& filterOptions() const { return tallies().options(); }
    // The device count of each DMS Servers row, in dmsList order (serverDeviceCount of each server).
    const QList<qsizetype>& serverDeviceCounts() const { return tallies().serverCounts(); }
    std::optional<MSPDevice> selectedDevice() const;
    // The organization's cached DMS names; empty when the read failed.
    DMSCache loadDMSCache() const;
    // Judges every device's stale mark again from `cache` (none: loaded from the store).
    void refreshStaleDMSDeviceIDs(std::optional<DMSCache> cache = std::nullopt);
    // Takes the rows of `changed` (as they now stand; `rowOf` answers null for none) and judges every
    // device's stale mark again, the others from the entries' times the dashboard keeps: for operations on
    // a few devices of a large organization, which read only those rows.
    void refreshStaleDMSDeviceIDs(const QList<MSPDevice>& changed,
                                  const std::function<const DeviceDMSCacheEntry*(const QString&)>& rowOf);
    QList<MSPDevice> devicesNeedingLiveDMSLookup(const QList<MSPDevice>& devices) const;
    QString dmsDisplayName(const MSPDevice& device) const { return ::dmsDisplayName(device, m_dmsList); }
    bool updateGlobalDeviceIndex(const QList<MSPDevice>& devices, bool pruneMissing);

    // ---- sync
    bool isLoading() const { return m_activeRuns > 0; }
    const QString& syncStatusText() const { return m_syncStatusText; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    bool showError() const { return m_showError; }
    // The "Sync Error" alert's message.
    QString errorAlertMessage() const { return m_errorMessage.value_or(QStringLiteral("Unknown error.")); }
    void dismissError();

    // One complete run for the organization shown when it starts; never throws.
    QCoro::Task<> syncDashboard();
    // Clears the selection and the device list, then syncs (a newly shown organization).
    QCoro::Task<> resetAndSync();
    // Starts a run without waiting for it (the Sync button).
    void startSync();
    // A REST client for the organization, or none after raising the missing-key alert.
    QCoro::Task<std::unique_ptr<MSPService>> makeService();

    // Requests from the main window; each id is carried out once.
    void applyFocusRequest(QUuid requestID, QString serialNumber);
    void applyRefreshRequest(QUuid requestID);
    const std::optional<QUuid>& focusRequestID() const { return m_focusRequestID; }
    const std::optional<QString>& focusSerial() const { return m_focusSerial; }
    const std::optional<QUuid>& lastAppliedFocusRequestID() const { return m_lastAppliedFocusRequestID; }
    const std::optional<QUuid>& lastAppliedRefreshRequestID() const { return m_lastAppliedRefreshRequestID; }

    // ---- inspector
    QUuid inspectorRequestToken() const { return m_inspectorRequestToken; }
    const QString& realActivationLock() const { return m_realActivationLock; }
    const QString& realAppleCare() const { return m_realAppleCare; }
    const QString& realAssignmentDate() const { return m_realAssignmentDate; }
    const QString& realAssignedDMS() const { return m_realAssignedDMS; }
    // The DMS row: the live answer, or the device's known DMS text while a placeholder stands.
    QString inspectorDMSText(const MSPDevice& device) const;

    // ---- presentations hosted for the device operations
    bool showFetchConfirmation() const { return m_showFetchConfirmation; }
    const QString& fetchTimeEstimate() const { return m_fetchTimeEstimate; }
    // Counts the lookup candidates of the visible list; none: nothing at all happens.
    void confirmLiveDMSFetch();
    void dismissFetchConfirmation();
    bool isBulkSheetPresented() const { return m_isBulkSheetPresented; }
    bool isExportConfigPresented() const { return m_isExportConfigPresented; }
    bool isExporting() const { return m_isExporting; }
    bool isExportGenerating() const { return m_isExportGenerating; }
    double exportProgress() const { return m_exportProgress; }
    const QString& exportStatusText() const { return m_exportStatusText; }
    void setExportConfigPresented(bool presented);
    void setBulkSheetPresented(bool presented);
    void setExporting(bool exporting);
    // The progress sheet's fields. Opening the sheet clears an earlier cancel request.
    void setExportGenerating(bool generating);
    void setExportProgress(double progress);
    void setExportStatusText(const QString& text);
    // The sheet's "Cancel": closes the sheet; a run that reads the flag stops before its next step.
    bool isExportCancelled() const { return m_isExportCancelled; }
    void requestExportCancel();
    // Lookup candidates counted by the last confirmLiveDMSFetch (the number the confirmation names).
    qsizetype fetchCandidateCount() const { return m_fetchCandidateCount; }
    // A closing text of the last live lookup that stays readable after the sheet has closed; empty when none.
    const QString& liveLookupNotice() const { return m_liveLookupNotice; }
    void setLiveLookupNotice(const QString& text);

    // ---- inventory export
    const ExportConfig& exportConfig() const { return m_exportConfig; }
    void setExportConfig(const ExportConfig& config);
    // The finished file the save dialog stores; kept until the next export replaces it.
    const std::optional<CSVFile>& document() const { return m_document; }
    void setDocument(std::optional<CSVFile> document);
    // The save dialog's suggested name: the organization's name followed by "_Inventory.csv".
    QString exportFileName() const { return defaultExportFileName(m_item.name); }
    QCoro::Task<> generateSmartCSV();
    // "Export Smart CSV": starts the export and returns at once; it runs to its end.
    void startSmartCSVExport();

    // ---- device operations
    // The bulk sheet's completion: reads the given devices again 4 s later in a task of its own.
    void bulkAssignmentCompleted(const QStringList& deviceIDs);
    // Each organization shown starts a generation; operations write view state only while theirs is current.
    quint64 generation() const { return m_generation; }
    bool isCurrent(quint64 generation) const { return generation == m_generation; }
    // Raises the "Sync Error" alert with `message`.
    void reportError(const QString& message) { raiseError(message); }

    // Lookups report to this coordinator instead of the process-wide one (tests).
    void setCoordinator(SyncCoordinator* coordinator) { m_coordinator = coordinator; }
    SyncCoordinator* coordinator() const { return m_coordinator; }
    // Network time-out of the clients this dashboard builds, in ms (tests shorten it; 0 keeps the default).
    void setTransferTimeout(int ms) { m_transferTimeoutMs = ms; }

signals:
    void itemChanged();
    // Any change of the devices or the stale set, after the finer signal that describes it.
    void devicesChanged();
    // The whole list (and with it the stale set) is new.
    void deviceListReplaced();
    // Devices changed in place at these positions (ascending); the list's length and order stand.
    void devicesUpdated(const QList<qsizetype>& positions);
    // The stale mark changed for the devices at these positions.
    void staleMarksChanged(const QList<qsizetype>& positions);
    // A value appeared in or vanished from one of filterOptions' lists.
    void filterOptionsChanged();
    // serverDeviceCounts changed.
    void serverCountsChanged();
    // The end of a sync is about to rework the device list in place; holders of a copy of the list let go
    // of it until the next devicesChanged, so 100,000 devices are not held twice.
    void devicesAboutToBeReworked();
    void dmsListChanged();
    void loadingChanged();       // isLoading, syncStatusText
    void errorChanged();         // errorMessage, showError
    void searchTextChanged();
    void filtersChanged();
    void sortOrderChanged();
    void selectionChanged();
    void selectedTabChanged();
    void inspectorChanged();     // the four live texts
    void presentationChanged();  // fetch confirmation and the operation sheets
    // Each progress text as it is shown, in order.
    void syncStatusTextChanged(const QString& text);

private:
    friend struct DashboardRun;
    void setDevicesInternal(QList<MSPDevice> devices, std::optional<QSet<QString>> stale = std::nullopt);
    void setStaleSet(QSet<QString> stale);
    void setDmsListInternal(QList<MDMServer> servers);
    // Puts changed devices at their positions and tells the observers once.
    void applyReplacements(const QList<std::pair<qsizetype, MSPDevice>>& replacements);
    // The inspector's write-back of one device after its store writes.
    void applyWriteBack(qsizetype position, const MSPDevice& device, bool freshCacheEntry);
    // The synchronous tail of a current run: hands the list out for the store upkeep...
    QList<MSPDevice> takeDevicesForRework();
    // ...and takes the reworked list and its stale set back.
    void finishRework(QList<MSPDevice> devices, QSet<QString> stale, DMSStaleTimes staleTimes = {},
                      QDateTime judgedAt = {});
    // Judges every device's stale mark again from the kept times; only rows whose mark flips are announced.
    void judgeAllStaleMarks();
    // The list was replaced: the per-position stale times no longer line up with it.
    void invalidateStaleSlots();
    void setSyncStatusText(const QString& text);
    void raiseError(const QString& message);
    void beginRun();
    void endRun();
    void applyFocusRequestIfNeeded();
    void applyRefreshRequestIfNeeded();
    void handleSelectionChange();
    void setInspectorTexts(const QString& text);

    static QCoro::Task<> runSync(QPointer<DashboardView> view, quint64 generation);
    static QCoro::Task<std::unique_ptr<MSPService>> makeServiceFor(QPointer<DashboardView> view, quint64 generation);
    static QCoro::Task<> loadInspectorDetails(QPointer<DashboardView> view, MSPDevice device, QUuid token);

    AppContext m_context;
    Item m_item;
    std::optional<QString> m_focusSerial;
    std::optional<QUuid> m_focusRequestID;
    std::optional<QUuid> m_refreshRequestID;
    QList<MSPDevice> m_devices;
    QList<MDMServer> m_dmsList;
    QList<DeviceSortKey> m_sortOrder = defaultSortOrder();
    QString m_searchText;
    QSet<QString> m_selectedDeviceIDs;
    QUuid m_inspectorRequestToken = QUuid::createUuid();
    QString m_realActivationLock = kInspectorLoading;
    QString m_realAppleCare = kInspectorLoading;
    QString m_realAssignmentDate = kInspectorLoading;
    QString m_realAssignedDMS = kInspectorLoading;
    DeviceFilters m_filters;
    int m_activeRuns = 0;
    QString m_syncStatusText = QStringLiteral("Loading...");
    std::optional<QString> m_errorMessage;
    bool m_showError = false;
    int m_selectedTab = 0;
    bool m_isExportConfigPresented = false;
    bool m_isExporting = false;
    bool m_isBulkSheetPresented = false;
    bool m_isExportGenerating = false;
    double m_exportProgress = 0;
    QString m_exportStatusText;
    ExportConfig m_exportConfig;
    std::optional<CSVFile> m_document;
    bool m_isExportCancelled = false;
    bool m_showFetchConfirmation = false;
    QString m_fetchTimeEstimate;
    qsizetype m_fetchCandidateCount = 0;
    QString m_liveLookupNotice;
    std::optional<QUuid> m_lastAppliedFocusRequestID;
    std::optional<QUuid> m_lastAppliedRefreshRequestID;
    QSet<QString> m_staleDMSDeviceAPIIDs;
    // Per position of m_devices while m_staleSlotsValid: when each device's mark turns on (as the last sync
    // and the operations since left the entries) and whether it is on. A walk over these judges every mark
    // again at 100,000 devices within a frame, where hashing every device id would not.
    DMSStaleTimes m_staleTimes;
    std::vector<char> m_markedAt;
    bool m_staleSlotsValid = false;
    // Counted on first use after a new list: a sync hands its list over twice, and only the last is read.
    const DeviceTallies& tallies() const;
    mutable DeviceTallies m_tallies;
    mutable bool m_talliesCounted = false;

    quint64 m_generation = 1;
    SyncCoordinator* m_coordinator = nullptr;
    int m_transferTimeoutMs = 0;
};
