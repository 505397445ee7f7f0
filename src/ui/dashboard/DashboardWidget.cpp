#include "ui/dashboard/DashboardWidget.h"

#include "dashboard/DashboardSync.h"
#include "dashboard/DashboardView.h"
#include "dashboard/DeviceInspector.h"
#include "dashboard/DeviceListModel.h"
#include "dashboard/OperationProgress.h"
#include "operations/BulkAssignment.h"
#include "operations/DeviceAssignment.h"
#include "operations/InventoryExport.h"
#include "operations/LiveDMSLookup.h"
#include "operations/RefetchAfterAssignment.h"
#include "ui/Alerts.h"
#include "ui/PlainText.h"
#include "ui/dashboard/DeviceDetailsPane.h"
#include "ui/dashboard/DeviceFilterProxy.h"
#include "ui/dashboard/DeviceTableView.h"
#include "ui/dashboard/FilterMenuButton.h"
#include "ui/operations/BulkAssignSheet.h"
#include "ui/operations/ExportOptionsSheet.h"
#include "ui/operations/FetchProgressSheet.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardPaths>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
constexpr int kRefetchDelaySeconds = 4;

QString serverCountText(qsizetype count) { return QStringLiteral("%1 Devices Assigned").arg(count); }

QWidget* serverRow(const MDMServer& server, qsizetype count) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 6, 8, 6);
    auto* icon = new QLabel;
    icon->setPixmap(row->style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(24, 24));
    h->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* name = plainLabel(server.name);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    QLabel* countLabel = plainLabel(serverCountText(count));
    countLabel->setObjectName(QStringLiteral("serverCount"));
    countLabel->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(name);
    texts->addWidget(countLabel);
    h->addLayout(texts, 1);
    return row;
}

// Hides a sheet the dashboard no longer presents; the flag that showed it has already fallen.
template <typename Sheet>
void dismissSheet(QPointer<Sheet>& sheet) {
    if (!sheet)
        return;
    Sheet* s = sheet;
    sheet = nullptr;
    s->hide();
    s->deleteLater();
}

void storeDocument(QPointer<DashboardView> view, const QString& path, const CSVFile& document) {
    if (path.isEmpty())
        return; // a cancelled save says nothing
    const std::optional<QString> error = writeDocumentFile(path, document.text);
    if (error && view)
        view->progress().setStatusText(QStringLiteral("Couldn't save ") + QFileInfo(path).fileName() +
                                       QStringLiteral(": ") + *error);
}
} // namespace

class DashboardWidgetPrivate {
public:
    DashboardWidget* q = nullptr;
    DashboardView* view = nullptr;
    DeviceListModel* deviceList = nullptr;
    InventoryExporter* exporter = nullptr;

    // ---- the screen, part by part
    QToolBar* toolbar = nullptr;
    QLabel* exportStatusLine = nullptr;
    QAction* exportStatusAction = nullptr;
    QLabel* selectedCount = nullptr;
    QAction* selectedAction = nullptr;
    QTabBar* tabs = nullptr;
    QStackedWidget* pages = nullptr;
    QWidget* filterBar = nullptr;
    QPushButton* resetButton = nullptr;
    QList<FilterMenuButton*> filterMenus;
    QWidget* staleBanner = nullptr;
    QLabel* staleText = nullptr;
    QWidget* lookupNoticeRow = nullptr;
    QLabel* lookupNotice = nullptr;
    QStackedWidget* deviceArea = nullptr;
    QWidget* loadingView = nullptr;
    QLabel* loadingText = nullptr;
    QLineEdit* search = nullptr;
    DeviceFilterProxy* proxy = nullptr;
    DeviceTableView* table = nullptr;
    QWidget* selectionBar = nullptr;
    QLabel* selectionBarCount = nullptr;
    QToolButton* assignMenuButton = nullptr;
    QStackedWidget* serversPage = nullptr;
    QListWidget* servers = nullptr;
    QList<QLabel*> serverCounts;
    DeviceDetailsPane* inspector = nullptr;
    FetchProgressSheet* progressSheet = nullptr;

    // ---- presentations
    QPointer<QMessageBox> errorAlert;
    QPointer<QMessageBox> fetchConfirmation;
    bool exportOptionsPresented = false;
    bool bulkSheetPresented = false;
    QPointer<ExportOptionsSheet> exportSheet;
    QPointer<BulkAssignSheet> bulkSheet;
    bool saveOffered = false;
    std::function<QString(const QString&)> savePathProvider;

    // ---- the table's rows and selection
    // The dashboard's selection and the table's are kept equal; while one is put onto the other, the
    // other's change is not taken back.
    bool syncingSelection = false;
    // While the proxy rearranges its rows (a sort, a filter, a changed or new list), rows that leave the
    // table drop out of its selection; that is no choice of the user's, and the dashboard's selection keeps
    // them.
    int rearrangingRows = 0;
    // Where the keyboard and the eye were in the table before its rows were read anew: the current device,
    // the device in the top row and the scroll value, restored once the new rows are in.
    struct Position {
        QString currentSerial;
        QString topSerial;
        int scrollValue = 0;
    };
    std::optional<Position> position;
    // The table shows no rows while a sync reworks the list (its proxy hides them); it reads them once the
    // sync is over, and the option lists and server counts with them.
    bool rowsPending = false;
    bool talliesPending = false;
    QUuid shownOrganization;

