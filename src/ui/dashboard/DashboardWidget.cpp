#include "ui/dashboard/DashboardWidget.h"

#include "dashboard/DashboardView.h"
#include "operations/DeviceAssignment.h"
#include "operations/LiveDMSLookup.h"
#include "ui/Alerts.h"
#include "ui/PlainText.h"
#include "ui/operations/FetchProgressSheet.h"
#include "ui/dashboard/DeviceTableModel.h"
#include "ui/dashboard/DeviceTableView.h"
#include "ui/dashboard/FilterMenuButton.h"
#include "ui/dashboard/DeviceDetailsPane.h"

#include <QAction>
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
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

class DashboardWidgetPrivate {
public:
    DashboardView* view = nullptr;
    QToolBar* toolbar = nullptr;
    QLabel* selectedCount = nullptr;
    QAction* selectedAction = nullptr;
    QTabBar* tabs = nullptr;
    QStackedWidget* pages = nullptr;
    QWidget* filterBar = nullptr;
    QPushButton* resetButton = nullptr;
    QList<FilterMenuButton*> filterMenus;
    QWidget* staleBanner = nullptr;
    QLabel* staleText = nullptr;
    QStackedWidget* deviceArea = nullptr;
    QWidget* loadingView = nullptr;
    QLabel* loadingText = nullptr;
    QLineEdit* search = nullptr;
    DeviceTableModel* model = nullptr;
    DeviceFilterProxy* proxy = nullptr;
    DeviceTableView* table = nullptr;
    QWidget* selectionBar = nullptr;
    QLabel* selectionBarCount = nullptr;
    QListWidget* servers = nullptr;
    DeviceDetailsPane* inspector = nullptr;
    QPointer<QMessageBox> errorAlert;
    QPointer<QMessageBox> fetchConfirmation;
    QToolButton* assignMenuButton = nullptr;
    QWidget* lookupNoticeRow = nullptr;
    QLabel* lookupNotice = nullptr;
    FetchProgressSheet* progressSheet = nullptr;
    bool syncingSelection = false;

    // One item per server, in list order, each assigning the selection to that server in a task of its own.
    void addServerItems(QMenu* menu) const {
        for (const MDMServer& server : view->dmsList()) {
            QObject::connect(menu->addAction(escapeMnemonic(server.name)), &QAction::triggered, view,
                             [v = QPointer<DashboardView>(view), server] { assignSelectedDevices(v, server); });
        }
    }
};

namespace {
QWidget* serverRow(const MDMServer& server, qsizetype count) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 6, 8, 6);
    auto* icon = new QLabel;
    icon->setPixmap(row->style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(24, 24));
    h->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel(server.name);
    name->setTextFormat(Qt::PlainText);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* countLabel = new QLabel(QStringLiteral("%1 Devices Assigned").arg(count));
    countLabel->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(name);
    texts->addWidget(countLabel);
    h->addLayout(texts, 1);
    return row;
}
} // namespace

