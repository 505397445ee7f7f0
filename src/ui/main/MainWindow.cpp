/*
 * Runs the main window around one state record, m_state, which holds the organizations, the
 * selection and the pending requests. A change is written there first, and then updateList,
 * updateDetail, updateToolbar and updateStatusRow bring the widgets in line with it. Store changes
 * arrive through the directory's changed signal and reloadOrganizations. A refresh or a search hit
 * is stored as a target organization with a fresh request id, which updateDetail hands to the
 * dashboard. Work that waits is written as coroutines, which check that the window still exists
 * before they touch it again.
 */
#include "ui/main/MainWindow.h"

#include "common/AppId.h"
#include "dashboard/DashboardView.h"
#include "refresh/AutoRefreshController.h"
#include "store/OrganizationDirectory.h"
#include "store/Settings.h"
#include "ui/Alerts.h"
#include "ui/ButtonKeys.h"
#include "ui/FocusRing.h"
#include "ui/MenuButton.h"
#include "ui/PlainText.h"
#include "ui/ScreenFit.h"
#include "ui/Symbols.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/diagnostics/SyncDiagnosticsSheet.h"
#include "ui/main/AddOrgSheet.h"
#include "ui/main/AutoRefreshMenu.h"
#include "ui/main/EditOrgSheet.h"
#include "ui/main/RefreshStatusRow.h"
#include "ui/main/WelcomeView.h"
#include "ui/search/GlobalSearchSheet.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Each row carries its organization's id as text and its type as an integer; updateList writes
// both, and the delegate and the selection handler read them.
constexpr int kIdRole = Qt::UserRole;
constexpr int kTypeRole = Qt::UserRole + 1;

// One sidebar row: the type's symbol, the name in headline weight and the type below it.
class OrganizationRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Two text lines plus 16 pixels of padding: a font 16 high gives a row of 48. The height
        // depends on the font alone, which is what lets the list treat its rows as uniform.
        const QFontMetrics fm(option.font);
        // Narrower than any sidebar: the row shortens its name to the width it is given.
        return QSize(120, fm.height() * 2 + 4 + 8 + 4);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        // Taken before the text is cleared. The style then draws just the background, selection
        // and focus marks, and the name and icon are drawn by hand on top.
        const QString name = opt.text;
        opt.text.clear();
        opt.icon = QIcon();
        // The option may come without a widget; the application's style then stands in.
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

        // Whatever is not a school is drawn as a business, both in its icon and in the caption.
        const bool school = index.data(kTypeRole).toInt() == static_cast<int>(OrgType::School);
        const bool selected = opt.state & QStyle::State_Selected;
        const QRect r = opt.rect.adjusted(10, 4, -8, -4);
        const int iconSize = 20;
        // Centred on the row: with the middle at 24, the 20-pixel icon starts at 14.
        const QRect iconRect(r.left(), r.center().y() - iconSize / 2, iconSize, iconSize);
        painter->drawPixmap(
            iconRect,
            Symbols::pixmap(school ? QStringLiteral("graduationcap.fill") : QStringLiteral("briefcase.fill"), iconSize,
                            selected ? QColor(Qt::white) : (school ? Symbols::schoolColor() : Symbols::businessColor()),
                            painter->device()->devicePixelRatioF()));

        QFont headline = opt.font;
        headline.setBold(true);
        QFont caption = opt.font;
        caption.setPointSizeF(opt.font.pointSizeF() * 0.85);
        const QFontMetrics hm(headline);
        const QFontMetrics cm(caption);
        // QRect::right() is the last pixel inside the rectangle: an icon from 10 to 29 puts the
        // text at 39, leaving a gap of nine pixels.
        const int textLeft = iconRect.right() + 10;
        const int textWidth = r.right() - textLeft;
        const int blockHeight = hm.height() + cm.height();
        // Name and caption are centred as one block, so they stay together when the row is taller
        // than they need.
        const int top = r.center().y() - blockHeight / 2;
        // A disabled row takes its text colours from the disabled palette group.
        const QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        // The view uses one painter for all its rows, so the font and pen set here must not leak
        // into the next one.
        painter->save();
        painter->setFont(headline);
        painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(QRect(textLeft, top, textWidth, hm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          hm.elidedText(name, Qt::ElideRight, textWidth));
        painter->setFont(caption);
        // On the selection's background the caption takes the highlight text colour, as the dimmed
        // one is meant for a plain background.
        QColor secondary = opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
        painter->setPen(secondary);
        painter->drawText(QRect(textLeft, top + hm.height(), textWidth, cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          orgTypeRawValue(school ? OrgType::School : OrgType::Business));
        painter->restore();
    }
};

} // namespace