    // Builders of the screen's parts.
    QToolBar* buildToolbar();
    QWidget* buildMainPane();
    QWidget* buildFilterStrip();
    QWidget* buildStaleBanner();
    QWidget* buildLookupNoticeRow();
    QWidget* buildLoadingView();
    QWidget* buildTablePage();
    QWidget* buildSelectionBar();
    QWidget* buildServersPage();
    void connectTable();
    void connectState();
    void refreshAll();

    // State -> widgets.
    void refreshItem();
    void refreshTabs();
    void refreshFilterBar();
    void refreshBanner();
    void refreshLoading();
    void refreshServers();
    void refreshServerCounts();
    void refreshTallies();
    void refreshSelectionViews();
    void refreshInspector();
    void refreshAssignMenu();
    void refreshLookupNotice();
    void refreshStatusLine();
    void refreshSheets();
    void applySelectionToTable();
    void refreshCriteria();
    void rowsReplaced();
    void readRows();
    void dropRows();
    void rememberPosition();
    QModelIndex rowOf(const QString& serial) const;
    void restorePosition();

    // User intent.
    void tableSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void confirmLiveDMSFetch();
    void setExportOptionsPresented(bool presented);
    void setBulkSheetPresented(bool presented);
    void offerSave();
    // One item per server, in list order, each assigning the selection to that server in a task of its own.
    void addServerItems(QMenu* menu) const;
};

// ---- building the screen

