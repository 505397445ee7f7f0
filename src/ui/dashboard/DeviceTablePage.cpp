#include "ui/dashboard/DeviceTablePage.h"

#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "operations/DeviceAssignment.h"
#include "ui/PlainText.h"
#include "ui/dashboard/DeviceFilterProxy.h"
#include "ui/dashboard/DeviceTableView.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

DeviceTablePage::DeviceTablePage(DashboardView* view, QWidget* parent)
    : QWidget(parent), m_view(view), m_deviceList(&view->deviceList()) {
    auto* tableColumn = new QVBoxLayout(this);
    tableColumn->setContentsMargins(0, 0, 0, 0);
    tableColumn->setSpacing(0);
    tableColumn->addLayout(buildSearchRow());
    connect(m_search, &QLineEdit::textChanged, view, &DashboardView::setSearchText);
    buildTable();
    tableColumn->addWidget(m_table, 1);
    tableColumn->addWidget(buildSelectionBar());
    connectTable();
}

// ---- building the page

QLayout* DeviceTablePage::buildSearchRow() {
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(QStringLiteral("Search..."));
    m_search->setAccessibleName(QStringLiteral("Search Devices"));
    m_search->setClearButtonEnabled(true);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(8, 0, 8, 6);
    searchRow->addWidget(m_search);
    return searchRow;
}

void DeviceTablePage::buildTable() {
    m_proxy = new DeviceFilterProxy(this);
    m_proxy->setDeviceList(m_deviceList);
    // Connected ahead of the table's selection model, so the flag stands before the selection hears of the
    // rows leaving...
    const auto rearranging = [this] { ++m_rearrangingRows; };
    connect(m_proxy, &QAbstractItemModel::layoutAboutToBeChanged, this, rearranging);
    connect(m_proxy, &QAbstractItemModel::rowsAboutToBeRemoved, this, rearranging);
    connect(m_proxy, &QAbstractItemModel::rowsAboutToBeInserted, this, rearranging);
    connect(m_proxy, &QAbstractItemModel::modelAboutToBeReset, this, rearranging);
    // Where the table stood is read before the table itself hears of the new rows.
    connect(m_proxy, &QAbstractItemModel::modelAboutToBeReset, this, [this] { rememberPosition(); });
    m_table = new DeviceTableView;
    m_table->setObjectName(QStringLiteral("deviceTable"));
    m_table->setAccessibleName(QStringLiteral("Devices"));
    m_table->setModel(m_proxy);
    // ...and after it, so the flag falls once the selection has settled.
    const auto rearranged = [this] { --m_rearrangingRows; };
    connect(m_proxy, &QAbstractItemModel::layoutChanged, this, rearranged);
    connect(m_proxy, &QAbstractItemModel::rowsRemoved, this, rearranged);
    connect(m_proxy, &QAbstractItemModel::rowsInserted, this, rearranged);
    connect(m_proxy, &QAbstractItemModel::modelReset, this, rearranged);
    m_table->setItemDelegateForColumn(int(DeviceColumn::AssignedDMS), new DMSCellDelegate(m_table));
    QHeaderView* header = m_table->horizontalHeader();
    header->resizeSection(int(DeviceColumn::Status), 120);
    header->setSectionResizeMode(int(DeviceColumn::Status), QHeaderView::Fixed);
    header->resizeSection(int(DeviceColumn::Serial), 140);
    header->resizeSection(int(DeviceColumn::AssignedDMS), 170);
    // The spare width goes to Model, whose texts are the longest; Date holds an abbreviated date only.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(int(DeviceColumn::Model), QHeaderView::Stretch);
    header->resizeSection(int(DeviceColumn::Date),
                          m_table->fontMetrics().horizontalAdvance(QStringLiteral("Sep 30, 2026")) + 36);
}