MainWindow::MainWindow(const AppContext& context, QWidget* parent)
    : QMainWindow(parent), m_context(context), m_autoRefresh(*context.settings) {
    setWindowTitle(QString::fromLatin1(kAppName));
    setWindowIcon(Symbols::applicationIcon());
    // Closing deletes the window, so it has to be created with new, and a coroutine still waiting
    // at that moment outlives it.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(ScreenFit::bounded(this, {1100, 700}));
    // The toolbar comes first: the menus reuse its actions and its auto-refresh menu, which must
    // exist by then.
    buildToolbar();
    buildMenus();

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(buildSidebar());
    m_detail = new QStackedWidget(splitter);
    // The stack shows its first page until updateDetail picks one of the three: this placeholder,
    // the welcome page or the dashboard's host.
    m_placeholder = buildPlaceholder();
    m_detail->addWidget(m_placeholder);
    m_welcome = new WelcomeView(m_detail);
    m_detail->addWidget(m_welcome);
    m_dashboardHost = new QWidget(m_detail);
    m_dashboardHost->setObjectName(QStringLiteral("dashboardHost"));
    m_dashboardLayout = new QVBoxLayout(m_dashboardHost);
    m_dashboardLayout->setContentsMargins(0, 0, 0, 0);
    m_detail->addWidget(m_dashboardHost);
    splitter->addWidget(m_detail);
    // Extra width goes to the detail side while the sidebar keeps its own; the first sizes, 260
    // and 840, add up to the window's preferred 1100.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({260, 840});
    setCentralWidget(splitter);

    connect(m_welcome, &WelcomeView::addOrganizationRequested, this, [this] { openAddSheet(); });
    // Has to exist before the first reload, which reads the list through it.
    m_directory = new OrganizationDirectory(m_context, this);
    connect(m_directory, &OrganizationDirectory::changed, this, &MainWindow::reloadOrganizations);
    if (m_context.settings)
        connect(m_context.settings, &Settings::changed, this, &MainWindow::onSettingChanged);

    // Runs before the auto-refresh controller and the status row are made, hence the null checks
    // in reloadOrganizations and updateStatusRow. The controller is then created with a list that
    // is already filled.
    reloadOrganizations();
    hostAutoRefresh();
    // The window has no default button for Return to press in its place; the dashboard, made later, does
    // the same for its own buttons.
    pressButtonsOnReturn(this);
}

// Shutting down here matters: the controller holds a pointer into m_state, and as a child object
// it is deleted only after the window's members are gone.
MainWindow::~MainWindow() {
    // The scheduler's loop ends with the window, and the digest still queued goes out now.
    if (m_autoRefreshController)
        m_autoRefreshController->shutdown();
}

// ---- building

