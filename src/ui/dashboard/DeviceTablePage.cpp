#include "ui/dashboard/DeviceTablePage.h"
#include "ui/FocusRing.h"

#include "api/MSPService.h"
#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "operations/DeviceAssignment.h"
#include "ui/ClearButton.h"
#include "ui/MenuButton.h"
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
#include <QStyle>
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
    addClearButton(m_search);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(8, 0, 8, 6);
    searchRow->addWidget(m_search);
    return searchRow;
}

namespace {
// Rows read to size the columns, spread evenly over the list.
constexpr int kSampledRows = 200;
// No column is widened past this by one long text; the cell shortens it and the user may widen it.
constexpr int kMaximumFittedWidth = 360;
} // namespace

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
    addFocusRingWhileEmpty(m_table);
    // ...and after it, so the flag falls once the selection has settled.
    const auto rearranged = [this] { --m_rearrangingRows; };
    connect(m_proxy, &QAbstractItemModel::layoutChanged, this, rearranged);
    connect(m_proxy, &QAbstractItemModel::rowsRemoved, this, rearranged);
    connect(m_proxy, &QAbstractItemModel::rowsInserted, this, rearranged);
    connect(m_proxy, &QAbstractItemModel::modelReset, this, rearranged);
    m_table->setItemDelegateForColumn(int(DeviceColumn::AssignedDMS), new DMSCellDelegate(m_table));
    QHeaderView* header = m_table->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->resizeSection(int(DeviceColumn::Status), 120);
    header->setSectionResizeMode(int(DeviceColumn::Status), QHeaderView::Fixed);
    connect(header, &QHeaderView::sectionResized, this, [this] {
        if (!m_spreadingColumns)
            m_columnsSetByUser = true;
    });
    m_table->viewport()->installEventFilter(this);
    // A new list or new rows are sampled again. A sort or a filter shows the same texts in another order, and
    // a changed row can only widen its columns: a single change measures its own rows, so at 100,000 devices
    // it costs no more than at ten.
    connect(m_proxy, &QAbstractItemModel::modelReset, this, &DeviceTablePage::scheduleColumnFit);
    connect(m_proxy, &QAbstractItemModel::rowsInserted, this, &DeviceTablePage::scheduleColumnFit);
    connect(m_proxy, &QAbstractItemModel::dataChanged, this, &DeviceTablePage::noteChangedCells);
    measureColumns();
}

bool DeviceTablePage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_table->viewport() && event->type() == QEvent::Resize)
        spreadColumns();
    return QWidget::eventFilter(watched, event);
}

void DeviceTablePage::scheduleColumnFit() {
    // A sync's pages and a live lookup's names arrive in bursts: the columns are measured once after each.
    m_changedCells.clear();
    m_wholeFitPending = true;
    scheduleColumnWork();
}

void DeviceTablePage::noteChangedCells(const QModelIndex& topLeft, const QModelIndex& bottomRight) {
    if (m_wholeFitPending || !topLeft.isValid())
        return;
    m_changedCells.append({topLeft.row(), bottomRight.row(), topLeft.column(), bottomRight.column()});
    m_changedRowCount += bottomRight.row() - topLeft.row() + 1;
    // Stale marks flipping on many scattered rows arrive as many small changes: past a sample's worth of rows,
    // the sample is cheaper than the rows.
    if (m_changedRowCount >= kSampledRows) {
        scheduleColumnFit();
        return;
    }
    scheduleColumnWork();
}

void DeviceTablePage::scheduleColumnWork() {
    if (std::exchange(m_columnWorkScheduled, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_columnWorkScheduled = false;
            const QList<ChangedCells> changed = std::exchange(m_changedCells, {});
            m_changedRowCount = 0;
            if (std::exchange(m_wholeFitPending, false))
                measureColumns();
            else
                widenColumnsFor(changed);
        },
        Qt::QueuedConnection);
}

namespace {
constexpr DeviceColumn kFittedColumns[] = {DeviceColumn::Serial, DeviceColumn::Model, DeviceColumn::AssignedDMS,
                                           DeviceColumn::Date};
} // namespace