QWidget* DeviceTablePage::buildSelectionBar() {
    m_selectionBar = new QWidget;
    m_selectionBar->setObjectName(QStringLiteral("selectionBar"));
    m_selectionBar->setAutoFillBackground(true);
    m_selectionBar->setBackgroundRole(QPalette::Button);
    m_selectionBar->setStyleSheet(QStringLiteral("#selectionBar { border-top: 1px solid palette(mid); }"));
    auto* bar = new QHBoxLayout(m_selectionBar);
    bar->setContentsMargins(8, 8, 8, 8);
    m_selectionBarCount = plainLabel(QString());
    m_selectionBarCount->setForegroundRole(QPalette::PlaceholderText);
    bar->addWidget(m_selectionBarCount);
    bar->addStretch(1);
    auto* unassign = new QPushButton(QStringLiteral("Unassign Server"));
    unassign->setObjectName(QStringLiteral("unassignButton"));
    connect(unassign, &QPushButton::clicked, m_view,
            [v = QPointer<DeviceDashboard>(m_view)] { unassignSelectedDevices(v); });
    bar->addWidget(unassign);
    m_assignMenuButton = new QToolButton(m_selectionBar);
    m_assignMenuButton->setObjectName(QStringLiteral("assignMenuButton"));
    m_assignMenuButton->setText(QStringLiteral("Assign to DMS"));
    m_assignMenuButton->setPopupMode(QToolButton::InstantPopup);
    m_assignMenuButton->setMenu(new QMenu(m_assignMenuButton));
    bar->addWidget(m_assignMenuButton);
    return m_selectionBar;
}

// The table's gestures: header clicks sort, the context menu acts on the selection, and a selection made
// in the table becomes the dashboard's.
void DeviceTablePage::connectTable() {
    // Header clicks change the dashboard's sort order; the proxy follows it.
    m_table->horizontalHeader()->setSortIndicator(int(DeviceColumn::Date), Qt::DescendingOrder);
    connect(m_table->horizontalHeader(), &QHeaderView::sortIndicatorChanged, m_view,
            [v = m_view](int section, Qt::SortOrder order) {
                v->setSortOrder({DeviceSortKey{DeviceColumn(section), order == Qt::AscendingOrder}});
            });

    // Context menu: the actions apply to the dashboard's selection, never to the clicked rows.
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("deviceContextMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QMenu* assign = menu->addMenu(QStringLiteral("Assign to DMS..."));
        addServerItems(assign);
        connect(menu->addAction(QStringLiteral("Unassign Server")), &QAction::triggered, m_view,
                [v = QPointer<DeviceDashboard>(m_view)] { unassignSelectedDevices(v); });
        menu->popup(m_table->viewport()->mapToGlobal(pos));
    });

    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                tableSelectionChanged(selected, deselected);
            });
}

// ---- user intent

void DeviceTablePage::tableSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    if (m_syncingSelection || m_rearrangingRows > 0)
        return;
    QSet<QString> serials;
    if (m_table->takeClearFlag()) {
        for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
            serials.insert(index.data(DeviceListModel::SerialRole).toString());
    } else {
        serials = m_view->selectedDeviceIDs();
        for (const QModelIndex& index : deselected.indexes())
            if (index.column() == 0)
                serials.remove(index.data(DeviceListModel::SerialRole).toString());
        for (const QModelIndex& index : selected.indexes())
            if (index.column() == 0)
                serials.insert(index.data(DeviceListModel::SerialRole).toString());
    }
    m_syncingSelection = true;
    m_view->setSelectedDeviceIDs(serials);
    m_syncingSelection = false;
}

void DeviceTablePage::addServerItems(QMenu* menu) const {
    for (const MDMServer& server : m_deviceList->dmsList()) {
        connect(menu->addAction(escapeMnemonic(server.name)), &QAction::triggered, m_view,
                [v = QPointer<DeviceDashboard>(m_view), server] { assignSelectedDevices(v, server); });
    }
}

// ---- state -> table

void DeviceTablePage::showSearchText() {
    if (m_search->text() != m_view->searchText())
        m_search->setText(m_view->searchText());
}

void DeviceTablePage::showSelectionCount(qsizetype count) {
    m_selectionBarCount->setText(QStringLiteral("%1 Selected").arg(count));
    m_selectionBar->setVisible(count > 0);
}

