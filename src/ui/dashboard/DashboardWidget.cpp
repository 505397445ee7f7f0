#include "ui/dashboard/DashboardWidget.h"

#include "dashboard/DashboardSync.h"
#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "dashboard/LiveDeviceDetails.h"
#include "dashboard/OperationProgress.h"
#include "operations/InventoryExport.h"
#include "ui/Alerts.h"
#include "ui/ButtonKeys.h"
#include "ui/ScreenFit.h"
#include "ui/dashboard/DMSServersPage.h"
#include "ui/dashboard/DashboardSheets.h"
#include "ui/dashboard/DashboardToolbar.h"
#include "ui/dashboard/DeviceDetailsPane.h"
#include "ui/dashboard/DeviceFilterProxy.h"
#include "ui/dashboard/DeviceFilterStrip.h"
#include "ui/dashboard/DeviceTablePage.h"
#include "ui/dashboard/LoadingView.h"
#include "ui/dashboard/NoticeRow.h"
#include "ui/operations/FetchProgressSheet.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>

class DashboardWidgetPrivate {
public:
    DashboardWidget* q = nullptr;
    DashboardView* view = nullptr;
    DeviceListModel* deviceList = nullptr;
    InventoryExporter* exporter = nullptr;

    // ---- the screen, part by part
    DashboardToolbar* toolbar = nullptr;
    QTabBar* tabs = nullptr;
    QStackedWidget* pages = nullptr;
    DeviceFilterStrip* filterStrip = nullptr;
    NoticeRow* staleBanner = nullptr;
    NoticeRow* lookupNoticeRow = nullptr;
    QStackedWidget* deviceArea = nullptr;
    LoadingView* loadingView = nullptr;
    DeviceTablePage* tablePage = nullptr;
    DMSServersPage* serversPage = nullptr;
    QSplitter* split = nullptr;
    QWidget* mainPane = nullptr;
    DeviceDetailsPane* inspector = nullptr;
    FetchProgressSheet* progressSheet = nullptr;

    // ---- presentations
    QPointer<QMessageBox> errorAlert;
    std::unique_ptr<DashboardSheets> sheets;

    // The option lists and server counts are not read while a sync reworks the list; they are read once
    // the sync is over, with the table's rows.
    bool talliesPending = false;
    QUuid shownOrganization;

    // The width the window keeps beside the dashboard, and the window and screen the panes are fitted to.
    int widthBeside = 0;
    QPointer<QWindow> fittedWindow;
    bool followingScreens = false;

    // Builders of the screen's parts.
    DashboardToolbar* buildToolbar();
    QWidget* buildMainPane();
    QWidget* buildDevicesPage();
    void connectState();
    void connectDeviceList();
    void connectOperations();
    void connectViewState();
    void refreshAll();
    void fitPanes();
    void followScreen();
    void followScreens();
    void watchScreenArea(QScreen* screen);

    // State -> widgets.
    void refreshItem();
    void refreshTabs();
    void refreshBanner();
    void refreshLoading();
    void refreshServers();
    void refreshTallies();
    void refreshSelectionViews();
    void refreshInspector();
    void refreshLookupNotice();
};

// ---- building the screen

DashboardToolbar* DashboardWidgetPrivate::buildToolbar() {
    toolbar = new DashboardToolbar(q);
    QObject::connect(toolbar, &DashboardToolbar::loadDMSRequested, q, [this] { sheets->confirmLiveDMSFetch(); });
    QObject::connect(toolbar, &DashboardToolbar::bulkAssignRequested, q,
                     [this] { sheets->setBulkSheetPresented(true); });
    QObject::connect(toolbar, &DashboardToolbar::exportRequested, q,
                     [this] { sheets->setExportOptionsPresented(true); });
    QObject::connect(toolbar, &DashboardToolbar::syncRequested, view, &DashboardView::startSync);
    return toolbar;
}

// The tabs over the two pages: the devices (filters, banners, the table or the sync's progress) and the
// servers.
QWidget* DashboardWidgetPrivate::buildMainPane() {
    mainPane = new QWidget;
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
    pages->addWidget(buildDevicesPage());
    serversPage = new DMSServersPage;
    pages->addWidget(serversPage);
    return mainPane;
}

