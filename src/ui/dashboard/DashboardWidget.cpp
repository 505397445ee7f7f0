#include "ui/dashboard/DashboardWidget.h"

#include "dashboard/DashboardView.h"
#include "operations/DeviceAssignment.h"
#include "operations/LiveDMSLookup.h"
#include "common/WorkTracker.h"
#include "ui/Alerts.h"
#include "ui/PlainText.h"
#include "ui/operations/FetchProgressSheet.h"
#include "ui/dashboard/DeviceTableModel.h"
#include "ui/dashboard/DeviceTableView.h"
#include "ui/dashboard/FilterMenuButton.h"
#include "ui/dashboard/DeviceDetailsPane.h"
#include "operations/BulkAssignment.h"
#include "ui/PlainText.h"
#include "ui/operations/BulkAssignSheet.h"
#include "ui/operations/ExportOptionsSheet.h"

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
    QStackedWidget* serversPage = nullptr;
    QListWidget* servers = nullptr;
    QList<QLabel*> serverCounts;
    DeviceDetailsPane* inspector = nullptr;
    QPointer<QMessageBox> errorAlert;
    QPointer<QMessageBox> fetchConfirmation;
    QToolButton* assignMenuButton = nullptr;
    QWidget* lookupNoticeRow = nullptr;
    QLabel* lookupNotice = nullptr;
    FetchProgressSheet* progressSheet = nullptr;
    bool syncingSelection = false;

    // Where the keyboard and the eye were in the table before its rows were read anew: the current device,
    // the device in the top row and the scroll value, restored once the new rows are in.
    struct Position {
        QString currentSerial;
        QString topSerial;
        int scrollValue = 0;
    };
    std::optional<Position> position;
    // The table shows no rows while a sync reworks the list; it reads them once the sync is over, and the
    // option lists and server counts with them.
    bool rowsPending = false;
    bool talliesPending = false;
    QUuid shownOrganization;

    void rememberPosition() {
        if (position || model->rowCount() == 0)
            return;
        Position p;
        p.currentSerial = table->currentIndex().data(DeviceTableModel::SerialRole).toString();
        p.topSerial = table->indexAt(QPoint(1, 1)).data(DeviceTableModel::SerialRole).toString();
        p.scrollValue = table->verticalScrollBar()->value();
        position = p;
    }
    QModelIndex rowOf(const QString& serial) const {
        if (serial.isEmpty())
            return {};
        const int row = model->rowOfSerial(serial);
        return row < 0 ? QModelIndex() : proxy->mapFromSource(model->index(row, 0));
    }
    void restorePosition() {
        if (!position || model->rowCount() == 0)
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
    // Export and bulk assignment.
    QLabel* exportStatusLine = nullptr;
    QAction* exportStatusAction = nullptr;
    QPointer<ExportOptionsSheet> exportSheet;
    QPointer<BulkAssignSheet> bulkSheet;
    bool saveOffered = false;
    std::function<QString(const QString&)> savePathProvider;

    void refreshPresentations(DashboardWidget* widget);
    void offerSave(DashboardWidget* widget);

    // One item per server, in list order, each assigning the selection to that server in a task of its own.
    void addServerItems(QMenu* menu) const {
        for (const MDMServer& server : view->dmsList()) {
            QObject::connect(menu->addAction(escapeMnemonic(server.name)), &QAction::triggered, view,
                             [v = QPointer<DashboardView>(view), server] { assignSelectedDevices(v, server); });
        }
    }
};

namespace {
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
        view->setExportStatusText(QStringLiteral("Couldn't save ") + QFileInfo(path).fileName() + QStringLiteral(": ") +
                                  *error);
}
} // namespace