void DeviceTablePage::refreshAssignMenu() {
    QMenu* menu = m_assignMenuButton->menu();
    menu->clear();
    addServerItems(menu);
}

// Puts the dashboard's selection onto the visible rows.
void DeviceTablePage::applySelectionToTable() {
    if (m_syncingSelection)
        return;
    m_syncingSelection = true;
    QItemSelection selection;
    for (const QString& serial : m_view->selectedDeviceIDs()) {
        const QModelIndex index = rowOf(serial);
        if (index.isValid())
            selection.select(index, index.siblingAtColumn(kDeviceColumnCount - 1));
    }
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_table->takeClearFlag();
    m_syncingSelection = false;
}

void DeviceTablePage::refreshCriteria() {
    m_syncingSelection = true;
    m_proxy->setCriteria(m_view->searchText(), m_view->filters(), m_deviceList->dmsList());
    m_syncingSelection = false;
    applySelectionToTable();
}

void DeviceTablePage::applySortOrder() {
    m_syncingSelection = true;
    m_proxy->applySortOrder(m_view->sortOrder());
    m_syncingSelection = false;
    applySelectionToTable();
}

void DeviceTablePage::rowsReplaced() {
    if (m_rowsPending)
        return;
    // An empty list (another organization about to load) has no position to keep.
    if (m_deviceList->rowCount() == 0)
        m_position.reset();
    applySelectionToTable();
    restorePosition();
    applyDeviceFocus();
}

void DeviceTablePage::focusDevice(const QString& serial) {
    m_focusSerial = serial;
    QMetaObject::invokeMethod(this, &DeviceTablePage::applyDeviceFocus, Qt::QueuedConnection);
}

void DeviceTablePage::applyDeviceFocus() {
    if (m_focusSerial.isEmpty() || m_rowsPending)
        return;
    const QModelIndex index = rowOf(std::exchange(m_focusSerial, QString()));
    if (!index.isValid())
        return;
    m_table->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_table->scrollTo(index);
    m_table->setFocus(Qt::OtherFocusReason);
}

// Shows the list's rows again, keeping the current device, the selection and the scroll position.
void DeviceTablePage::readRows() {
    m_syncingSelection = true;
    m_proxy->setRowsHidden(false);
    m_syncingSelection = false;
    m_rowsPending = false;
    rowsReplaced();
}

// Shows no rows until readRows; the position of the rows shown last is kept for then.
void DeviceTablePage::dropRows() {
    if (m_rowsPending)
        return;
    rememberPosition();
    m_syncingSelection = true;
    m_proxy->setRowsHidden(true);
    m_syncingSelection = false;
    m_rowsPending = true;
}

void DeviceTablePage::rememberPosition() {
    if (m_position || m_rowsPending || m_deviceList->rowCount() == 0)
        return;
    Position p;
    p.currentSerial = m_table->currentIndex().data(DeviceListModel::SerialRole).toString();
    p.topSerial = m_table->indexAt(QPoint(1, 1)).data(DeviceListModel::SerialRole).toString();
    p.scrollValue = m_table->verticalScrollBar()->value();
    m_position = p;
}

QModelIndex DeviceTablePage::rowOf(const QString& serial) const {
    if (serial.isEmpty() || m_rowsPending)
        return {};
    const int row = m_deviceList->rowOfSerial(serial);
    return row < 0 ? QModelIndex() : m_proxy->mapFromSource(m_deviceList->index(row, 0));
}

void DeviceTablePage::restorePosition() {
    if (!m_position || m_rowsPending || m_deviceList->rowCount() == 0)
        return;
    const Position p = *std::exchange(m_position, std::nullopt);
    // Ranges first: the scroll bar only takes a value inside them.
    m_table->doItemsLayout();
    if (const QModelIndex current = rowOf(p.currentSerial); current.isValid())
        m_table->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    const QModelIndex top = rowOf(p.topSerial);
    if (top.isValid())
        m_table->scrollTo(top, QAbstractItemView::PositionAtTop);
    else
        m_table->verticalScrollBar()->setValue(p.scrollValue);
}