QToolBar* DashboardWidgetPrivate::buildToolbar() {
    toolbar = new QToolBar(q);
    toolbar->setObjectName(QStringLiteral("dashboardToolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The latest export outcome that needs saying once its sheet is closed ("Couldn't save ...").
    exportStatusLine = plainLabel(QString());
    exportStatusLine->setObjectName(QStringLiteral("exportStatusLine"));
    exportStatusLine->setContentsMargins(8, 0, 8, 0);
    exportStatusAction = toolbar->addWidget(exportStatusLine);
    exportStatusAction->setVisible(false);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    QStyle* style = q->style();
    QAction* loadDMS = toolbar->addAction(style->standardIcon(QStyle::SP_DriveNetIcon), QStringLiteral("Load DMS"));
    loadDMS->setObjectName(QStringLiteral("loadDMSAction"));
    loadDMS->setToolTip(QStringLiteral("Fetch live DMS names"));
    QObject::connect(loadDMS, &QAction::triggered, q, [this] { confirmLiveDMSFetch(); });
    QAction* bulk =
        toolbar->addAction(style->standardIcon(QStyle::SP_FileDialogDetailedView), QStringLiteral("Bulk Assign"));
    bulk->setObjectName(QStringLiteral("bulkAssignAction"));
    QObject::connect(bulk, &QAction::triggered, q, [this] { setBulkSheetPresented(true); });
    selectedCount = plainLabel(QString());
    selectedCount->setForegroundRole(QPalette::PlaceholderText);
    selectedCount->setContentsMargins(8, 0, 8, 0);
    selectedAction = toolbar->addWidget(selectedCount);
    QAction* exportAction =
        toolbar->addAction(style->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Export"));
    exportAction->setObjectName(QStringLiteral("exportAction"));
    QObject::connect(exportAction, &QAction::triggered, q, [this] { setExportOptionsPresented(true); });
    QAction* sync = toolbar->addAction(style->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Sync"));
    sync->setObjectName(QStringLiteral("syncAction"));
    QObject::connect(sync, &QAction::triggered, view, &DashboardView::startSync);
    // Keyboard users reach the toolbar's buttons with Tab, as in the main window's toolbar.
    for (QAction* action : toolbar->actions())
        if (QWidget* button = toolbar->widgetForAction(action); qobject_cast<QToolButton*>(button))
            button->setFocusPolicy(Qt::TabFocus);
    return toolbar;
}

// The tabs over the two pages: the devices (filters, banners, the table or the sync's progress) and the
// servers.
QWidget* DashboardWidgetPrivate::buildMainPane() {
    auto* mainPane = new QWidget;
    mainPane->setMinimumWidth(600);
    auto* pane = new QVBoxLayout(mainPane);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->setSpacing(0);

    tabs = new QTabBar;
    tabs->setObjectName(QStringLiteral("viewTabs"));
    tabs->setAccessibleName(QStringLiteral("View"));
    tabs->setExpanding(false);
    tabs->setDrawBase(false);
    tabs->addTab(QString());
    tabs->addTab(QStringLiteral("DMS Servers"));
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(8, 8, 8, 8);
    tabRow->addStretch(1);
    tabRow->addWidget(tabs);
    tabRow->addStretch(1);
    pane->addLayout(tabRow);
    QObject::connect(tabs, &QTabBar::currentChanged, view, &DashboardView::setSelectedTab);

    pages = new QStackedWidget;
    pane->addWidget(pages, 1);

    auto* devicesPage = new QWidget;
    auto* devices = new QVBoxLayout(devicesPage);
    devices->setContentsMargins(0, 0, 0, 0);
    devices->setSpacing(0);
    devices->addWidget(buildFilterStrip());
    devices->addWidget(buildStaleBanner());
    devices->addWidget(buildLookupNoticeRow());
    deviceArea = new QStackedWidget;
    devices->addWidget(deviceArea, 1);
    deviceArea->addWidget(buildLoadingView());
    deviceArea->addWidget(buildTablePage());
    pages->addWidget(devicesPage);
    pages->addWidget(buildServersPage());
    return mainPane;
}

QWidget* DashboardWidgetPrivate::buildFilterStrip() {
    filterBar = new QWidget;
    filterBar->setObjectName(QStringLiteral("filterBar"));
    auto* filters = new QHBoxLayout(filterBar);
    filters->setContentsMargins(8, 0, 8, 0);
    resetButton = new QPushButton(q->style()->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("Reset"));
    resetButton->setObjectName(QStringLiteral("resetFilters"));
    resetButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #d93025; color: white; border-radius: 5px; padding: 3px 10px; font-weight: 600; }"));
    QObject::connect(resetButton, &QPushButton::clicked, view, &DashboardView::resetFilters);
    filters->addWidget(resetButton);
    const QStringList titles = {QStringLiteral("Status"), QStringLiteral("DMS"),    QStringLiteral("Model"),
                                QStringLiteral("Storage"), QStringLiteral("Source"), QStringLiteral("Order")};
    for (const QString& title : titles) {
        auto* menu = new FilterMenuButton(title);
        menu->setObjectName(QStringLiteral("filter") + title);
        filters->addWidget(menu);
        filterMenus.append(menu);
        QObject::connect(menu, &FilterMenuButton::selectionChosen, view,
                         [v = view, title](std::optional<QString> value) {
                             DeviceFilters f = v->filters();
                             if (title == QLatin1String("Status"))
                                 f.status = value;
                             else if (title == QLatin1String("DMS"))
                                 f.dms = value;
                             else if (title == QLatin1String("Model"))
                                 f.model = value;
                             else if (title == QLatin1String("Storage"))
                                 f.storage = value;
                             else if (title == QLatin1String("Source"))
                                 f.source = value;
                             else
                                 f.order = value;
                             v->setFilters(f);
                         });
    }
    filters->addStretch(1);
    auto* filterScroll = new QScrollArea;
    filterScroll->setWidget(filterBar);
    filterScroll->setWidgetResizable(true);
    filterScroll->setFrameShape(QFrame::NoFrame);
    // The filter menus take the keyboard themselves; the strip holding them does not.
    filterScroll->setFocusPolicy(Qt::NoFocus);
    filterScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    filterScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    filterScroll->setFixedHeight(filterBar->sizeHint().height() + 8);
    return filterScroll;
}

QWidget* DashboardWidgetPrivate::buildStaleBanner() {
    staleBanner = new QWidget;
    staleBanner->setObjectName(QStringLiteral("staleBanner"));
    auto* banner = new QHBoxLayout(staleBanner);
    banner->setContentsMargins(12, 0, 12, 6);
    banner->setSpacing(6);
    auto* warn = new QLabel;
    warn->setPixmap(q->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(14, 14));
    staleText = plainLabel(QString());
    staleText->setForegroundRole(QPalette::PlaceholderText);
    banner->addWidget(warn);
    banner->addWidget(staleText);
    banner->addStretch(1);
    return staleBanner;
}

// The closing text of the last live lookup, readable after its sheet has closed.
QWidget* DashboardWidgetPrivate::buildLookupNoticeRow() {
    lookupNoticeRow = new QWidget;
    lookupNoticeRow->setObjectName(QStringLiteral("lookupNoticeRow"));
    auto* noticeRow = new QHBoxLayout(lookupNoticeRow);
    noticeRow->setContentsMargins(12, 0, 12, 6);
    noticeRow->setSpacing(6);
    auto* info = new QLabel;
    info->setPixmap(q->style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(14, 14));
    lookupNotice = plainLabel(QString());
    lookupNotice->setObjectName(QStringLiteral("lookupNotice"));
    lookupNotice->setForegroundRole(QPalette::PlaceholderText);
    auto* dismissNotice = new QToolButton;
    dismissNotice->setAutoRaise(true);
    dismissNotice->setIcon(q->style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    dismissNotice->setToolTip(QStringLiteral("Dismiss"));
    QObject::connect(dismissNotice, &QToolButton::clicked, view,
                     [v = view] { v->progress().setLiveLookupNotice(QString()); });
    noticeRow->addWidget(info);
    noticeRow->addWidget(lookupNotice);
    noticeRow->addStretch(1);
    noticeRow->addWidget(dismissNotice);
    return lookupNoticeRow;
}

QWidget* DashboardWidgetPrivate::buildLoadingView() {
    loadingView = new QWidget;
    loadingView->setObjectName(QStringLiteral("loadingView"));
    auto* loading = new QVBoxLayout(loadingView);
    loading->setSpacing(12);
    loading->addStretch(1);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    loadingText = plainLabel(QString());
    loadingText->setObjectName(QStringLiteral("syncStatus"));
    loadingText->setForegroundRole(QPalette::PlaceholderText);
    loadingText->setAlignment(Qt::AlignCenter);
    loading->addWidget(loadingText, 0, Qt::AlignHCenter);
    loading->addStretch(1);
    return loadingView;
}

// The search field, the device table and the selection's action bar.
QWidget* DashboardWidgetPrivate::buildTablePage() {
    auto* tablePage = new QWidget;
    auto* tableColumn = new QVBoxLayout(tablePage);
    tableColumn->setContentsMargins(0, 0, 0, 0);
    tableColumn->setSpacing(0);
    search = new QLineEdit;
    search->setObjectName(QStringLiteral("searchField"));
    search->setPlaceholderText(QStringLiteral("Search..."));
    search->setAccessibleName(QStringLiteral("Search Devices"));
    search->setClearButtonEnabled(true);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(8, 0, 8, 6);
    searchRow->addWidget(search);
    tableColumn->addLayout(searchRow);
    QObject::connect(search, &QLineEdit::textChanged, view, &DashboardView::setSearchText);

    proxy = new DeviceFilterProxy(q);
    proxy->setDeviceList(deviceList);
    // Connected ahead of the table's selection model, so the flag stands before the selection hears of the
    // rows leaving...
    const auto rearranging = [this] { ++rearrangingRows; };
    QObject::connect(proxy, &QAbstractItemModel::layoutAboutToBeChanged, q, rearranging);
    QObject::connect(proxy, &QAbstractItemModel::rowsAboutToBeRemoved, q, rearranging);
    QObject::connect(proxy, &QAbstractItemModel::rowsAboutToBeInserted, q, rearranging);
    QObject::connect(proxy, &QAbstractItemModel::modelAboutToBeReset, q, rearranging);
    // Where the table stood is read before the table itself hears of the new rows.
    QObject::connect(proxy, &QAbstractItemModel::modelAboutToBeReset, q, [this] { rememberPosition(); });
    table = new DeviceTableView;
    table->setObjectName(QStringLiteral("deviceTable"));
    table->setAccessibleName(QStringLiteral("Devices"));
    table->setModel(proxy);
    // ...and after it, so the flag falls once the selection has settled.
    const auto rearranged = [this] { --rearrangingRows; };
    QObject::connect(proxy, &QAbstractItemModel::layoutChanged, q, rearranged);
    QObject::connect(proxy, &QAbstractItemModel::rowsRemoved, q, rearranged);
    QObject::connect(proxy, &QAbstractItemModel::rowsInserted, q, rearranged);
    QObject::connect(proxy, &QAbstractItemModel::modelReset, q, rearranged);
    table->setItemDelegateForColumn(int(DeviceColumn::AssignedDMS), new DMSCellDelegate(table));
    QHeaderView* header = table->horizontalHeader();
    header->resizeSection(int(DeviceColumn::Status), 120);
    header->setSectionResizeMode(int(DeviceColumn::Status), QHeaderView::Fixed);
    header->resizeSection(int(DeviceColumn::Serial), 140);
    header->resizeSection(int(DeviceColumn::AssignedDMS), 170);
    // The spare width goes to Model, whose texts are the longest; Date holds an abbreviated date only.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(int(DeviceColumn::Model), QHeaderView::Stretch);
    header->resizeSection(int(DeviceColumn::Date),
                          table->fontMetrics().horizontalAdvance(QStringLiteral("Sep 30, 2026")) + 36);
    tableColumn->addWidget(table, 1);
    tableColumn->addWidget(buildSelectionBar());
    return tablePage;
}

QWidget* DashboardWidgetPrivate::buildSelectionBar() {
    selectionBar = new QWidget;
    selectionBar->setObjectName(QStringLiteral("selectionBar"));
    selectionBar->setAutoFillBackground(true);
    selectionBar->setBackgroundRole(QPalette::Button);
    selectionBar->setStyleSheet(QStringLiteral("#selectionBar { border-top: 1px solid palette(mid); }"));
    auto* bar = new QHBoxLayout(selectionBar);
    bar->setContentsMargins(8, 8, 8, 8);
    selectionBarCount = plainLabel(QString());
    selectionBarCount->setForegroundRole(QPalette::PlaceholderText);
    bar->addWidget(selectionBarCount);
    bar->addStretch(1);
    auto* unassign = new QPushButton(QStringLiteral("Unassign Server"));
    unassign->setObjectName(QStringLiteral("unassignButton"));
    QObject::connect(unassign, &QPushButton::clicked, view,
                     [v = QPointer<DeviceDashboard>(view)] { unassignSelectedDevices(v); });
    bar->addWidget(unassign);
    assignMenuButton = new QToolButton(selectionBar);
    assignMenuButton->setObjectName(QStringLiteral("assignMenuButton"));
    assignMenuButton->setText(QStringLiteral("Assign to DMS"));
    assignMenuButton->setPopupMode(QToolButton::InstantPopup);
    assignMenuButton->setMenu(new QMenu(assignMenuButton));
    bar->addWidget(assignMenuButton);
    return selectionBar;
}

// The servers page: the list, or a note when the organization has no servers.
QWidget* DashboardWidgetPrivate::buildServersPage() {
    serversPage = new QStackedWidget;
    servers = new QListWidget;
    servers->setObjectName(QStringLiteral("serversList"));
    servers->setAccessibleName(QStringLiteral("DMS Servers"));
    servers->setSelectionMode(QAbstractItemView::NoSelection);
    serversPage->addWidget(servers);
    QLabel* noServers = plainLabel(QStringLiteral("No DMS Servers"));
    noServers->setObjectName(QStringLiteral("noServers"));
    noServers->setAlignment(Qt::AlignCenter);
    noServers->setForegroundRole(QPalette::PlaceholderText);
    QFont noServersFont = noServers->font();
    noServersFont.setPointSizeF(noServersFont.pointSizeF() * 1.2);
    noServers->setFont(noServersFont);
    serversPage->addWidget(noServers);
    return serversPage;
}

// The table's gestures: header clicks sort, the context menu acts on the selection, and a selection made
// in the table becomes the dashboard's.
void DashboardWidgetPrivate::connectTable() {
    // Header clicks change the dashboard's sort order; the proxy follows it.
    table->horizontalHeader()->setSortIndicator(int(DeviceColumn::Date), Qt::DescendingOrder);
    QObject::connect(table->horizontalHeader(), &QHeaderView::sortIndicatorChanged, view,
                     [v = view](int section, Qt::SortOrder order) {
                         v->setSortOrder({DeviceSortKey{DeviceColumn(section), order == Qt::AscendingOrder}});
                     });

    // Context menu: the actions apply to the dashboard's selection, never to the clicked rows.
    QObject::connect(table, &QWidget::customContextMenuRequested, q, [this](const QPoint& pos) {
        auto* menu = new QMenu(q);
        menu->setObjectName(QStringLiteral("deviceContextMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QMenu* assign = menu->addMenu(QStringLiteral("Assign to DMS..."));
        addServerItems(assign);
        QObject::connect(menu->addAction(QStringLiteral("Unassign Server")), &QAction::triggered, view,
                         [v = QPointer<DeviceDashboard>(view)] { unassignSelectedDevices(v); });
        menu->popup(table->viewport()->mapToGlobal(pos));
    });

    QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, q,
                     [this](const QItemSelection& selected, const QItemSelection& deselected) {
                         tableSelectionChanged(selected, deselected);
                     });
}

void DashboardWidgetPrivate::tableSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    if (syncingSelection || rearrangingRows > 0)
        return;
    QSet<QString> serials;
    if (table->takeClearFlag()) {
        for (const QModelIndex& index : table->selectionModel()->selectedRows())
            serials.insert(index.data(DeviceListModel::SerialRole).toString());
    } else {
        serials = view->selectedDeviceIDs();
        for (const QModelIndex& index : deselected.indexes())
            if (index.column() == 0)
                serials.remove(index.data(DeviceListModel::SerialRole).toString());
        for (const QModelIndex& index : selected.indexes())
            if (index.column() == 0)
                serials.insert(index.data(DeviceListModel::SerialRole).toString());
    }
    syncingSelection = true;
    view->setSelectedDeviceIDs(serials);
    syncingSelection = false;
}

// The state's signals, each to the parts of the screen that show it.
void DashboardWidgetPrivate::connectState() {
    QObject::connect(view, &DashboardView::itemChanged, q, [this] {
        // Another organization's rows have nothing to keep a position in.
        if (view->item().id != shownOrganization) {
            shownOrganization = view->item().id;
            position.reset();
        }
        refreshItem();
    });

    QObject::connect(deviceList, &DeviceListModel::deviceListReplaced, q, [this] {
        rowsReplaced();
        refreshTabs();
        refreshBanner();
        refreshInspector();
    });
    QObject::connect(deviceList, &DeviceListModel::devicesUpdated, q, [this](const QList<qsizetype>& positions) {
        // The inspector follows only a change of the device it shows.
        const QSet<QString>& selected = view->selectedDeviceIDs();
        if (selected.size() != 1)
            return;
        const QList<MSPDevice>& devices = deviceList->devices();
        for (qsizetype p : positions) {
            if (p < devices.size() && devices.at(p).serialNumber == *selected.cbegin()) {
                refreshInspector();
                return;
            }
        }
    });
    QObject::connect(deviceList, &DeviceListModel::staleMarksChanged, q, [this] { refreshBanner(); });
    QObject::connect(deviceList, &DeviceListModel::filterOptionsChanged, q, [this] { refreshTallies(); });
    QObject::connect(deviceList, &DeviceListModel::serverCountsChanged, q, [this] { refreshTallies(); });
    QObject::connect(deviceList, &DeviceListModel::dmsListChanged, q, [this] {
        refreshAssignMenu();
        refreshCriteria();
        refreshServers();
    });

    OperationProgress* progress = &view->progress();
    QObject::connect(progress, &OperationProgress::changed, q, [this] { refreshLookupNotice(); });
    progressSheet = new FetchProgressSheet(progress, q);
    QObject::connect(progress, &OperationProgress::changed, q, [this] { refreshStatusLine(); });
    QObject::connect(exporter, &InventoryExporter::started, q, [this] { setExportOptionsPresented(false); });
    QObject::connect(exporter, &InventoryExporter::exportingChanged, q, [this] { refreshSheets(); });

    QObject::connect(&view->sync(), &DashboardSync::loadingChanged, q, [this] {
        // While a sync runs the table is hidden behind the progress view, and the run hands over its list
        // twice: the table lets go of the rows and reads them once, at its end.
        if (view->isLoading())
            dropRows();
        refreshLoading();
        if (view->isLoading())
            return;
        if (rowsPending)
            readRows();
        if (talliesPending)
            refreshTallies();
    });
    QObject::connect(view, &DashboardView::searchTextChanged, q, [this] {
        if (search->text() != view->searchText())
            search->setText(view->searchText());
        refreshCriteria();
    });
    QObject::connect(view, &DashboardView::filtersChanged, q, [this] {
        refreshCriteria();
        refreshFilterBar();
    });
    QObject::connect(view, &DashboardView::sortOrderChanged, q, [this] {
        syncingSelection = true;
        proxy->applySortOrder(view->sortOrder());
        syncingSelection = false;
        applySelectionToTable();
    });
    QObject::connect(view, &DashboardView::selectionChanged, q, [this] {
        applySelectionToTable();
        refreshSelectionViews();
        refreshInspector();
    });
    QObject::connect(view, &DashboardView::selectedTabChanged, q, [this] {
        refreshTabs();
        refreshInspector();
    });
    QObject::connect(&view->inspector(), &DeviceInspector::changed, q, [this] { refreshInspector(); });
    QObject::connect(view, &DashboardView::errorChanged, q, [this] {
        if (!view->showError())
            return;
        if (errorAlert) {
            errorAlert->setInformativeText(view->errorAlertMessage());
            return;
        }
        errorAlert = showAlert(q, QStringLiteral("Sync Error"), view->errorAlertMessage(),
                               [v = QPointer<DashboardView>(view)] {
                                   if (v)
                                       v->dismissError();
                               });
    });
}

void DashboardWidgetPrivate::refreshAll() {
    proxy->applySortOrder(view->sortOrder());
    refreshItem();
    refreshTabs();
    refreshFilterBar();
    refreshBanner();
    refreshLoading();
    refreshSelectionViews();
    refreshServers();
    refreshInspector();
    refreshAssignMenu();
    refreshLookupNotice();
}

// ---- state -> widgets

void DashboardWidgetPrivate::refreshItem() { q->setWindowTitle(view->item().name); }

void DashboardWidgetPrivate::refreshTabs() {
    tabs->setTabText(0, QStringLiteral("Devices (%1)").arg(deviceList->devices().size()));
    tabs->setCurrentIndex(qBound(0, view->selectedTab(), 1));
    pages->setVisible(view->selectedTab() == 0 || view->selectedTab() == 1);
    pages->setCurrentIndex(view->selectedTab() == 1 ? 1 : 0);
}

void DashboardWidgetPrivate::refreshFilterBar() {
    const FilterOptions options = deviceList->filterOptions();
    const DeviceFilters& f = view->filters();
    resetButton->setVisible(f.anySet());
    const QList<std::pair<QStringList, std::optional<QString>>> menus = {
        {options.status, f.status}, {options.dms, f.dms},       {options.model, f.model},
        {options.storage, f.storage}, {options.source, f.source}, {options.order, f.order}};
    for (int i = 0; i < filterMenus.size(); ++i) {
        filterMenus[i]->setOptions(menus[i].first);
        filterMenus[i]->setSelection(menus[i].second);
    }
}

void DashboardWidgetPrivate::refreshBanner() {
    const qsizetype n = deviceList->staleDMSDeviceAPIIDs().size();
    staleBanner->setVisible(n > 0);
    staleText->setText(QStringLiteral("%1 assigned devices have stale DMS cache").arg(n));
}

void DashboardWidgetPrivate::refreshLoading() {
    loadingText->setText(view->sync().syncStatusText());
    deviceArea->setCurrentIndex(view->isLoading() ? 0 : 1);
}

void DashboardWidgetPrivate::refreshServers() {
    servers->clear();
    serverCounts.clear();
    const QList<MDMServer>& list = deviceList->dmsList();
    // During a sync the counts follow at its end (refreshServerCounts).
    const QList<qsizetype> counts = view->isLoading() ? QList<qsizetype>() : deviceList->serverDeviceCounts();
    for (qsizetype i = 0; i < list.size(); ++i) {
        auto* item = new QListWidgetItem(servers);
        QWidget* row = serverRow(list[i], counts.value(i));
        item->setSizeHint(row->sizeHint());
        servers->setItemWidget(item, row);
        serverCounts.append(row->findChild<QLabel*>(QStringLiteral("serverCount")));
    }
    serversPage->setCurrentIndex(list.isEmpty() ? 1 : 0);
}

// Counts change far more often than the servers: only the count texts are set again.
void DashboardWidgetPrivate::refreshServerCounts() {
    const QList<qsizetype>& counts = deviceList->serverDeviceCounts();
    for (qsizetype i = 0; i < serverCounts.size() && i < counts.size(); ++i)
        serverCounts[i]->setText(serverCountText(counts[i]));
}

void DashboardWidgetPrivate::refreshTallies() {
    if (view->isLoading()) {
        talliesPending = true;
        return;
    }
    talliesPending = false;
    refreshFilterBar();
    refreshServerCounts();
}

void DashboardWidgetPrivate::refreshSelectionViews() {
    const qsizetype n = view->selectedDeviceIDs().size();
    selectedCount->setText(n > 0 ? QStringLiteral("%1 Selected").arg(n) : QString());
    selectedAction->setVisible(n > 0);
    selectionBarCount->setText(QStringLiteral("%1 Selected").arg(n));
    selectionBar->setVisible(n > 0);
}

void DashboardWidgetPrivate::refreshInspector() {
    const std::optional<MSPDevice> device = view->selectedDevice();
    const bool shown = device && view->selectedTab() == 0;
    inspector->setVisible(shown);
    if (shown) {
        const DeviceInspector& details = view->inspector();
        inspector->showDevice(*device, details.realAppleCare(), details.realActivationLock(),
                              details.realAssignmentDate(), details.dmsText(*device));
    }
}

void DashboardWidgetPrivate::refreshAssignMenu() {
    QMenu* menu = assignMenuButton->menu();
    menu->clear();
    addServerItems(menu);
}

void DashboardWidgetPrivate::refreshLookupNotice() {
    const QString notice = view->progress().liveLookupNotice();
    lookupNotice->setText(notice);
    lookupNoticeRow->setVisible(!notice.isEmpty());
}

void DashboardWidgetPrivate::refreshStatusLine() {
    // While the progress sheet shows the texts (an export may set one per device) the line stays hidden
    // and untouched. A live lookup's closing text already stands in its own notice row above the table.
    const OperationProgress& progress = view->progress();
    const bool showStatus = !progress.isGenerating() && !progress.statusText().isEmpty() &&
                            progress.statusText() != progress.liveLookupNotice();
    if (showStatus)
        exportStatusLine->setText(progress.statusText());
    exportStatusAction->setVisible(showStatus);
}

void DashboardWidgetPrivate::refreshSheets() {
    if (exportOptionsPresented && !exportSheet) {
        exportSheet = new ExportOptionsSheet(exporter, q);
        QObject::connect(exportSheet, &ExportOptionsSheet::closeRequested, q,
                         [this] { setExportOptionsPresented(false); });
        exportSheet->open();
    } else if (!exportOptionsPresented) {
        dismissSheet(exportSheet);
    }
    if (bulkSheetPresented && !bulkSheet) {
        QPointer<DashboardView> target(view);
        // The sheet works on the organization it was opened for. Once the dashboard shows another one, its
        // refetch would read these device IDs through the other organization's client and write them into
        // that organization's list and index, so the hand-off is dropped.
        const quint64 generation = view->generation();
        auto* model = new BulkAssignmentModel(view->context(), view->item(), deviceList->dmsList(),
                                              deviceList->devices(), [target, generation](QStringList ids) {
                                                  // Not kept: the refetch runs to its end even when the
                                                  // dashboard goes away meanwhile.
                                                  if (target && target->isCurrent(generation))
                                                      refreshDevicesAfterAssignment(target.data(), ids,
                                                                                    kRefetchDelaySeconds);
                                              });
        model->setCoordinator(view->coordinator());
        bulkSheet = new BulkAssignSheet(model, q);
        QObject::connect(bulkSheet, &BulkAssignSheet::closeRequested, q, [this] { setBulkSheetPresented(false); });
        bulkSheet->open();
    } else if (!bulkSheetPresented) {
        dismissSheet(bulkSheet);
    }
    if (exporter->isExporting() && !saveOffered) {
        saveOffered = true;
        // Out of the signal that raised the flag, so the dialog's outcome never lands inside it.
        QMetaObject::invokeMethod(q, [this] { offerSave(); }, Qt::QueuedConnection);
    }
}

// Puts the dashboard's selection onto the visible rows.
void DashboardWidgetPrivate::applySelectionToTable() {
    if (syncingSelection)
        return;
    syncingSelection = true;
    QItemSelection selection;
    for (const QString& serial : view->selectedDeviceIDs()) {
        const QModelIndex index = rowOf(serial);
        if (index.isValid())
            selection.select(index, index.siblingAtColumn(kDeviceColumnCount - 1));
    }
    table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    table->takeClearFlag();
    syncingSelection = false;
}

void DashboardWidgetPrivate::refreshCriteria() {
    syncingSelection = true;
    proxy->setCriteria(view->searchText(), view->filters(), deviceList->dmsList());
    syncingSelection = false;
    applySelectionToTable();
}

void DashboardWidgetPrivate::rowsReplaced() {
    if (rowsPending)
        return;
    // An empty list (another organization about to load) has no position to keep.
    if (deviceList->rowCount() == 0)
        position.reset();
    applySelectionToTable();
    restorePosition();
}

// Shows the list's rows again, keeping the current device, the selection and the scroll position.
void DashboardWidgetPrivate::readRows() {
    syncingSelection = true;
    proxy->setRowsHidden(false);
    syncingSelection = false;
    rowsPending = false;
    rowsReplaced();
}

// Shows no rows until readRows; the position of the rows shown last is kept for then.
void DashboardWidgetPrivate::dropRows() {
    if (rowsPending)
        return;
    rememberPosition();
    syncingSelection = true;
    proxy->setRowsHidden(true);
    syncingSelection = false;
    rowsPending = true;
}

void DashboardWidgetPrivate::rememberPosition() {
    if (position || rowsPending || deviceList->rowCount() == 0)
        return;
    Position p;
    p.currentSerial = table->currentIndex().data(DeviceListModel::SerialRole).toString();
    p.topSerial = table->indexAt(QPoint(1, 1)).data(DeviceListModel::SerialRole).toString();
    p.scrollValue = table->verticalScrollBar()->value();
    position = p;
}

QModelIndex DashboardWidgetPrivate::rowOf(const QString& serial) const {
    if (serial.isEmpty() || rowsPending)
        return {};
    const int row = deviceList->rowOfSerial(serial);
    return row < 0 ? QModelIndex() : proxy->mapFromSource(deviceList->index(row, 0));
}

void DashboardWidgetPrivate::restorePosition() {
    if (!position || rowsPending || deviceList->rowCount() == 0)
        return;
    const Position p = *std::exchange(position, std::nullopt);
    // Ranges first: the scroll bar only takes a value inside them.
    table->doItemsLayout();
    if (const QModelIndex current = rowOf(p.currentSerial); current.isValid())
        table->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    const QModelIndex top = rowOf(p.topSerial);
    if (top.isValid())
        table->scrollTo(top, QAbstractItemView::PositionAtTop);
    else
        table->verticalScrollBar()->setValue(p.scrollValue);
}

// ---- user intent

void DashboardWidgetPrivate::confirmLiveDMSFetch() {
    // Counts the lookup candidates of the visible list; none: nothing at all happens.
    const qsizetype n = view->liveLookupCandidateCount();
    if (n == 0 || fetchConfirmation)
        return;
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Load DMS Names?"),
                                QStringLiteral("Load DMS Names?"), QMessageBox::NoButton, q);
    box->setObjectName(QStringLiteral("fetchConfirmation"));
    box->setInformativeText(fetchConfirmationMessage(n, liveLookupTimeEstimate(n)));
    makePlainText(box);
    widenAlert(box);
    QPushButton* start = box->addButton(QStringLiteral("Start Fetch"), QMessageBox::DestructiveRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, view, [box, start, v = QPointer<DeviceDashboard>(view)] {
        // Not kept: the run goes on to its end by itself.
        if (v && box->clickedButton() == start)
            fetchLiveDMSNames(v);
    });
    fetchConfirmation = box;
    box->open();
}

void DashboardWidgetPrivate::setExportOptionsPresented(bool presented) {
    if (presented == exportOptionsPresented)
        return;
    exportOptionsPresented = presented;
    refreshSheets();
}

void DashboardWidgetPrivate::setBulkSheetPresented(bool presented) {
    if (presented == bulkSheetPresented)
        return;
    bulkSheetPresented = presented;
    refreshSheets();
}

void DashboardWidgetPrivate::offerSave() {
    QPointer<DashboardView> target(view);
    QPointer<InventoryExporter> exporting(exporter);
    const CSVFile document = exporter->document().value_or(CSVFile{});
    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                  .filePath(exporter->exportFileName());
    const auto closed = [this, exporting] {
        saveOffered = false;
        if (exporting)
            exporting->setExporting(false);
    };
    if (savePathProvider) {
        storeDocument(target, savePathProvider(suggested), document);
        closed();
        return;
    }
    auto* dialog = new QFileDialog(q, QStringLiteral("Export Inventory"), suggested,
                                   documentNameFilter(CSVFile::kType));
    dialog->setObjectName(QStringLiteral("exportSaveDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(documentSuffix(CSVFile::kType));
    dialog->selectFile(suggested);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::fileSelected, q,
                     [target, document](const QString& path) { storeDocument(target, path, document); });
    QObject::connect(dialog, &QDialog::finished, q, closed);
    dialog->open();
}

void DashboardWidgetPrivate::addServerItems(QMenu* menu) const {
    for (const MDMServer& server : deviceList->dmsList()) {
        QObject::connect(menu->addAction(escapeMnemonic(server.name)), &QAction::triggered, view,
                         [v = QPointer<DeviceDashboard>(view), server] { assignSelectedDevices(v, server); });
    }
}

// ---- the widget

DashboardWidget::DashboardWidget(const AppContext& context, QWidget* parent)
    : QWidget(parent), d(new DashboardWidgetPrivate) {
    d->q = this;
    d->view = new DashboardView(context, Item{}, std::nullopt, std::nullopt, std::nullopt, this);
    d->deviceList = &d->view->deviceList();
    d->exporter = new InventoryExporter(d->view, this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(d->buildToolbar());

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    outer->addWidget(split, 1);
    split->addWidget(d->buildMainPane());
    d->inspector = new DeviceDetailsPane;
    d->inspector->setObjectName(QStringLiteral("inspector"));
    split->addWidget(d->inspector);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);

    d->connectTable();
    d->connectState();
    d->refreshAll();
}

DashboardWidget::~DashboardWidget() { delete d; }

void DashboardWidget::setOrganization(const Item& item) { d->view->setOrganization(item); }

void DashboardWidget::applyRefreshRequest(QUuid requestID) { d->view->applyRefreshRequest(requestID); }

void DashboardWidget::applyFocusRequest(QUuid requestID, QString serialNumber) {
    d->view->applyFocusRequest(requestID, std::move(serialNumber));
}

DashboardView* DashboardWidget::view() const { return d->view; }

InventoryExporter* DashboardWidget::exporter() const { return d->exporter; }

bool DashboardWidget::isExportOptionsPresented() const { return d->exportOptionsPresented; }

bool DashboardWidget::isBulkSheetPresented() const { return d->bulkSheetPresented; }

void DashboardWidget::setSavePathProvider(std::function<QString(const QString&)> provider) {
    d->savePathProvider = std::move(provider);
}