void MainWindow::buildToolbar() {
    QToolBar* bar = addToolBar(QStringLiteral("Toolbar"));
    bar->setObjectName(QStringLiteral("mainToolbar"));
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->setIconSize(QSize(18, 18));

    m_globalSearch = bar->addAction(Symbols::icon(QStringLiteral("magnifyingglass")), QStringLiteral("Global Search"));
    m_globalSearch->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    connect(m_globalSearch, &QAction::triggered, this, [this] {
        m_state.showGlobalSearchSheet = true;
        emit globalSearchRequested();
    });
    // The window answers its own signal: the action announces the request, and this connection
    // opens the sheet.
    connect(this, &MainWindow::globalSearchRequested, this, &MainWindow::openGlobalSearchSheet);

    m_refreshCurrent =
        bar->addAction(Symbols::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Refresh Current"));
    m_refreshCurrent->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(m_refreshCurrent, &QAction::triggered, this, &MainWindow::requestRefreshOfSelection);

    m_refreshAll = bar->addAction(Symbols::icon(QStringLiteral("arrow.triangle.2.circlepath.circle")),
                                  QStringLiteral("Refresh All Orgs"));
    m_refreshAll->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    connect(m_refreshAll, &QAction::triggered, this, [this] {
        // Checked here as well as through the enabled state, so a request is not sent for an empty
        // list or on top of a running refresh.
        if (m_state.items.isEmpty() || m_state.isRefreshingAllOrgs)
            return;
        emit refreshAllRequested(m_state.items);
    });

    m_autoRefreshMenu = new QMenu(QStringLiteral("Auto Refresh"), this);
    m_autoRefreshMenu->setObjectName(QStringLiteral("autoRefreshMenu"));
    // Filled again at each opening, since settings and organizations may have changed since the
    // last one. The Organization menu shows this same object, so one connection serves both
    // places.
    connect(m_autoRefreshMenu, &QMenu::aboutToShow, this, &MainWindow::rebuildAutoRefreshMenu);
    m_autoRefreshButton = new MenuButton(bar);
    m_autoRefreshButton->setObjectName(QStringLiteral("autoRefreshButton"));
    m_autoRefreshButton->setText(QStringLiteral("Auto Refresh"));
    m_autoRefreshButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The button has no command of its own: a press anywhere on it opens the menu.
    m_autoRefreshButton->setPopupMode(QToolButton::InstantPopup);
    m_autoRefreshButton->setMenu(m_autoRefreshMenu);
    bar->addWidget(m_autoRefreshButton);

    m_diagnostics =
        bar->addAction(Symbols::icon(QStringLiteral("chart.bar.doc.horizontal")), QStringLiteral("Diagnostics"));
    m_diagnostics->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
    connect(m_diagnostics, &QAction::triggered, this, [this] {
        m_state.showDiagnosticsSheet = true;
        emit diagnosticsRequested();
        // The sheet gets functions and not lists, so each time it asks it sees the organizations,
        // metrics and events of that moment.
        auto* sheet =
            SyncDiagnosticsSheet::present(this, m_context,
                                          {[this] { return m_state.items; }, [this] { return syncMetricsEntries(); },
                                           [this] { return auditEvents(); }});
        connect(sheet, &QDialog::finished, this, [this] { m_state.showDiagnosticsSheet = false; });
    });

    m_addOrganization = bar->addAction(Symbols::icon(QStringLiteral("plus")), QStringLiteral("Add Organization"));
    m_addOrganization->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    connect(m_addOrganization, &QAction::triggered, this, [this] { openAddSheet(); });

    // Keyboard users reach the toolbar with Tab as well as through the menus.
    for (QAction* action : bar->actions())
        if (QWidget* button = bar->widgetForAction(action))
            button->setFocusPolicy(Qt::TabFocus);
}

void MainWindow::buildMenus() {
    // The toolbar's own actions, so a menu entry and its button are one command with one shortcut and
    // one enabled state. "New Window" and "Close Window" join the File menu from the application.
    QMenuBar* bar = menuBar();
    m_fileMenu = bar->addMenu(QStringLiteral("&File"));
    m_fileMenu->setObjectName(QStringLiteral("fileMenu"));

    m_viewMenu = bar->addMenu(QStringLiteral("&View"));
    m_viewMenu->setObjectName(QStringLiteral("viewMenu"));
    m_viewMenu->addAction(m_globalSearch);
    m_viewMenu->addAction(m_diagnostics);

    m_organizationMenu = bar->addMenu(QStringLiteral("&Organization"));
    m_organizationMenu->setObjectName(QStringLiteral("organizationMenu"));
    m_organizationMenu->addAction(m_addOrganization);
    m_organizationMenu->addSeparator();
    m_organizationMenu->addAction(m_refreshCurrent);
    m_organizationMenu->addAction(m_refreshAll);
    // Belongs to the menu alone, with no toolbar button; updateDetail enables it while an
    // organization is selected.
    m_sync = m_organizationMenu->addAction(QStringLiteral("Sync"));
    m_sync->setObjectName(QStringLiteral("syncMenuAction"));
    connect(m_sync, &QAction::triggered, this, [this] {
        // The dashboard is kept once made, even when another page is in front. Without the page
        // test, Sync could start for an organization no longer on screen.
        if (m_dashboard && m_detail->currentWidget() == m_dashboardHost)
            m_dashboard->view()->startSync();
    });
    m_organizationMenu->addSeparator();
    m_organizationMenu->addMenu(m_autoRefreshMenu);
}

QWidget* MainWindow::buildSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    // Narrow enough that sidebar, device list and inspector fit side by side on a 720-point-wide screen.
    sidebar->setMinimumWidth(150);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(4);

    auto* title = new QLabel(QStringLiteral("Organizations"), sidebar);
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 0.9);
    title->setFont(f);
    QPalette pal = title->palette();
    // The placeholder colour dims the heading and still follows the palette in use when the
    // sidebar is built.
    pal.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));
    title->setPalette(pal);
    title->setContentsMargins(12, 0, 0, 0);
    layout->addWidget(title);

    m_list = new QListWidget(sidebar);
    m_list->setObjectName(QStringLiteral("organizationList"));
    m_list->setAccessibleName(QStringLiteral("Organizations"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setItemDelegate(new OrganizationRowDelegate(m_list));
    // Makes the list emit a signal for a right click, which showContextMenu answers.
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setUniformItemSizes(true);
    // Long names are shortened by the delegate, so there is nothing to scroll to sideways.
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // On the first start, and after the last organization is deleted, the list has no row to mark: it holds
    // the keyboard (it takes it when the window opens) and would show nothing.
    addFocusRingWhileEmpty(m_list);
    layout->addWidget(m_list, 1);
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        // updateList clears and selects rows itself; without this test those steps would come back
        // as if the user had made them and overwrite the selection being restored.
        if (m_updatingList)
            return;
        const QList<QListWidgetItem*> selected = m_list->selectedItems();
        if (selected.isEmpty())
            return; // the list never clears the selection on its own accord; keep ours
        setSelectedOrganizationID(QUuid(selected.first()->data(kIdRole).toString()));
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, &MainWindow::showContextMenu);

    auto* deleteAction = new QAction(QStringLiteral("Delete"), m_list);
    deleteAction->setShortcuts({QKeySequence::Delete, QKeySequence(Qt::Key_Backspace)});
    // Works only while the list itself has the focus, so Backspace in a text field still edits
    // text.
    deleteAction->setShortcutContext(Qt::WidgetShortcut);
    connect(deleteAction, &QAction::triggered, this, &MainWindow::deleteSelectedRows);
    m_list->addAction(deleteAction);

    // An empty holder for the status row, which hostAutoRefresh puts in later; it sits below the
    // list, which takes the spare height.
    m_statusRowSlot = new QWidget(sidebar);
    m_statusRowSlot->setObjectName(QStringLiteral("statusRowSlot"));
    auto* slotLayout = new QVBoxLayout(m_statusRowSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_statusRowSlot->hide(); // takes no space until the auto-refresh has something to say
    layout->addWidget(m_statusRowSlot);
    return sidebar;
}

// The page for the case where organizations exist but none is selected; with an empty list the
// welcome page is shown. The stretches above and below keep its content in the middle.
QWidget* MainWindow::buildPlaceholder() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("selectOrganizationPlaceholder"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    const QColor secondary = page->palette().color(QPalette::PlaceholderText);
    auto* icon = new QLabel(page);
    icon->setPixmap(Symbols::pixmap(QStringLiteral("building.2.crop.circle"), 56, secondary, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* title = new QLabel(QStringLiteral("Select an Organization"), page);
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.5);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* description = new QLabel(QStringLiteral("Select an organization from the sidebar to manage devices."), page);
    QPalette pal = description->palette();
    pal.setColor(QPalette::WindowText, secondary);
    description->setPalette(pal);
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    layout->addWidget(description);
    layout->addStretch(1);
    return page;
}

// ---- state

std::optional<Item> MainWindow::selectedOrganization() const {
    if (!m_state.selectedOrganizationID)
        return std::nullopt;
    // The id is looked up in the current list each time, so one that is no longer there counts as
    // no selection.
    for (const Item& item : m_state.items)
        if (item.id == *m_state.selectedOrganizationID)
            return item;
    return std::nullopt;
}

void MainWindow::setSelectedOrganizationID(const std::optional<QUuid>& id) {
    // An unchanged id stops here, so clicking the selected row again does not reach the dashboard.
    if (m_state.selectedOrganizationID == id)
        return;
    m_state.selectedOrganizationID = id;
    updateList();
    updateDetail();
    updateToolbar();
}

QList<GlobalDeviceIndexEntry> MainWindow::globalIndexEntries() const {
    return m_directory->indexEntries();
}

QList<OrganizationSyncMetrics> MainWindow::syncMetricsEntries() const {
    return m_directory->syncMetrics();
}

QList<SyncAuditEvent> MainWindow::auditEvents() const {
    return m_directory->auditEvents();
}

void MainWindow::reloadOrganizations() {
    const std::optional<QList<Item>> items = m_directory->organizations();
    if (!items)
        return; // a failed read is no empty list; keep showing what we had
    // Ids are compared in order, so adding, removing or moving an organization counts as a change.
    // Renaming A in a list of A and B leaves both lists equal, and then just the widgets are
    // refreshed.
    const QList<QUuid> before = AutoRefreshSettings::idsOf(m_state.items);
    const bool firstLoad = !m_loaded;
    m_loaded = true;
    m_state.items = *items;
    const QList<QUuid> after = AutoRefreshSettings::idsOf(m_state.items);
    // Drops the note of which organization is being edited once it has gone from the store; an
    // open edit sheet is not closed by this.
    if (m_state.editingOrganization && !after.contains(m_state.editingOrganization->id))
        m_state.editingOrganization.reset();
    // On the first load the old list is empty for want of reading, not because organizations were
    // added, so there is nothing to reconcile. Later the selection is replaced by the one this
    // call returns, before any widget is updated.
    if (!firstLoad && before != after)
        m_state.selectedOrganizationID = m_autoRefresh.reconcileAutoRefreshSettings(
            after, m_state.selectedOrganizationID, &m_state.autoRefresh.nextRunByOrgID);
    updateList();
    updateDetail();
    updateToolbar();
    updateStatusRow();
    // Told last, when the controller's list function already returns the new organizations.
    if (m_autoRefreshController && before != after)
        m_autoRefreshController->organizationsChanged();
}

void MainWindow::updateList() {
    // Holds off the selection handler until the end of the method, as both the rebuild and the
    // selecting below emit its signal.
    m_updatingList = true;
    // Rebuild only when the rows themselves changed, so a click's own selection is not disturbed.
    bool same = m_list->count() == m_state.items.size();
    // Stops at the first difference. With unequal counts it does not run at all, which keeps the
    // index within both lists.
    for (int i = 0; same && i < m_list->count(); ++i) {
        const QListWidgetItem* row = m_list->item(i);
        const Item& item = m_state.items.at(i);
        same = row->data(kIdRole).toString() == uuidText(item.id) && row->text() == item.name &&
               row->data(kTypeRole).toInt() == static_cast<int>(item.type);
    }
    if (!same) {
        m_list->clear();
        for (const Item& item : m_state.items) {
            // Giving the list as the parent also appends the row, so the rows stand in the same
            // order as m_state.items; showContextMenu and deleteOrganizations rely on that.
            auto* row = new QListWidgetItem(item.name, m_list);
            row->setData(kIdRole, uuidText(item.id));
            row->setData(kTypeRole, static_cast<int>(item.type));
            // Qt may take a tooltip for rich text when it looks like markup, so a name is made
            // plain first.
            row->setToolTip(plainToolTip(item.name));
            // Read out as drawn: the name, then the type beneath it.
            row->setData(Qt::AccessibleTextRole, item.name + QStringLiteral(", ") + orgTypeRawValue(item.type));
        }
    }
    // Searched for after the rebuild, because clearing the list deleted the earlier row objects.
    QListWidgetItem* selectedRow = nullptr;
    if (m_state.selectedOrganizationID) {
        const QString wanted = uuidText(*m_state.selectedOrganizationID);
        for (int i = 0; i < m_list->count(); ++i)
            if (m_list->item(i)->data(kIdRole).toString() == wanted)
                selectedRow = m_list->item(i);
    }
    if (selectedRow) {
        // Sets the current row as well as the selected one, so the arrow keys go on from there.
        m_list->setCurrentItem(selectedRow);
        selectedRow->setSelected(true);
    } else {
        m_list->clearSelection();
    }
    m_updatingList = false;
}

void MainWindow::updateDetail() {
    const std::optional<Item> selected = selectedOrganization();
    if (selected) {
        // Made at the first selection and then reused: choosing another organization hands it a
        // new record instead of building a new widget.
        if (!m_dashboard) {
            m_dashboard = new DashboardWidget(m_context, m_dashboardHost);
            // The sidebar keeps its own least width; the dashboard's panes share the rest of the screen.
            const auto* splitter = static_cast<QSplitter*>(centralWidget());
            // The first pane is the sidebar, so this is its least width plus the handle: 150 and a
            // handle of 5 make 155.
            m_dashboard->setWidthBeside(splitter->widget(0)->minimumWidth() + splitter->handleWidth());
            m_dashboardLayout->addWidget(m_dashboard);
        }
        // Comes before the requests below, so that they reach the dashboard when it already shows
        // the organization they name.
        m_dashboard->setOrganization(*selected);
        // A request reaches only the dashboard of the organization it names; each id is applied once.
        if (m_state.focusTargetOrganizationID == selected->id)
            m_dashboard->applyFocusRequest(m_state.focusRequestID, m_state.focusSerial.value_or(QString()));
        if (m_state.refreshTargetOrganizationID == selected->id)
            m_dashboard->applyRefreshRequest(m_state.refreshRequestID);
        m_detail->setCurrentWidget(m_dashboardHost);
        setWindowTitle(selected->name);
    } else {
        // With no organizations the welcome page offers to add one; otherwise the user is asked to
        // select one.
        m_detail->setCurrentWidget(m_state.items.isEmpty() ? static_cast<QWidget*>(m_welcome) : m_placeholder);
        setWindowTitle(QString::fromLatin1(kAppName));
    }
    m_sync->setEnabled(selected.has_value());
}

void MainWindow::updateToolbar() {
    // Both refresh commands are off while all organizations are being refreshed.
    m_refreshCurrent->setEnabled(m_state.selectedOrganizationID.has_value() && !m_state.isRefreshingAllOrgs);
    m_refreshAll->setEnabled(!m_state.items.isEmpty() && !m_state.isRefreshingAllOrgs);
    const QString symbol = m_autoRefresh.scheduledOrganizations(m_state.items).isEmpty()
                               ? QStringLiteral("clock.badge.xmark")
                               : QStringLiteral("clock.arrow.circlepath");
    // This method runs on many kinds of change, so the icon is set just when the symbol differs.
    // The remembered symbol starts out empty, so the first call sets it.
    if (symbol != m_autoRefreshSymbol) {
        m_autoRefreshSymbol = symbol;
        m_autoRefreshButton->setIcon(Symbols::icon(symbol));
    }
}

void MainWindow::onSettingChanged(const QString& key) {
    // Other settings change nothing that the toolbar icon or the status row shows.
    if (AutoRefreshSettings::isAutoRefreshSetting(key)) {
        updateToolbar();
        updateStatusRow();
    }
}

void MainWindow::setRefreshingAllOrgs(bool refreshing) {
    m_state.isRefreshingAllOrgs = refreshing;
    updateToolbar();
}

void MainWindow::presentRefreshSummary(const std::optional<QString>& summary) {
    m_state.refreshAllStatusText = summary;
    m_state.showRefreshAllStatus = true;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Refresh Summary"),
                                QStringLiteral("Refresh Summary"), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("refreshSummaryAlert"));
    // A run that leaves no summary still gets a message, "Completed.".
    box->setInformativeText(summary.value_or(QStringLiteral("Completed.")));
    makePlainText(box); // the summary names organizations
    widenAlert(box);    // the summary may name several organizations
    box->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this](int) { m_state.showRefreshAllStatus = false; });
    // Returns at once and lets the event loop go on; the box deletes itself when closed, and the
    // handler above then clears the flag.
    box->open();
}