void DashboardWidgetPrivate::refreshPresentations(DashboardWidget* widget) {
    if (view->isExportConfigPresented() && !exportSheet) {
        exportSheet = new ExportOptionsSheet(view, widget);
        exportSheet->open();
    } else if (!view->isExportConfigPresented()) {
        dismissSheet(exportSheet);
    }
    if (view->isBulkSheetPresented() && !bulkSheet) {
        QPointer<DashboardView> target(view);
        // The sheet works on the organization it was opened for. Once the dashboard shows another one, its
        // refetch would read these device IDs through the other organization's client and write them into
        // that organization's list and index, so the hand-off is dropped.
        const quint64 generation = view->generation();
        auto* model = new BulkAssignmentModel(view->context(), view->item(), view->dmsList(), view->devices(),
                                              [target, generation](QStringList ids) {
                                                  if (target && target->isCurrent(generation))
                                                      target->bulkAssignmentCompleted(ids);
                                              });
        model->setCoordinator(view->coordinator());
        bulkSheet = new BulkAssignSheet(model, widget);
        QObject::connect(bulkSheet, &BulkAssignSheet::closeRequested, view,
                         [target] { if (target) target->setBulkSheetPresented(false); });
        bulkSheet->open();
    } else if (!view->isBulkSheetPresented()) {
        dismissSheet(bulkSheet);
    }
    if (view->isExporting() && !saveOffered) {
        saveOffered = true;
        // Out of the signal that raised the flag, so the dialog's outcome never lands inside it.
        QMetaObject::invokeMethod(widget, [this, widget] { offerSave(widget); }, Qt::QueuedConnection);
    }
    // While the progress sheet shows the texts (an export may set one per device) the line stays hidden
    // and untouched.
    // A live lookup's closing text already stands in its own notice row above the table.
    const bool showStatus = !view->isExportGenerating() && !view->exportStatusText().isEmpty() &&
                            view->exportStatusText() != view->liveLookupNotice();
    if (showStatus)
        exportStatusLine->setText(view->exportStatusText());
    exportStatusAction->setVisible(showStatus);
}