DeviceTablePage::CellMeasure DeviceTablePage::cellMeasure() const {
    const QHeaderView* header = m_table->horizontalHeader();
    CellMeasure m{m_table->font(), 0, 0, 0};
    // The cell's margins and the header's sort arrow.
    m.cellPadding = 2 * (m_table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_table) + 1) + 8;
    m.headerPadding = m.cellPadding + header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header) + 8;
    // The tag as the cell draws it, after its gap.
    m.staleWidth =
        QFontMetrics(DMSCellDelegate::tagFont(m.plain)).horizontalAdvance(DMSCellDelegate::tagText()) + kStaleTagGap;
    return m;
}

int DeviceTablePage::cellWidth(const CellMeasure& measure, int row, DeviceColumn column) const {
    const QModelIndex index = m_proxy->index(row, int(column));
    const QVariant font = index.data(Qt::FontRole);
    const QFontMetrics metrics(font.isValid() ? font.value<QFont>() : measure.plain);
    int cell = metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()) + measure.cellPadding;
    if (column == DeviceColumn::AssignedDMS && index.data(DeviceListModel::StaleRole).toBool())
        cell += measure.staleWidth;
    return std::min(cell, kMaximumFittedWidth);
}

void DeviceTablePage::measureColumns() {
    const QHeaderView* header = m_table->horizontalHeader();
    const QFontMetrics headerMetrics(header->font());
    const CellMeasure measure = cellMeasure();
    const int rows = m_proxy->rowCount();
    const int step = std::max(1, rows / kSampledRows);
    m_contentWidths.clear();
    for (const DeviceColumn column : kFittedColumns) {
        const int c = int(column);
        int width = std::min(headerMetrics.horizontalAdvance(m_proxy->headerData(c, Qt::Horizontal).toString()) +
                                 measure.headerPadding,
                             kMaximumFittedWidth);
        // Every date is written about as long as this one: the column keeps its width from the first page on.
        if (column == DeviceColumn::Date) {
            const QDateTime longDate(QDate(2026, 9, 30), QTime(12, 0));
            width = std::max(
                width, QFontMetrics(measure.plain).horizontalAdvance(MSPService::abbreviatedDateText(longDate)) + 36);
        }
        for (int row = 0; row < rows; row += step)
            width = std::max(width, cellWidth(measure, row, column));
        m_contentWidths.insert(c, width);
    }
    spreadColumns();
}

void DeviceTablePage::widenColumnsFor(const QList<ChangedCells>& changed) {
    if (m_contentWidths.isEmpty() || changed.isEmpty())
        return;
    const CellMeasure measure = cellMeasure();
    const int rows = m_proxy->rowCount();
    bool widened = false;
    for (const ChangedCells& cells : changed) {
        for (const DeviceColumn column : kFittedColumns) {
            // A flipped stale mark changes the DMS cells alone.
            if (int(column) < cells.firstColumn || int(column) > cells.lastColumn)
                continue;
            int& width = m_contentWidths[int(column)];
            // Rows gone since the change was announced have nothing left to measure.
            for (int row = cells.firstRow; row <= std::min(cells.lastRow, rows - 1); ++row) {
                const int cell = cellWidth(measure, row, column);
                if (cell > width) {
                    width = cell;
                    widened = true;
                }
            }
        }
    }
    if (widened)
        spreadColumns();
}

void DeviceTablePage::fitColumnsAnew() {
    m_columnsSetByUser = false;
    scheduleColumnFit();
}

void DeviceTablePage::spreadColumns() {
    if (m_columnsSetByUser || m_contentWidths.isEmpty())
        return;
    QHeaderView* header = m_table->horizontalHeader();
    int used = header->sectionSize(int(DeviceColumn::Status));
    for (const int width : std::as_const(m_contentWidths))
        used += width;
    const int spare = std::max(0, m_table->viewport()->width() - used);
    m_spreadingColumns = true;
    for (auto it = m_contentWidths.cbegin(); it != m_contentWidths.cend(); ++it)
        header->resizeSection(it.key(), it.value() + (it.key() == int(DeviceColumn::Model) ? spare : 0));
    m_spreadingColumns = false;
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
    m_assignMenuButton = new MenuButton(m_selectionBar);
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