// ---- requests

void MainWindow::requestRefreshOfSelection() {
    if (!m_state.selectedOrganizationID)
        return;
    // The target and a fresh id make one request. updateDetail runs for many reasons and passes
    // the same id again, so a second press needs a new id to count as a second refresh.
    m_state.refreshTargetOrganizationID = m_state.selectedOrganizationID;
    m_state.refreshRequestID = QUuid::createUuid();
    updateDetail();
}

void MainWindow::openSearchResult(const QUuid& organizationID, const QString& serialNumber) {
    // Noted before the selection is overwritten, as the test below depends on the old value.
    const bool alreadySelected = m_state.selectedOrganizationID == organizationID;
    // Written directly instead of through setSelectedOrganizationID, which does nothing for an
    // unchanged id and would update the detail side before the focus request is stored.
    m_state.selectedOrganizationID = organizationID;
    m_state.focusTargetOrganizationID = organizationID;
    m_state.focusSerial = serialNumber;
    m_state.focusRequestID = QUuid::createUuid();
    // If the organization was already on screen, a refresh is requested along with the focus;
    // otherwise the change of selection goes with the focus request alone.
    if (alreadySelected) {
        m_state.refreshTargetOrganizationID = organizationID;
        m_state.refreshRequestID = QUuid::createUuid();
    }
    updateList();
    updateDetail();
    updateToolbar();
}