void DashboardWidgetPrivate::offerSave(DashboardWidget* widget) {
    QPointer<DashboardView> target(view);
    const CSVFile document = view->document().value_or(CSVFile{});
    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                  .filePath(view->exportFileName());
    const auto closed = [this, target] {
        saveOffered = false;
        if (target)
            target->setExporting(false);
    };
    if (savePathProvider) {
        storeDocument(target, savePathProvider(suggested), document);
        closed();
        return;
    }
    auto* dialog = new QFileDialog(widget, QStringLiteral("Export Inventory"), suggested,
                                   documentNameFilter(CSVFile::kType));
    dialog->setObjectName(QStringLiteral("exportSaveDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(documentSuffix(CSVFile::kType));
    dialog->selectFile(suggested);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::fileSelected, widget,
                     [target, document](const QString& path) { storeDocument(target, path, document); });
    QObject::connect(dialog, &QDialog::finished, widget, closed);
    dialog->open();
}

namespace {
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
    // The latest export outcome that needs saying once its sheet is closed ("Couldn't save ...").
    d->exportStatusLine = plainLabel(QString());
    d->exportStatusLine->setObjectName(QStringLiteral("exportStatusLine"));
    d->exportStatusLine->setContentsMargins(8, 0, 8, 0);
    d->exportStatusAction = d->toolbar->addWidget(d->exportStatusLine);
    d->exportStatusAction->setVisible(false);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    d->toolbar->addWidget(spacer);
    QAction* loadDMS = d->toolbar->addAction(style()->standardIcon(QStyle::SP_DriveNetIcon), QStringLiteral("Load DMS"));
    loadDMS->setObjectName(QStringLiteral("loadDMSAction"));
    loadDMS->setToolTip(QStringLiteral("Fetch live DMS names"));
    connect(loadDMS, &QAction::triggered, view, &DashboardView::confirmLiveDMSFetch);
    QAction* bulk = d->toolbar->addAction(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QStringLiteral("Bulk Assign"));
    bulk->setObjectName(QStringLiteral("bulkAssignAction"));
    connect(bulk, &QAction::triggered, view, [view] { view->setBulkSheetPresented(true); });
    d->selectedCount = plainLabel(QString());
    d->selectedCount->setForegroundRole(QPalette::PlaceholderText);
    d->selectedCount->setContentsMargins(8, 0, 8, 0);
    d->selectedAction = d->toolbar->addWidget(d->selectedCount);
    QAction* exportAction = d->toolbar->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Export"));
    exportAction->setObjectName(QStringLiteral("exportAction"));
    connect(exportAction, &QAction::triggered, view, [view] { view->setExportConfigPresented(true); });
    QAction* sync = d->toolbar->addAction(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Sync"));
    sync->setObjectName(QStringLiteral("syncAction"));
    connect(sync, &QAction::triggered, view, &DashboardView::startSync);
    // Keyboard users reach the toolbar's buttons with Tab, as in the main window's toolbar.
    for (QAction* action : d->toolbar->actions())
        if (QWidget* button = d->toolbar->widgetForAction(action); qobject_cast<QToolButton*>(button))
            button->setFocusPolicy(Qt::TabFocus);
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
    // The filter menus take the keyboard themselves; the strip holding them does not.
    filterScroll->setFocusPolicy(Qt::NoFocus);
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
    d->staleText = plainLabel(QString());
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
    d->loadingText = plainLabel(QString());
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
    d->search->setAccessibleName(QStringLiteral("Search Devices"));
    d->search->setClearButtonEnabled(true);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(8, 0, 8, 6);
    searchRow->addWidget(d->search);
    tableColumn->addLayout(searchRow);
    connect(d->search, &QLineEdit::textChanged, view, &DashboardView::setSearchText);

    d->model = new DeviceTableModel(this);
    d->model->attach(&view->devices(), &view->staleDMSDeviceAPIIDs());
    d->proxy = new DeviceFilterProxy(this);
    d->proxy->setSourceModel(d->model);
    d->table = new DeviceTableView;
    d->table->setObjectName(QStringLiteral("deviceTable"));
    d->table->setAccessibleName(QStringLiteral("Devices"));
    d->table->setModel(d->proxy);
    d->table->setItemDelegateForColumn(int(DeviceColumn::AssignedDMS), new DMSCellDelegate(d->table));
    QHeaderView* header = d->table->horizontalHeader();
    header->resizeSection(int(DeviceColumn::Status), 120);
    header->setSectionResizeMode(int(DeviceColumn::Status), QHeaderView::Fixed);
    header->resizeSection(int(DeviceColumn::Serial), 140);
    header->resizeSection(int(DeviceColumn::AssignedDMS), 170);
    // The spare width goes to Model, whose texts are the longest; Date holds an abbreviated date only.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(int(DeviceColumn::Model), QHeaderView::Stretch);
    header->resizeSection(int(DeviceColumn::Date),
                          d->table->fontMetrics().horizontalAdvance(QStringLiteral("Sep 30, 2026")) + 36);
    tableColumn->addWidget(d->table, 1);

    d->selectionBar = new QWidget;
    d->selectionBar->setObjectName(QStringLiteral("selectionBar"));
    d->selectionBar->setAutoFillBackground(true);
    d->selectionBar->setBackgroundRole(QPalette::Button);
    d->selectionBar->setStyleSheet(QStringLiteral("#selectionBar { border-top: 1px solid palette(mid); }"));
    auto* bar = new QHBoxLayout(d->selectionBar);
    bar->setContentsMargins(8, 8, 8, 8);
    d->selectionBarCount = plainLabel(QString());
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

    // Servers page: the list, or a note when the organization has no servers.
    d->serversPage = new QStackedWidget;
    d->servers = new QListWidget;
    d->servers->setObjectName(QStringLiteral("serversList"));
    d->servers->setAccessibleName(QStringLiteral("DMS Servers"));
    d->servers->setSelectionMode(QAbstractItemView::NoSelection);
    d->serversPage->addWidget(d->servers);
    QLabel* noServers = plainLabel(QStringLiteral("No DMS Servers"));
    noServers->setObjectName(QStringLiteral("noServers"));
    noServers->setAlignment(Qt::AlignCenter);
    noServers->setForegroundRole(QPalette::PlaceholderText);
    QFont noServersFont = noServers->font();
    noServersFont.setPointSizeF(noServersFont.pointSizeF() * 1.2);
    noServers->setFont(noServersFont);
    d->serversPage->addWidget(noServers);
    d->pages->addWidget(d->serversPage);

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
        d->serverCounts.clear();
        const QList<MDMServer>& list = d->view->dmsList();
        // During a sync the counts follow at its end (refreshServerCounts).
        const QList<qsizetype> counts = d->view->isLoading() ? QList<qsizetype>() : d->view->serverDeviceCounts();
        for (qsizetype i = 0; i < list.size(); ++i) {
            auto* item = new QListWidgetItem(d->servers);
            QWidget* row = serverRow(list[i], counts.value(i));
            item->setSizeHint(row->sizeHint());
            d->servers->setItemWidget(item, row);
            d->serverCounts.append(row->findChild<QLabel*>(QStringLiteral("serverCount")));
        }
        d->serversPage->setCurrentIndex(list.isEmpty() ? 1 : 0);
    };
    // Counts change far more often than the servers: only the count texts are set again.
    const auto refreshServerCounts = [this] {
        const QList<qsizetype>& counts = d->view->serverDeviceCounts();
        for (qsizetype i = 0; i < d->serverCounts.size() && i < counts.size(); ++i)
            d->serverCounts[i]->setText(serverCountText(counts[i]));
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

    // Reads the list into the table anew, keeping the current device, the selection and the scroll position.
    const auto readRows = [this, applySelectionToTable] {
        d->rememberPosition();
        d->syncingSelection = true;
        d->model->reload();
        d->syncingSelection = false;
        d->rowsPending = false;
        // An empty list (another organization about to load) has no position to keep.
        if (d->model->rowCount() == 0)
            d->position.reset();
        applySelectionToTable();
        d->restorePosition();
    };
    // Shows no rows until readRows; the position of the rows shown last is kept for then.
    const auto dropRows = [this] {
        d->rememberPosition();
        d->syncingSelection = true;
        d->model->clear();
        d->syncingSelection = false;
        d->rowsPending = true;
    };

    connect(view, &DashboardView::itemChanged, this, [this, refreshItem] {
        // Another organization's rows have nothing to keep a position in.
        if (d->view->item().id != d->shownOrganization) {
            d->shownOrganization = d->view->item().id;
            d->position.reset();
        }
        refreshItem();
    });
    connect(view, &DashboardView::devicesAboutToBeReworked, this, dropRows);
    connect(view, &DashboardView::deviceListReplaced, this,
            [this, readRows, dropRows, refreshTabs, refreshBanner, refreshInspector] {
                // While a sync runs the table is hidden behind the progress view, and the run hands over
                // its list twice: the table reads the rows once, at its end.
                if (d->view->isLoading())
                    dropRows();
                else
                    readRows();
                refreshTabs();
                refreshBanner();
                refreshInspector();
            });
    connect(view, &DashboardView::devicesUpdated, this, [this, refreshInspector](const QList<qsizetype>& positions) {
        if (!d->rowsPending) {
            d->syncingSelection = true;
            d->model->updateRows(positions);
            d->syncingSelection = false;
        }
        // The inspector follows only a change of the device it shows.
        const QSet<QString>& selected = d->view->selectedDeviceIDs();
        if (selected.size() != 1)
            return;
        const QList<MSPDevice>& devices = d->view->devices();
        for (qsizetype p : positions) {
            if (p < devices.size() && devices.at(p).serialNumber == *selected.cbegin()) {
                refreshInspector();
                return;
            }
        }
    });
    connect(view, &DashboardView::staleMarksChanged, this, [this, refreshBanner](const QList<qsizetype>& positions) {
        if (!d->rowsPending)
            d->model->updateStaleRows(positions);
        refreshBanner();
    });
    const auto refreshTallies = [this, refreshFilterBar, refreshServerCounts] {
        if (d->view->isLoading()) {
            d->talliesPending = true;
            return;
        }
        d->talliesPending = false;
        refreshFilterBar();
        refreshServerCounts();
    };
    connect(view, &DashboardView::filterOptionsChanged, this, refreshTallies);
    connect(view, &DashboardView::serverCountsChanged, this, refreshTallies);
    const auto refreshAssignMenu = [this] {
        QMenu* menu = d->assignMenuButton->menu();
        menu->clear();
        d->addServerItems(menu);
    };
    const auto refreshLookupPresentations = [this] {
        const QString notice = d->view->liveLookupNotice();
        d->lookupNotice->setText(notice);
        d->lookupNoticeRow->setVisible(!notice.isEmpty());
        if (d->view->showFetchConfirmation() && !d->fetchConfirmation) {
            auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Load DMS Names?"),
                                        QStringLiteral("Load DMS Names?"), QMessageBox::NoButton, this);
            box->setObjectName(QStringLiteral("fetchConfirmation"));
            box->setInformativeText(fetchConfirmationMessage(d->view->fetchCandidateCount(), d->view->fetchTimeEstimate()));
            makePlainText(box);
            widenAlert(box);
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
    connect(view, &DashboardView::presentationChanged, this, refreshLookupPresentations);
    connect(view, &DashboardView::dmsListChanged, this, [this, refreshServers, refreshCriteria, refreshAssignMenu] {
        refreshAssignMenu();
        d->model->setDmsList(d->view->dmsList());
        refreshCriteria();
        refreshServers();
    });
    connect(view, &DashboardView::loadingChanged, this, [this, refreshLoading, readRows, refreshTallies] {
        refreshLoading();
        if (d->view->isLoading())
            return;
        if (d->rowsPending)
            readRows();
        if (d->talliesPending)
            refreshTallies();
    });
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
    connect(view, &DashboardView::presentationChanged, this, [this] { d->refreshPresentations(this); });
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
    refreshServers();
    refreshInspector();
    refreshAssignMenu();
    refreshLookupPresentations();
}

DashboardWidget::~DashboardWidget() { delete d; }

void DashboardWidget::setOrganization(const Item& item) { d->view->setOrganization(item); }

void DashboardWidget::applyRefreshRequest(QUuid requestID) { d->view->applyRefreshRequest(requestID); }

void DashboardWidget::applyFocusRequest(QUuid requestID, QString serialNumber) {
    d->view->applyFocusRequest(requestID, std::move(serialNumber));
}

DashboardView* DashboardWidget::view() const { return d->view; }

void DashboardWidget::setSavePathProvider(std::function<QString(const QString&)> provider) {
    d->savePathProvider = std::move(provider);
}