DashboardWidget::DashboardWidget(const AppContext& context, QWidget* parent)
    : QWidget(parent), d(new DashboardWidgetPrivate) {
    d->view = new DashboardView(context, Item{}, std::nullopt, std::nullopt, std::nullopt, this);
    DashboardView* view = d->view;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Toolbar.
    d->toolbar = new QToolBar(this);
    d->toolbar->setObjectName(QStringLiteral("dashboardToolbar"));
    d->toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    d->toolbar->addWidget(spacer);
    QAction* loadDMS = d->toolbar->addAction(style()->standardIcon(QStyle::SP_DriveNetIcon), QStringLiteral("Load DMS"));
    loadDMS->setObjectName(QStringLiteral("loadDMSAction"));
    loadDMS->setToolTip(QStringLiteral("Fetch live DMS names"));
    connect(loadDMS, &QAction::triggered, view, &DashboardView::confirmLiveDMSFetch);
    QAction* bulk = d->toolbar->addAction(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QStringLiteral("Bulk Assign"));
    bulk->setEnabled(false); // reserved for the device operations
    d->selectedCount = new QLabel;
    d->selectedCount->setForegroundRole(QPalette::PlaceholderText);
    d->selectedCount->setContentsMargins(8, 0, 8, 0);
    d->selectedAction = d->toolbar->addWidget(d->selectedCount);
    QAction* exportAction = d->toolbar->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Export"));
    exportAction->setEnabled(false); // reserved for the device operations
    QAction* sync = d->toolbar->addAction(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Sync"));
    sync->setObjectName(QStringLiteral("syncAction"));
    connect(sync, &QAction::triggered, view, &DashboardView::startSync);
    outer->addWidget(d->toolbar);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    outer->addWidget(split, 1);

    auto* mainPane = new QWidget;
    mainPane->setMinimumWidth(600);
    auto* pane = new QVBoxLayout(mainPane);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->setSpacing(0);
    split->addWidget(mainPane);

    d->tabs = new QTabBar;
    d->tabs->setObjectName(QStringLiteral("viewTabs"));
    d->tabs->setAccessibleName(QStringLiteral("View"));
    d->tabs->setExpanding(false);
    d->tabs->setDrawBase(false);
    d->tabs->addTab(QString());
    d->tabs->addTab(QStringLiteral("DMS Servers"));
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(8, 8, 8, 8);
    tabRow->addStretch(1);
    tabRow->addWidget(d->tabs);
    tabRow->addStretch(1);
    pane->addLayout(tabRow);
    connect(d->tabs, &QTabBar::currentChanged, view, &DashboardView::setSelectedTab);

    d->pages = new QStackedWidget;
    pane->addWidget(d->pages, 1);

    // Devices page.
    auto* devicesPage = new QWidget;
    auto* devices = new QVBoxLayout(devicesPage);
    devices->setContentsMargins(0, 0, 0, 0);
    devices->setSpacing(0);

    d->filterBar = new QWidget;
    d->filterBar->setObjectName(QStringLiteral("filterBar"));
    auto* filters = new QHBoxLayout(d->filterBar);
    filters->setContentsMargins(8, 0, 8, 0);
    d->resetButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("Reset"));
    d->resetButton->setObjectName(QStringLiteral("resetFilters"));
    d->resetButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #d93025; color: white; border-radius: 5px; padding: 3px 10px; font-weight: 600; }"));
    connect(d->resetButton, &QPushButton::clicked, view, &DashboardView::resetFilters);
    filters->addWidget(d->resetButton);
    const QStringList titles = {QStringLiteral("Status"), QStringLiteral("DMS"),    QStringLiteral("Model"),
                                QStringLiteral("Storage"), QStringLiteral("Source"), QStringLiteral("Order")};
    for (const QString& title : titles) {
        auto* menu = new FilterMenuButton(title);
        menu->setObjectName(QStringLiteral("filter") + title);
        filters->addWidget(menu);
        d->filterMenus.append(menu);
        connect(menu, &FilterMenuButton::selectionChosen, view, [view, title](std::optional<QString> value) {
            DeviceFilters f = view->filters();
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
            view->setFilters(f);
        });
    }
    filters->addStretch(1);
    auto* filterScroll = new QScrollArea;
    filterScroll->setWidget(d->filterBar);
    filterScroll->setWidgetResizable(true);
    filterScroll->setFrameShape(QFrame::NoFrame);
    filterScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    filterScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    filterScroll->setFixedHeight(d->filterBar->sizeHint().height() + 8);
    devices->addWidget(filterScroll);

    d->staleBanner = new QWidget;
    d->staleBanner->setObjectName(QStringLiteral("staleBanner"));
    auto* banner = new QHBoxLayout(d->staleBanner);
    banner->setContentsMargins(12, 0, 12, 6);
    banner->setSpacing(6);
    auto* warn = new QLabel;
    warn->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(14, 14));
    d->staleText = new QLabel;
    d->staleText->setForegroundRole(QPalette::PlaceholderText);
    banner->addWidget(warn);
    banner->addWidget(d->staleText);
    banner->addStretch(1);
    devices->addWidget(d->staleBanner);

    // The closing text of the last live lookup, readable after its sheet has closed.
    d->lookupNoticeRow = new QWidget;
    d->lookupNoticeRow->setObjectName(QStringLiteral("lookupNoticeRow"));
    auto* noticeRow = new QHBoxLayout(d->lookupNoticeRow);
    noticeRow->setContentsMargins(12, 0, 12, 6);
    noticeRow->setSpacing(6);
    auto* info = new QLabel;
    info->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(14, 14));
    d->lookupNotice = plainLabel(QString());
    d->lookupNotice->setObjectName(QStringLiteral("lookupNotice"));
    d->lookupNotice->setForegroundRole(QPalette::PlaceholderText);
    auto* dismissNotice = new QToolButton;
    dismissNotice->setAutoRaise(true);
    dismissNotice->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    dismissNotice->setToolTip(QStringLiteral("Dismiss"));
    connect(dismissNotice, &QToolButton::clicked, view, [view] { view->setLiveLookupNotice(QString()); });
    noticeRow->addWidget(info);
    noticeRow->addWidget(d->lookupNotice);
    noticeRow->addStretch(1);
    noticeRow->addWidget(dismissNotice);
    devices->addWidget(d->lookupNoticeRow);

    d->deviceArea = new QStackedWidget;
    devices->addWidget(d->deviceArea, 1);

    d->loadingView = new QWidget;
    d->loadingView->setObjectName(QStringLiteral("loadingView"));
    auto* loading = new QVBoxLayout(d->loadingView);
    loading->setSpacing(12);
    loading->addStretch(1);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    d->loadingText = new QLabel;
    d->loadingText->setObjectName(QStringLiteral("syncStatus"));
    d->loadingText->setForegroundRole(QPalette::PlaceholderText);
    d->loadingText->setAlignment(Qt::AlignCenter);
    loading->addWidget(d->loadingText, 0, Qt::AlignHCenter);
    loading->addStretch(1);
    d->deviceArea->addWidget(d->loadingView);

    auto* tablePage = new QWidget;
    auto* tableColumn = new QVBoxLayout(tablePage);
    tableColumn->setContentsMargins(0, 0, 0, 0);
    tableColumn->setSpacing(0);
    d->search = new QLineEdit;
    d->search->setObjectName(QStringLiteral("searchField"));
    d->search->setPlaceholderText(QStringLiteral("Search..."));
    d->search->setClearButtonEnabled(true);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(8, 0, 8, 6);
    searchRow->addWidget(d->search);
    tableColumn->addLayout(searchRow);
    connect(d->search, &QLineEdit::textChanged, view, &DashboardView::setSearchText);

    d->model = new DeviceTableModel(this);
    d->proxy = new DeviceFilterProxy(this);
    d->proxy->setSourceModel(d->model);
    d->table = new DeviceTableView;
    d->table->setObjectName(QStringLiteral("deviceTable"));
    d->table->setModel(d->proxy);
    d->table->setItemDelegateForColumn(int(DeviceColumn::AssignedDMS), new DMSCellDelegate(d->table));
    d->table->horizontalHeader()->resizeSection(int(DeviceColumn::Status), 120);
    d->table->horizontalHeader()->setSectionResizeMode(int(DeviceColumn::Status), QHeaderView::Fixed);
    d->table->horizontalHeader()->resizeSection(int(DeviceColumn::Model), 170);
    d->table->horizontalHeader()->resizeSection(int(DeviceColumn::Serial), 140);
    d->table->horizontalHeader()->resizeSection(int(DeviceColumn::AssignedDMS), 170);
    tableColumn->addWidget(d->table, 1);

    d->selectionBar = new QWidget;
    d->selectionBar->setObjectName(QStringLiteral("selectionBar"));
    d->selectionBar->setAutoFillBackground(true);
    d->selectionBar->setBackgroundRole(QPalette::Button);
    d->selectionBar->setStyleSheet(QStringLiteral("#selectionBar { border-top: 1px solid palette(mid); }"));
    auto* bar = new QHBoxLayout(d->selectionBar);
    bar->setContentsMargins(8, 8, 8, 8);
    d->selectionBarCount = new QLabel;
    d->selectionBarCount->setForegroundRole(QPalette::PlaceholderText);
    bar->addWidget(d->selectionBarCount);
    bar->addStretch(1);
    auto* unassign = new QPushButton(QStringLiteral("Unassign Server"));
    unassign->setObjectName(QStringLiteral("unassignButton"));
    connect(unassign, &QPushButton::clicked, view, [v = QPointer<DashboardView>(view)] { unassignSelectedDevices(v); });
    bar->addWidget(unassign);
    d->assignMenuButton = new QToolButton(d->selectionBar);
    d->assignMenuButton->setObjectName(QStringLiteral("assignMenuButton"));
    d->assignMenuButton->setText(QStringLiteral("Assign to DMS"));
    d->assignMenuButton->setPopupMode(QToolButton::InstantPopup);
    d->assignMenuButton->setMenu(new QMenu(d->assignMenuButton));
    bar->addWidget(d->assignMenuButton);
    tableColumn->addWidget(d->selectionBar);
    d->deviceArea->addWidget(tablePage);

    d->pages->addWidget(devicesPage);

    // Servers page.
    d->servers = new QListWidget;
    d->servers->setObjectName(QStringLiteral("serversList"));
    d->servers->setSelectionMode(QAbstractItemView::NoSelection);
    d->pages->addWidget(d->servers);

    d->inspector = new DeviceDetailsPane;
    d->inspector->setObjectName(QStringLiteral("inspector"));
    split->addWidget(d->inspector);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);

    // Header clicks change the dashboard's sort order; the proxy follows it.
    d->table->horizontalHeader()->setSortIndicator(int(DeviceColumn::Date), Qt::DescendingOrder);
    connect(d->table->horizontalHeader(), &QHeaderView::sortIndicatorChanged, view,
            [view](int section, Qt::SortOrder order) {
                view->setSortOrder({DeviceSortKey{DeviceColumn(section), order == Qt::AscendingOrder}});
            });

    // Context menu: the actions apply to the dashboard's selection, never to the clicked rows.
    connect(d->table, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("deviceContextMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QMenu* assign = menu->addMenu(QStringLiteral("Assign to DMS..."));
        d->addServerItems(assign);
        connect(menu->addAction(QStringLiteral("Unassign Server")), &QAction::triggered, d->view,
                [v = QPointer<DashboardView>(d->view)] { unassignSelectedDevices(v); });
        menu->popup(d->table->viewport()->mapToGlobal(pos));
    });

    connect(d->table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                if (d->syncingSelection)
                    return;
                QSet<QString> serials;
                if (d->table->takeClearFlag()) {
                    for (const QModelIndex& index : d->table->selectionModel()->selectedRows())
                        serials.insert(index.data(DeviceTableModel::SerialRole).toString());
                } else {
                    serials = d->view->selectedDeviceIDs();
                    for (const QModelIndex& index : deselected.indexes())
                        if (index.column() == 0)
                            serials.remove(index.data(DeviceTableModel::SerialRole).toString());
                    for (const QModelIndex& index : selected.indexes())
                        if (index.column() == 0)
                            serials.insert(index.data(DeviceTableModel::SerialRole).toString());
                }
                d->syncingSelection = true;
                d->view->setSelectedDeviceIDs(serials);
                d->syncingSelection = false;
            });

    // State -> widgets.
    const auto refreshItem = [this] { setWindowTitle(d->view->item().name); };
    const auto refreshTabs = [this] {
        d->tabs->setTabText(0, QStringLiteral("Devices (%1)").arg(d->view->devices().size()));
        d->tabs->setCurrentIndex(qBound(0, d->view->selectedTab(), 1));
        d->pages->setVisible(d->view->selectedTab() == 0 || d->view->selectedTab() == 1);
        d->pages->setCurrentIndex(d->view->selectedTab() == 1 ? 1 : 0);
    };
    const auto refreshFilterBar = [this] {
        const FilterOptions options = d->view->filterOptions();
        const DeviceFilters& f = d->view->filters();
        d->resetButton->setVisible(f.anySet());
        const QList<std::pair<QStringList, std::optional<QString>>> menus = {
            {options.status, f.status}, {options.dms, f.dms},       {options.model, f.model},
            {options.storage, f.storage}, {options.source, f.source}, {options.order, f.order}};
        for (int i = 0; i < d->filterMenus.size(); ++i) {
            d->filterMenus[i]->setOptions(menus[i].first);
            d->filterMenus[i]->setSelection(menus[i].second);
        }
    };
    const auto refreshBanner = [this] {
        const qsizetype n = d->view->staleDMSDeviceAPIIDs().size();
        d->staleBanner->setVisible(n > 0);
        d->staleText->setText(QStringLiteral("%1 assigned devices have stale DMS cache").arg(n));
    };
    const auto refreshLoading = [this] {
        d->loadingText->setText(d->view->syncStatusText());
        d->deviceArea->setCurrentIndex(d->view->isLoading() ? 0 : 1);
    };
    const auto refreshServers = [this] {
        d->servers->clear();
        for (const MDMServer& server : d->view->dmsList()) {
            auto* item = new QListWidgetItem(d->servers);
            QWidget* row = serverRow(server, serverDeviceCount(d->view->devices(), server));
            item->setSizeHint(row->sizeHint());
            d->servers->setItemWidget(item, row);
        }
    };
    const auto refreshSelectionViews = [this] {
        const qsizetype n = d->view->selectedDeviceIDs().size();
        d->selectedCount->setText(n > 0 ? QStringLiteral("%1 Selected").arg(n) : QString());
        d->selectedAction->setVisible(n > 0);
        d->selectionBarCount->setText(QStringLiteral("%1 Selected").arg(n));
        d->selectionBar->setVisible(n > 0);
    };
    const auto refreshInspector = [this] {
        const std::optional<MSPDevice> device = d->view->selectedDevice();
        const bool shown = device && d->view->selectedTab() == 0;
        d->inspector->setVisible(shown);
        if (shown)
            d->inspector->showDevice(*device, d->view->realAppleCare(), d->view->realActivationLock(),
                                     d->view->realAssignmentDate(), d->view->inspectorDMSText(*device));
    };
    // Puts the dashboard's selection onto the visible rows.
    const auto applySelectionToTable = [this] {
        if (d->syncingSelection)
            return;
        d->syncingSelection = true;
        QItemSelection selection;
        for (const QString& serial : d->view->selectedDeviceIDs()) {
            const int row = d->model->rowOfSerial(serial);
            if (row < 0)
                continue;
            const QModelIndex index = d->proxy->mapFromSource(d->model->index(row, 0));
            if (index.isValid())
                selection.select(index, index.siblingAtColumn(kDeviceColumnCount - 1));
        }
        d->table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        d->table->takeClearFlag();
        d->syncingSelection = false;
    };
    const auto refreshCriteria = [this, applySelectionToTable] {
        d->syncingSelection = true;
        d->proxy->setCriteria(d->view->searchText(), d->view->filters(), d->view->dmsList());
        d->syncingSelection = false;
        applySelectionToTable();
    };

    connect(view, &DashboardView::itemChanged, this, refreshItem);
    connect(view, &DashboardView::devicesAboutToBeReworked, this, [this] {
        d->syncingSelection = true;
        d->model->setDevices({});
        d->syncingSelection = false;
    });
    connect(view, &DashboardView::devicesChanged, this,
            [this, refreshTabs, refreshFilterBar, refreshBanner, refreshServers, refreshInspector, applySelectionToTable] {
                d->syncingSelection = true;
                d->model->setDevices(d->view->devices());
                d->model->setStaleDeviceAPIIDs(d->view->staleDMSDeviceAPIIDs());
                d->syncingSelection = false;
                applySelectionToTable();
                refreshTabs();
                refreshFilterBar();
                refreshBanner();
                refreshServers();
                refreshInspector();
            });
    const auto refreshAssignMenu = [this] {
        QMenu* menu = d->assignMenuButton->menu();
        menu->clear();
        d->addServerItems(menu);
    };
    const auto refreshPresentations = [this] {
        const QString notice = d->view->liveLookupNotice();
        d->lookupNotice->setText(notice);
        d->lookupNoticeRow->setVisible(!notice.isEmpty());
        if (d->view->showFetchConfirmation() && !d->fetchConfirmation) {
            auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Load DMS Names?"),
                                        QStringLiteral("Load DMS Names?"), QMessageBox::NoButton, this);
            box->setObjectName(QStringLiteral("fetchConfirmation"));
            box->setInformativeText(fetchConfirmationMessage(d->view->fetchCandidateCount(), d->view->fetchTimeEstimate()));
            makePlainText(box);
            QPushButton* start = box->addButton(QStringLiteral("Start Fetch"), QMessageBox::DestructiveRole);
            box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            connect(box, &QMessageBox::finished, d->view, [box, start, v = QPointer<DashboardView>(d->view)] {
                if (!v)
                    return;
                const bool go = box->clickedButton() == start;
                v->dismissFetchConfirmation();
                // Not kept: the run goes on to its end by itself.
                if (go)
                    fetchLiveDMSNames(v);
            });
            d->fetchConfirmation = box;
            box->open();
        }
    };
    d->progressSheet = new FetchProgressSheet(view, this);
    connect(view, &DashboardView::presentationChanged, this, refreshPresentations);
    connect(view, &DashboardView::dmsListChanged, this, [this, refreshFilterBar, refreshServers, refreshCriteria, refreshAssignMenu] {
        refreshAssignMenu();
        d->model->setDmsList(d->view->dmsList());
        refreshCriteria();
        refreshFilterBar();
        refreshServers();
    });
    connect(view, &DashboardView::loadingChanged, this, refreshLoading);
    connect(view, &DashboardView::searchTextChanged, this, [this, refreshCriteria] {
        if (d->search->text() != d->view->searchText())
            d->search->setText(d->view->searchText());
        refreshCriteria();
    });
    connect(view, &DashboardView::filtersChanged, this, [refreshCriteria, refreshFilterBar] {
        refreshCriteria();
        refreshFilterBar();
    });
    connect(view, &DashboardView::sortOrderChanged, this, [this, applySelectionToTable] {
        d->syncingSelection = true;
        d->proxy->applySortOrder(d->view->sortOrder());
        d->syncingSelection = false;
        applySelectionToTable();
    });
    connect(view, &DashboardView::selectionChanged, this, [applySelectionToTable, refreshSelectionViews, refreshInspector] {
        applySelectionToTable();
        refreshSelectionViews();
        refreshInspector();
    });
    connect(view, &DashboardView::selectedTabChanged, this, [refreshTabs, refreshInspector] {
        refreshTabs();
        refreshInspector();
    });
    connect(view, &DashboardView::inspectorChanged, this, refreshInspector);
    connect(view, &DashboardView::errorChanged, this, [this] {
        if (!d->view->showError())
            return;
        if (d->errorAlert) {
            d->errorAlert->setInformativeText(d->view->errorAlertMessage());
            return;
        }
        d->errorAlert = showAlert(this, QStringLiteral("Sync Error"), d->view->errorAlertMessage(),
                                  [view = QPointer<DashboardView>(d->view)] {
                                      if (view)
                                          view->dismissError();
                                  });
    });

    d->proxy->applySortOrder(view->sortOrder());
    refreshItem();
    refreshTabs();
    refreshFilterBar();
    refreshBanner();
    refreshLoading();
    refreshSelectionViews();
    refreshInspector();
    refreshAssignMenu();
    refreshPresentations();
}

DashboardWidget::~DashboardWidget() { delete d; }

void DashboardWidget::setOrganization(const Item& item) { d->view->setOrganization(item); }

void DashboardWidget::applyRefreshRequest(QUuid requestID) { d->view->applyRefreshRequest(requestID); }

void DashboardWidget::applyFocusRequest(QUuid requestID, QString serialNumber) {
    d->view->applyFocusRequest(requestID, std::move(serialNumber));
}

DashboardView* DashboardWidget::view() const { return d->view; }