// ---- sheets

GlobalSearchSheet* MainWindow::openGlobalSearchSheet() {
    // The search needs a store; without one no sheet opens and the caller gets null.
    if (!m_context.store)
        return nullptr;
    m_state.showGlobalSearchSheet = true;
    auto* sheet = new GlobalSearchSheet(
        m_context, m_state.items, [this](const QUuid& org, const QString& serial) { openSearchResult(org, serial); },
        kSearchStaleThresholdSeconds, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The window's own reload was connected to this signal first, and Qt calls slots in the order
    // they were connected, so m_state.items is already up to date here. With the sheet as context,
    // the connection ends with it.
    connect(m_directory, &OrganizationDirectory::changed, sheet,
            [this, sheet] { sheet->setOrganizations(m_state.items); });
    connect(sheet, &QDialog::finished, this, [this](int) { m_state.showGlobalSearchSheet = false; });
    sheet->open();
    return sheet;
}

// Nothing is read back from the sheet: the list follows the store through reloadOrganizations. The
// sheet deletes itself on closing, so a caller should not keep the pointer.
OrganizationSheet* MainWindow::openAddSheet() {
    m_state.showAddSheet = true;
    auto* sheet = new AddOrgSheet(m_context, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this](int) { m_state.showAddSheet = false; });
    sheet->open();
    return sheet;
}