QWidget* DashboardWidgetPrivate::buildDevicesPage() {
    auto* devicesPage = new QWidget;
    auto* devices = new QVBoxLayout(devicesPage);
    devices->setContentsMargins(0, 0, 0, 0);
    devices->setSpacing(0);
    filterStrip = new DeviceFilterStrip(view);
    devices->addWidget(filterStrip);

    staleBanner = new NoticeRow(QStyle::SP_MessageBoxWarning, false);
    staleBanner->setObjectName(QStringLiteral("staleBanner"));
    devices->addWidget(staleBanner);

    // The closing text of the last live lookup, readable after its sheet has closed.
    lookupNoticeRow = new NoticeRow(QStyle::SP_MessageBoxInformation, true);
    lookupNoticeRow->setObjectName(QStringLiteral("lookupNoticeRow"));
    lookupNoticeRow->textLabel()->setObjectName(QStringLiteral("lookupNotice"));
    QObject::connect(lookupNoticeRow, &NoticeRow::dismissRequested, view,
                     [v = view] { v->progress().setLiveLookupNotice(QString()); });
    devices->addWidget(lookupNoticeRow);

    deviceArea = new QStackedWidget;
    devices->addWidget(deviceArea, 1);
    loadingView = new LoadingView;
    deviceArea->addWidget(loadingView);
    tablePage = new DeviceTablePage(view);
    deviceArea->addWidget(tablePage);
    return devicesPage;
}

// The state's signals, each to the parts of the screen that show it.
void DashboardWidgetPrivate::connectState() {
    connectDeviceList();
    connectOperations();
    connectViewState();
}

void DashboardWidgetPrivate::connectDeviceList() {
    QObject::connect(view, &DashboardView::itemChanged, q, [this] {
        // Another organization's rows have nothing to keep a position in.
        if (view->item().id != shownOrganization) {
            shownOrganization = view->item().id;
            tablePage->forgetPosition();
            tablePage->fitColumnsAnew();
        }
        refreshItem();
    });

    QObject::connect(deviceList, &DeviceListModel::deviceListReplaced, q, [this] {
        tablePage->rowsReplaced();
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
        tablePage->refreshAssignMenu();
        tablePage->refreshCriteria();
        refreshServers();
    });
}

// The live lookup's and the export's progress, and the sheets they raise.
void DashboardWidgetPrivate::connectOperations() {
    OperationProgress* progress = &view->progress();
    QObject::connect(progress, &OperationProgress::changed, q, [this] { refreshLookupNotice(); });
    progressSheet = new FetchProgressSheet(progress, q);
    QObject::connect(progress, &OperationProgress::changed, q,
                     [this] { toolbar->refreshStatusLine(view->progress()); });
    QObject::connect(exporter, &InventoryExporter::started, q, [this] { sheets->setExportOptionsPresented(false); });
    QObject::connect(exporter, &InventoryExporter::exportingChanged, q, [this] { sheets->refresh(); });
}

// The sync, the criteria, the selection and the tab.
void DashboardWidgetPrivate::connectViewState() {
    QObject::connect(&view->sync(), &DashboardSync::loadingChanged, q, [this] {
        // While a sync runs the table is hidden behind the progress view, and the run hands over its list
        // twice: the table lets go of the rows and reads them once, at its end.
        if (view->isLoading())
            tablePage->dropRows();
        refreshLoading();
        if (view->isLoading())
            return;
        if (tablePage->rowsPending())
            tablePage->readRows();
        if (talliesPending)
            refreshTallies();
    });
    QObject::connect(view, &DashboardView::searchTextChanged, q, [this] {
        tablePage->showSearchText();
        tablePage->refreshCriteria();
    });
    QObject::connect(view, &DashboardView::filtersChanged, q, [this] {
        tablePage->refreshCriteria();
        filterStrip->refresh();
    });
    QObject::connect(view, &DashboardView::sortOrderChanged, q, [this] { tablePage->applySortOrder(); });
    QObject::connect(view, &DashboardView::selectionChanged, q, [this] {
        tablePage->applySelectionToTable();
        refreshSelectionViews();
        refreshInspector();
    });
    QObject::connect(view, &DashboardView::focusRequestApplied, q,
                     [this](const QString& serial) { tablePage->focusDevice(serial); });
    QObject::connect(view, &DashboardView::selectedTabChanged, q, [this] {
        refreshTabs();
        refreshInspector();
    });
    QObject::connect(&view->inspector(), &LiveDeviceDetails::changed, q, [this] { refreshInspector(); });
    QObject::connect(view, &DashboardView::errorChanged, q, [this] {
        if (!view->showError())
            return;
        if (errorAlert) {
            errorAlert->setInformativeText(view->errorAlertMessage());
            return;
        }
        errorAlert =
            showAlert(q, QStringLiteral("Sync Error"), view->errorAlertMessage(), [v = QPointer<DashboardView>(view)] {
                if (v)
                    v->dismissError();
            });
    });
}

