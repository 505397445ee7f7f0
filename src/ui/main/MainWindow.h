#pragma once

#include "common/AppContext.h"
#include "refresh/AutoRefreshSettings.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QMainWindow>
#include <QUuid>

#include <memory>
#include <optional>

class AutoRefreshController;
class AutoRefreshScheduler;
class DashboardWidget;
class GlobalSearchSheet;
class RefreshNotifier;
class RefreshRun;
class RefreshStatusRow;
class OrganizationDirectory;
class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class WelcomeView;
class OrganizationSheet;

// Everything one main window holds for itself. Two windows share the store and the settings, never this.
struct MainWindowState {
    QList<Item> items; // every organization, store order, re-read whenever the store changes
    bool showAddSheet = false;
    bool showGlobalSearchSheet = false;
    std::optional<QUuid> selectedOrganizationID;
    std::optional<QUuid> focusTargetOrganizationID;
    std::optional<QString> focusSerial;
    QUuid focusRequestID = QUuid::createUuid();
    std::optional<QUuid> refreshTargetOrganizationID;
    QUuid refreshRequestID = QUuid::createUuid();
    bool isRefreshingAllOrgs = false;
    std::optional<QString> refreshAllStatusText;
    bool showRefreshAllStatus = false;
    bool showDiagnosticsSheet = false;
    std::optional<Item> editingOrganization;
    AutoRefreshWindowState autoRefresh;
};

// One main window: the "Organizations" sidebar and the detail column (the selected organization's
// dashboard, a placeholder, or the welcome screen while no organization exists), with the toolbar and
// the organization sheets. Every open main window has its own independent state over the shared store.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const AppContext& context, QWidget* parent = nullptr);
    ~MainWindow() override;

    const AppContext& context() const { return m_context; }
    const MainWindowState& state() const { return m_state; }
    AutoRefreshSettings& autoRefreshSettings() { return m_autoRefresh; }
    MainWindowState& mutableState() { return m_state; }

    // The organization whose id is selected; none when nothing is selected or the id is gone.
    std::optional<Item> selectedOrganization() const;
    void setSelectedOrganizationID(const std::optional<QUuid>& id);

    // The other live lists, read from the store when asked (the search and diagnostics sheets take them).
    QList<GlobalDeviceIndexEntry> globalIndexEntries() const;
    QList<OrganizationSyncMetrics> syncMetricsEntries() const;
    QList<SyncAuditEvent> auditEvents() const; // newest first

    // Hands the selected organization's dashboard a fresh refresh request.
    void requestRefreshOfSelection();
    // Selects the organization and asks its dashboard to select the device; when it was already
    // selected the dashboard also syncs again.
    void openSearchResult(const QUuid& organizationID, const QString& serialNumber);

    // Deletes the organization with everything stored for it: the store rows first, in one transaction,
    // then its auto-refresh settings, then its keyring key. Tells the user when the store refused.
    QCoro::Task<> deleteOrganization(Item organization);
    QCoro::Task<> deleteOrganizations(QList<int> rows);

    // The sheets. Each opens window-modal without a nested event loop.
    OrganizationSheet* openAddSheet();
    OrganizationSheet* openEditSheet(const Item& organization);
    // The cross-organization search sheet ("Global Search"); "Open" on a result calls openSearchResult().
    GlobalSearchSheet* openGlobalSearchSheet();

    // The multi-organization refresh run sets this for its length; it disables the refresh commands.
    void setRefreshingAllOrgs(bool refreshing);
    // Shows the "Refresh Summary" alert with the run's summary ("Completed." when there is none).
    void presentRefreshSummary(const std::optional<QString>& summary);

    // Where the auto-refresh status row goes, at the foot of the sidebar.
    QWidget* statusRowSlot() const { return m_statusRowSlot; }

    // For tests and the hosted parts.
    QListWidget* organizationList() const { return m_list; }
    QStackedWidget* detailStack() const { return m_detail; }
    WelcomeView* welcomeView() const { return m_welcome; }
    QWidget* placeholderView() const { return m_placeholder; }
    QWidget* dashboardHost() const { return m_dashboardHost; }
    DashboardWidget* dashboard() const { return m_dashboard; }
    QAction* globalSearchAction() const { return m_globalSearch; }
    QAction* refreshCurrentAction() const { return m_refreshCurrent; }
    QAction* refreshAllAction() const { return m_refreshAll; }
    QToolButton* autoRefreshButton() const { return m_autoRefreshButton; }
    QMenu* autoRefreshMenu() const { return m_autoRefreshMenu; }
    QAction* diagnosticsAction() const { return m_diagnostics; }
    QAction* addOrganizationAction() const { return m_addOrganization; }
    // The dashboard's "Sync" as a menu entry; enabled while an organization's dashboard is shown.
    QAction* syncAction() const { return m_sync; }
    // The window's menus: File (the application adds New Window and Close Window), View, Organization.
    QMenu* fileMenu() const { return m_fileMenu; }
    QMenu* viewMenu() const { return m_viewMenu; }
    QMenu* organizationMenu() const { return m_organizationMenu; }
    // The symbol the "Auto Refresh" menu shows: "clock.badge.xmark" while nothing is scheduled.
    QString autoRefreshSymbol() const { return m_autoRefreshSymbol; }
    // Builds the auto-refresh menu's entries afresh from the settings (also done each time it opens).
    void rebuildAutoRefreshMenu();

    // The auto-refresh parts this window hosts.
    AutoRefreshController* autoRefreshController() const { return m_autoRefreshController; }
    RefreshNotifier* refreshNotifier() const;
    RefreshRun* refreshRun() const;
    AutoRefreshScheduler* autoRefreshScheduler() const;
    RefreshStatusRow* refreshStatusRow() const { return m_statusRow; }
    // "Run Auto Refresh Now": the scheduled organizations as they stand, in one automatic run.
    void runAutoRefreshNow();
    // Shows the summary line as the settings and this window's auto-refresh state now give it.
    void updateStatusRow();