OrganizationSheet* MainWindow::openEditSheet(const Item& organization) {
    // The sheet works on its own copy of the record; this one tells which organization is being
    // edited and is cleared when the sheet finishes.
    m_state.editingOrganization = organization;
    auto* sheet = new EditOrgSheet(m_context, organization, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this](int) { m_state.editingOrganization.reset(); });
    sheet->open();
    return sheet;
}

void MainWindow::showContextMenu(const QPoint& pos) {
    QListWidgetItem* row = m_list->itemAt(pos);
    // A click below the last row opens no menu.
    if (!row)
        return;
    // Rows and m_state.items share their order, so the row number is the index of the record; the
    // range test covers the case where they do not match.
    const int index = m_list->row(row);
    if (index < 0 || index >= m_state.items.size())
        return;
    // The handlers take a copy, since the list can be reloaded while the menu is open and the
    // index might then name another organization.
    const Item organization = m_state.items.at(index);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(Symbols::icon(QStringLiteral("gear")), QStringLiteral("Edit Settings"), this,
                    [this, organization] { openEditSheet(organization); });
    menu->addSeparator();
    QAction* del =
        menu->addAction(Symbols::icon(QStringLiteral("trash"), QColor(0xd9, 0x30, 0x25)), QStringLiteral("Delete"),
                        this, [this, organization] { deleteOrganization(organization); });
    del->setObjectName(QStringLiteral("deleteOrganizationAction"));
    // The position is relative to the list's viewport, not to the list or the window. The call
    // returns at once, and the menu deletes itself when closed.
    menu->popup(m_list->viewport()->mapToGlobal(pos));
}