void DashboardWidgetPrivate::refreshAll() {
    tablePage->proxy()->applySortOrder(view->sortOrder());
    refreshItem();
    refreshTabs();
    filterStrip->refresh();
    refreshBanner();
    refreshLoading();
    refreshSelectionViews();
    refreshServers();
    refreshInspector();
    tablePage->refreshAssignMenu();
    refreshLookupNotice();
}

// ---- state -> widgets

void DashboardWidgetPrivate::refreshItem() {
    q->setWindowTitle(view->item().name);
}

void DashboardWidgetPrivate::refreshTabs() {
    tabs->setTabText(0, QStringLiteral("Devices (%1)").arg(deviceList->devices().size()));
    tabs->setCurrentIndex(qBound(0, view->selectedTab(), 1));
    pages->setVisible(view->selectedTab() == 0 || view->selectedTab() == 1);
    pages->setCurrentIndex(view->selectedTab() == 1 ? 1 : 0);
}

void DashboardWidgetPrivate::refreshBanner() {
    const qsizetype n = deviceList->staleDMSDeviceAPIIDs().size();
    staleBanner->setVisible(n > 0);
    staleBanner->setText(QStringLiteral("%1 assigned devices have stale DMS cache").arg(n));
}

void DashboardWidgetPrivate::refreshLoading() {
    loadingView->setStatusText(view->sync().syncStatusText());
    deviceArea->setCurrentIndex(view->isLoading() ? 0 : 1);
}

void DashboardWidgetPrivate::refreshServers() {
    // During a sync the counts follow at its end (refreshTallies).
    const QList<qsizetype> counts = view->isLoading() ? QList<qsizetype>() : deviceList->serverDeviceCounts();
    serversPage->showServers(deviceList->dmsList(), counts);
}

void DashboardWidgetPrivate::refreshTallies() {
    if (view->isLoading()) {
        talliesPending = true;
        return;
    }
    talliesPending = false;
    filterStrip->refresh();
    serversPage->showCounts(deviceList->serverDeviceCounts());
}

void DashboardWidgetPrivate::refreshSelectionViews() {
    const qsizetype n = view->selectedDeviceIDs().size();
    toolbar->showSelectedCount(n);
    tablePage->showSelectionCount(n);
}

void DashboardWidgetPrivate::refreshInspector() {
    const std::optional<MSPDevice> device = view->selectedDevice();
    const bool shown = device && view->selectedTab() == 0;
    inspector->setVisible(shown);
    if (shown) {
        const LiveDeviceDetails& details = view->inspector();
        inspector->showDevice(*device, details.realAppleCare(), details.realActivationLock(),
                              details.realAssignmentDate(), details.dmsText(*device));
    }
}

void DashboardWidgetPrivate::refreshLookupNotice() {
    const QString notice = view->progress().liveLookupNotice();
    lookupNoticeRow->setText(notice);
    lookupNoticeRow->setVisible(!notice.isEmpty());
}

// The device list and the inspector are 600 and 280 wide at least where the screen has room for both
// beside what the window shows next to the dashboard. Where it has not, the list gives way first (its table
// scrolls sideways), down to 300, then the inspector, down to 220.
void DashboardWidgetPrivate::fitPanes() {
    const int besides = widthBeside + split->handleWidth();
    const int list = ScreenFit::boundedWidth(q, 600, 300, besides + 280);
    mainPane->setMinimumWidth(list);
    inspector->setMinimumWidth(ScreenFit::boundedWidth(q, 280, 220, besides + list));
}