signals:
    // Emitted the first time the window is shown.
    void appeared();
    // The start-up task has finished.
    void startupFinished();
    // The toolbar asked for these; the search sheet, the diagnostics sheet and the refresh run answer them.
    void globalSearchRequested();
    void diagnosticsRequested();
    void refreshAllRequested(QList<Item> organizations);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildToolbar();
    void buildMenus();
    QWidget* buildSidebar();
    QWidget* buildPlaceholder();
    void reloadOrganizations();
    void updateList();
    void updateDetail();
    void updateToolbar();
    void onSettingChanged(const QString& key);
    void showContextMenu(const QPoint& pos);
    void deleteSelectedRows();
    QCoro::Task<> startupTask();

    AppContext m_context;
    MainWindowState m_state;
    AutoRefreshSettings m_autoRefresh;
    // The window's organizations and their add, edit and removal.
    OrganizationDirectory* m_directory = nullptr;
    bool m_appeared = false;
    bool m_loaded = false;
    bool m_updatingList = false;
    QString m_autoRefreshSymbol;

    QListWidget* m_list = nullptr;
    QWidget* m_statusRowSlot = nullptr;
    QStackedWidget* m_detail = nullptr;
    QWidget* m_placeholder = nullptr;
    WelcomeView* m_welcome = nullptr;
    QWidget* m_dashboardHost = nullptr;
    QVBoxLayout* m_dashboardLayout = nullptr;
    DashboardWidget* m_dashboard = nullptr;

    QAction* m_globalSearch = nullptr;
    QAction* m_refreshCurrent = nullptr;
    QAction* m_refreshAll = nullptr;
    QToolButton* m_autoRefreshButton = nullptr;
    QMenu* m_autoRefreshMenu = nullptr;
    QAction* m_diagnostics = nullptr;
    QAction* m_addOrganization = nullptr;
    QAction* m_sync = nullptr;
    QMenu* m_fileMenu = nullptr;
    QMenu* m_viewMenu = nullptr;
    QMenu* m_organizationMenu = nullptr;

    void hostAutoRefresh();
    AutoRefreshController* m_autoRefreshController = nullptr;
    RefreshStatusRow* m_statusRow = nullptr;
};