void MainWindow::deleteSelectedRows() {
    QList<int> rows;
    for (QListWidgetItem* row : m_list->selectedItems())
        rows.append(m_list->row(row));
    if (!rows.isEmpty())
        deleteOrganizations(rows);
}

// ---- deletion

QCoro::Task<> MainWindow::deleteOrganizations(QList<int> rows) {
    std::sort(rows.begin(), rows.end());
    // The records as the list stood when the deletion was asked for.
    QList<Item> doomed;
    // Row numbers are turned into records before anything is deleted, as they shift afterwards:
    // once row 1 is gone, the old row 2 is row 1.
    for (int row : rows)
        if (row >= 0 && row < m_state.items.size())
            doomed.append(m_state.items.at(row));
    QPointer<MainWindow> self(this);
    for (const Item& organization : doomed) {
        // One at a time, and each wait gives the window a chance to close, so the rest is given up
        // if it has.
        co_await deleteOrganization(organization);
        if (!self)
            co_return;
    }
}

QCoro::Task<> MainWindow::deleteOrganization(Item organization) {
    // The record is taken by value, because the caller's own may be gone by the time the wait
    // ends; the pointer turns null if the window is.
    QPointer<MainWindow> self(this);
    const QUuid id = organization.id;
    // Once its rows are gone, this window forgets the organization's settings and requests; the store change
    // reaches every window (and moves their selections) once the event loop turns.
    const OrganizationRemoval removal =
        co_await m_directory->removeOrganization(organization, [this, id](std::optional<QList<Item>> stored) {
            // Without a list from the store, the window's own stands in. It may still hold the
            // deleted organization, so the id is taken out in either case.
            QList<QUuid> remaining = AutoRefreshSettings::idsOf(stored ? *stored : m_state.items);
            remaining.removeAll(id);
            m_autoRefresh.forgetOrganization(id, remaining, &m_state.autoRefresh.nextRunByOrgID);
            // Pending requests that name the deleted organization are dropped with their target,
            // and those for other organizations stay.
            if (m_state.focusTargetOrganizationID == id) {
                m_state.focusTargetOrganizationID.reset();
                m_state.focusSerial.reset();
            }
            if (m_state.refreshTargetOrganizationID == id)
                m_state.refreshTargetOrganizationID.reset();
        });
    if (!self)
        co_return;
    // One message at most: a failed deletion is reported first, and a key left behind is mentioned
    // when there was no such error.
    if (removal.error)
        showAlert(this, QStringLiteral("Couldn't Delete Organization"), *removal.error);
    else if (removal.keyLeft)
        showAlert(this, QStringLiteral("Private Key Not Removed"), *removal.keyLeft);
}