// The panes are fitted again whenever the window's screen changes (the window moved, or its monitor was
// unplugged), whenever a screen's room does, and whenever a screen comes or goes: widths fitted to a large
// monitor would keep the window wider than a laptop's screen.
void DashboardWidgetPrivate::followScreen() {
    followScreens();
    QWindow* window = q->window()->windowHandle();
    if (!window || window == fittedWindow)
        return;
    if (fittedWindow)
        QObject::disconnect(fittedWindow, &QWindow::screenChanged, q, nullptr);
    fittedWindow = window;
    QObject::connect(window, &QWindow::screenChanged, q, [this] { fitPanes(); });
    // The dashboard may have been built for another screen than the one its window shows on.
    fitPanes();
}

// A monitor unplugged and another plugged in where the window stands (a laptop's lid closed at a docking
// station) need not move the window nor change its screen as Qt tells it: the window stays where it is, now
// over the screen that came. Whichever screen the window stands over is looked at again once Qt has settled
// the change (the screen that goes is still listed while it is said to go).
void DashboardWidgetPrivate::followScreens() {
    if (followingScreens)
        return;
    followingScreens = true;
    const auto fitSoon = [this] {
        QMetaObject::invokeMethod(
            q, [this] { fitPanes(); }, Qt::QueuedConnection);
    };
    QObject::connect(qGuiApp, &QGuiApplication::screenAdded, q, [this, fitSoon](QScreen* screen) {
        watchScreenArea(screen);
        fitSoon();
    });
    QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, q, fitSoon);
    QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, q, fitSoon);
    for (QScreen* screen : QGuiApplication::screens())
        watchScreenArea(screen);
}

// A change of any screen's room may be the one the window stands over; the connection goes with the screen.
void DashboardWidgetPrivate::watchScreenArea(QScreen* screen) {
    QObject::connect(screen, &QScreen::availableGeometryChanged, q, [this] { fitPanes(); });
}

// ---- the widget

DashboardWidget::DashboardWidget(const AppContext& context, QWidget* parent)
    : QWidget(parent), d(new DashboardWidgetPrivate) {
    d->q = this;
    d->view = new DashboardView(context, Item{}, std::nullopt, std::nullopt, std::nullopt, this);
    d->deviceList = &d->view->deviceList();
    d->exporter = new InventoryExporter(d->view, this);
    d->sheets = std::make_unique<DashboardSheets>(this, d->view, d->exporter);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(d->buildToolbar());

    d->split = new QSplitter(Qt::Horizontal, this);
    d->split->setChildrenCollapsible(false);
    outer->addWidget(d->split, 1);
    d->split->addWidget(d->buildMainPane());
    d->inspector = new DeviceDetailsPane;
    d->inspector->setObjectName(QStringLiteral("inspector"));
    d->split->addWidget(d->inspector);
    d->split->setStretchFactor(0, 1);
    d->split->setStretchFactor(1, 0);
    d->fitPanes();

    d->connectState();
    d->refreshAll();
    pressButtonsOnReturn(this);
}

DashboardWidget::~DashboardWidget() {
    delete d;
}

void DashboardWidget::setWidthBeside(int width) {
    d->widthBeside = width;
    d->fitPanes();
}

void DashboardWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    d->followScreen();
}

void DashboardWidget::setOrganization(const Item& item) {
    d->view->setOrganization(item);
}

void DashboardWidget::applyRefreshRequest(QUuid requestID) {
    d->view->applyRefreshRequest(requestID);
}

void DashboardWidget::applyFocusRequest(QUuid requestID, QString serialNumber) {
    d->view->applyFocusRequest(requestID, std::move(serialNumber));
}

DashboardView* DashboardWidget::view() const {
    return d->view;
}

InventoryExporter* DashboardWidget::exporter() const {
    return d->exporter;
}

bool DashboardWidget::isExportOptionsPresented() const {
    return d->sheets->isExportOptionsPresented();
}

bool DashboardWidget::isBulkSheetPresented() const {
    return d->sheets->isBulkSheetPresented();
}

void DashboardWidget::setSavePathProvider(std::function<QString(const QString&)> provider) {
    d->sheets->setSavePathProvider(std::move(provider));
}