// ---- start-up

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A window gets further show events, for instance after being hidden, but start-up must happen
    // once.
    if (!m_appeared) {
        m_appeared = true;
        m_list->setFocus(Qt::OtherFocusReason);
        emit appeared();
        // The task runs at once up to its first wait, so the first organization is already
        // selected when the controller starts; the rest goes on in the background.
        startupTask();
        if (m_autoRefreshController)
            m_autoRefreshController->start();
    }
}

QCoro::Task<> MainWindow::startupTask() {
    QPointer<MainWindow> self(this);
    // Selects the first organization unless something chose one earlier; an empty list leaves the
    // welcome page up.
    if (!m_state.selectedOrganizationID && !m_state.items.isEmpty()) {
        m_state.selectedOrganizationID = m_state.items.first().id;
        updateList();
        updateDetail();
        updateToolbar();
    }
    // The selection is made before this wait, so the window is usable while the keys are being
    // moved.
    co_await m_directory->moveLegacyKeys(m_state.items);
    // The window may have been closed meanwhile, and then there is nobody left to tell.
    if (self)
        emit startupFinished();
}

// ---- auto-refresh menu

void MainWindow::rebuildAutoRefreshMenu() {
    // A local is enough, as the menu code copies what it keeps; the pointers in it lead to members
    // of the window, which is also the context of the handlers.
    AutoRefreshMenuHost host;
    host.settings = &m_autoRefresh;
    host.organizations = [this] { return m_state.items; };
    host.nextRunByOrgID = &m_state.autoRefresh.nextRunByOrgID;
    host.runAutoRefreshNow = [this] { runAutoRefreshNow(); };
    host.receiver = this;
    populateAutoRefreshMenu(m_autoRefreshMenu, host);
}

// ---- auto-refresh hosting

void MainWindow::hostAutoRefresh() {
    // The controller works on the window's own auto-refresh state, so what it writes there can be
    // read here without copying, as updateStatusRow does.
    m_autoRefreshController = new AutoRefreshController(
        m_context, &m_state.autoRefresh, [this] { return m_state.items; }, this);

    m_statusRow = new RefreshStatusRow(m_statusRowSlot);
    m_statusRowSlot->layout()->addWidget(m_statusRow);

    connect(m_autoRefreshController, &AutoRefreshController::runningChanged, this, [this](bool running) {
        // The text is taken over at the start and the end of a run, before the toolbar commands
        // are switched.
        m_state.refreshAllStatusText = m_autoRefreshController->refreshAllStatusText();
        setRefreshingAllOrgs(running);
    });
    connect(m_autoRefreshController, &AutoRefreshController::summaryPresented, this,
            [this](const QString& summary) { presentRefreshSummary(summary); });
    connect(m_autoRefreshController, &AutoRefreshController::autoRefreshStatusChanged, this, [this] {
        // Automatic runs leave an outcome text too.
        m_state.refreshAllStatusText = m_autoRefreshController->refreshAllStatusText();
        updateStatusRow();
    });
    connect(m_autoRefreshController, &AutoRefreshController::statusTextChanged, this, &MainWindow::updateStatusRow);
    // Completes the path of "Refresh All Orgs": the action emits the signal with the list, and the
    // controller does the run.
    connect(this, &MainWindow::refreshAllRequested, m_autoRefreshController, &AutoRefreshController::refreshAll);
    // The call made during the first reload did nothing for want of a row, so the row is filled
    // here.
    updateStatusRow();
}

// Null until the controller exists, as with the two accessors below.
RefreshNotifier* MainWindow::refreshNotifier() const {
    return m_autoRefreshController ? m_autoRefreshController->notifier() : nullptr;
}

RefreshRun* MainWindow::refreshRun() const {
    return m_autoRefreshController ? m_autoRefreshController->run() : nullptr;
}

AutoRefreshScheduler* MainWindow::autoRefreshScheduler() const {
    return m_autoRefreshController ? m_autoRefreshController->scheduler() : nullptr;
}

void MainWindow::runAutoRefreshNow() {
    // Reached from the auto-refresh menu, which can be opened only after the constructor has made
    // the controller, so no null check is needed.
    m_autoRefreshController->runNow();
}

void MainWindow::updateStatusRow() {
    // The first reload comes before the row exists. The controller is made ahead of the row, so
    // past this test both are there.
    if (!m_statusRow)
        return;
    const std::optional<QString> summary = m_autoRefreshController->statusSummary();
    m_statusRow->setSummary(summary, m_state.autoRefresh.lastStatusText);
    // Without a summary the holder is hidden and the list gets its space back.
    m_statusRowSlot->setVisible(summary.has_value());
}
