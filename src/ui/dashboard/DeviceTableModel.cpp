/*
 * Turns a device list into table cells and decides which rows appear and in what order. The model
 * reads devices through a pointer, either to its own copy or to a list attached from outside, and
 * keeps its own row count plus lookup and sort keys built from that list. Those keys describe the
 * list only as of the last reload or row update, so whoever changes an attached list must announce
 * it. The proxy then asks the model for devices and ready-made keys, by source row, to filter and
 * sort. Changes announced with roles only repaint; those without roles also re-place rows.
 */
#include "ui/dashboard/DeviceTableModel.h"

#include "dashboard/DMSCache.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QApplication>
#include <QHash>
#include <QtMath>

#include <limits>

namespace {
// Roles that only change how the DMS cell looks; the proxy neither filters nor sorts by them.
qint64 dateKey(const MSPDevice& d) {
    // A device without a date gets the smallest possible key, so it comes first in ascending order
    // and last when the newest are on top.
    return d.addedDate ? d.addedDate->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

// Qt::DisplayRole is in this list and is also the default sort role of QSortFilterProxyModel, so
// the proxy's constructor must move its roles elsewhere. Adding Qt::UserRole here would make each
// stale-mark update sort and filter again.
const QList<int> kDMSLookRoles = {Qt::DisplayRole, Qt::ForegroundRole, DeviceTableModel::StaleRole,
                                  DeviceTableModel::DMSToneRole};
} // namespace

QPixmap DeviceTableModel::statusDot(bool assigned, qreal devicePixelRatio) {
    // Drawn at the screen's pixel density (and kept per density), so the dot stays sharp at scale 2.
    static QHash<qint64, QPixmap> cache;
    // The density in hundredths is doubled to leave the lowest bit for the colour: at scale 1.5
    // the keys are 300 (unassigned) and 301 (assigned).
    const qint64 key = qint64(devicePixelRatio * 100) * 2 + (assigned ? 1 : 0);
    QPixmap& dot = cache[key];
    // The lookup above inserts a null pixmap for a new key, so null means not drawn yet.
    if (dot.isNull()) {
        // Rounded up to whole device pixels: 12 at scale 1.5, 10 at 1.25. With the ratio set
        // before the painter opens, the ellipse below is given in logical pixels, 8 by 8 at any
        // scale.
        const int side = qCeil(8 * devicePixelRatio);
        dot = QPixmap(side, side);
        dot.setDevicePixelRatio(devicePixelRatio);
        dot.fill(Qt::transparent);
        QPainter p(&dot);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(assigned ? QColor(0x34, 0xc7, 0x59) : QColor(0xff, 0x95, 0x00));
        p.drawEllipse(QRectF(0, 0, 8, 8));
    }
    return dot;
}

DeviceTableModel::DeviceTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// Leaves the table empty until reload() is called. Only the pointers are kept, so both objects
// must outlive their use here, and neither may be null.
void DeviceTableModel::attach(const QList<MSPDevice>* devices, const QSet<QString>* stale) {
    beginResetModel();
    m_list = devices;
    m_stale = stale;
    m_rows = 0;
    m_rowOfSerial.clear();
    m_serialKeys.clear();
    m_hasSerialKey.clear();
    m_dateKeys.clear();
    endResetModel();
}

void DeviceTableModel::reload() {
    beginResetModel();
    // Set ahead of both rebuilds, which size their containers and loops by m_rows.
    m_rows = int(m_list->size());
    rebuildSerialIndex();
    rebuildSerialSortKeys();
    endResetModel();
}

void DeviceTableModel::clear() {
    // Already empty: no reset is sent, so views and the proxy aren't disturbed for nothing.
    if (m_rows == 0)
        return;
    beginResetModel();
    m_rows = 0;
    m_rowOfSerial.clear();
    m_rowOfSerial.squeeze();
    m_serialKeys = {};
    m_hasSerialKey = {};
    m_dateKeys = {};
    endResetModel();
}

// Rows must ascend for neighbours to be joined: {3, 4, 5, 9} gives one signal for 3 to 5 and one
// for 9. A run is announced only if it lies wholly within the current rows, so after clear()
// nothing is sent.
void DeviceTableModel::emitRuns(const QList<qsizetype>& rows, int firstColumn, int lastColumn, const QList<int>& roles) {
    qsizetype i = 0;
    while (i < rows.size()) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        if (rows[i] >= 0 && rows[j] < m_rows)
            emit dataChanged(index(int(rows[i]), firstColumn), index(int(rows[j]), lastColumn), roles);
        i = j + 1;
    }
}

void DeviceTableModel::updateRows(const QList<qsizetype>& rows) {
    for (qsizetype row : rows) {
        // The key vectors hold exactly m_rows entries, so any other row would index outside them.
        if (row < 0 || row >= m_rows)
            continue;
        const QString& serial = m_list->at(row).serialNumber;
        // Matched by serial number, a replaced device normally keeps it; a changed one moves its entries.
        if (!m_rowOfSerial.contains(serial))
            rebuildSerialIndex();
        // Both keys are renewed before the signal below, because the proxy compares rows by them
        // while handling it.
        m_hasSerialKey[size_t(row)] = naturalSortKey(serial, &m_serialKeys[size_t(row)]);
        m_dateKeys[size_t(row)] = dateKey(m_list->at(row));
    }
    // No roles: the proxy filters and sorts the changed rows again (and only them).
    emitRuns(rows, 0, kDeviceColumnCount - 1, {});
}

void DeviceTableModel::updateStaleRows(const QList<qsizetype>& rows) {
    // The set is read at the moment a cell is asked for, so there is nothing to recompute, only
    // the DMS column to repaint.
    const int dms = int(DeviceColumn::AssignedDMS);
    emitRuns(rows, dms, dms, kDMSLookRoles);
}

void DeviceTableModel::setDevices(const QList<MSPDevice>& devices) {
    // Also detaches the model from a list attached earlier; the stale set keeps its source until
    // setStaleDeviceAPIIDs is called.
    m_ownDevices = devices;
    m_list = &m_ownDevices;
    reload();
}

void DeviceTableModel::setStaleDeviceAPIIDs(const QSet<QString>& stale) {
    m_ownStale = stale;
    m_stale = &m_ownStale;
    if (m_rows > 0)
        emit dataChanged(index(0, int(DeviceColumn::AssignedDMS)), index(m_rows - 1, int(DeviceColumn::AssignedDMS)),
                         kDMSLookRoles);
}

void DeviceTableModel::setDmsList(const QList<MDMServer>& dmsList) {
    m_dmsList = dmsList;
    // Server names only change the shown text: the DMS sort key is the live name alone.
    if (m_rows > 0)
        emit dataChanged(index(0, int(DeviceColumn::AssignedDMS)), index(m_rows - 1, int(DeviceColumn::AssignedDMS)),
                         kDMSLookRoles);
}

void DeviceTableModel::rebuildSerialIndex() {
    m_rowOfSerial.clear();
    m_rowOfSerial.reserve(m_rows);
    // Walk backwards so the first device with a serial is the one a selection names.
    for (int i = m_rows - 1; i >= 0; --i)
        m_rowOfSerial[m_list->at(i).serialNumber] = i;
}

// Fills the vectors so that a row number indexes them directly. Where naturalSortKey returns false
// the flag stays false, and compareSerials compares the text of that serial instead.
void DeviceTableModel::rebuildSerialSortKeys() {
    const size_t n = size_t(m_rows);
    m_serialKeys.assign(n, std::string());
    m_hasSerialKey.assign(n, false);
    m_dateKeys.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const MSPDevice& d = m_list->at(qsizetype(i));
        m_hasSerialKey[i] = naturalSortKey(d.serialNumber, &m_serialKeys[i]);
        m_dateKeys[i] = dateKey(d);
    }
}

int DeviceTableModel::compareSerials(int leftRow, int rightRow) const {
    const QString& a = m_list->at(leftRow).serialNumber;
    const QString& b = m_list->at(rightRow).serialNumber;
    // Keys can only be compared with each other, so one missing key sends the pair to
    // naturalCompare. Both paths may meet within one sort and must therefore give the same order.
    if (!m_hasSerialKey[size_t(leftRow)] || !m_hasSerialKey[size_t(rightRow)])
        return naturalCompare(a, b);
    const int c = m_serialKeys[size_t(leftRow)].compare(m_serialKeys[size_t(rightRow)]);
    if (c != 0)
        return c < 0 ? -1 : 1;
    // Different serials can share a key; the plain comparison settles those, so zero means
    // identical text.
    const int plain = a.compare(b, Qt::CaseSensitive);
    return plain < 0 ? -1 : (plain > 0 ? 1 : 0);
}

int DeviceTableModel::rowOfSerial(const QString& serial) const { return m_rowOfSerial.value(serial, -1); }

// The table is flat, so a valid parent has no children. The count is m_rows rather than the list's
// size, so views see a new size only through an announced reset.
int DeviceTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rows; }
int DeviceTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kDeviceColumnCount; }

QString DeviceTableModel::columnTitle(DeviceColumn column) {
    switch (column) {
    case DeviceColumn::Status:
        return QStringLiteral("Status");
    case DeviceColumn::Model:
        return QStringLiteral("Model");
    case DeviceColumn::Serial:
        return QStringLiteral("Serial");
    case DeviceColumn::AssignedDMS:
        return QStringLiteral("Assigned DMS");
    case DeviceColumn::Date:
        return QStringLiteral("Date");
    }
    return {};
}

QString DeviceTableModel::dateText(const std::optional<QDateTime>& date) {
    if (!date)
        return QStringLiteral("-");
    // Converted to local time before the day is taken: 23:30 UTC on March 1 shows as March 2 at
    // UTC+1.
    return QLocale().toString(date->toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kDeviceColumnCount)
        return columnTitle(DeviceColumn(section));
    return {};
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const {
    // Checked against m_rows, so after clear() an old index gets nothing from a list that is being
    // reworked.
    if (!index.isValid() || index.row() >= m_rows)
        return {};
    const MSPDevice& d = m_list->at(index.row());
    const auto column = DeviceColumn(index.column());
    const bool assigned = isAssigned(d);
    // The model's own roles answer the same in any column of a row; the Qt roles below depend on
    // the column.
    switch (role) {
    case SerialRole:
        return d.serialNumber;
    case StaleRole:
        return m_stale->contains(d.apiID);
    case AssignedRole:
        return assigned;
    case DMSToneRole:
        // Stale wins over live, and the foreground colours below test in the same order; keep the
        // two in step.
        if (m_stale->contains(d.apiID))
            return int(DMSTone::Stale);
        return int(d.liveDMS ? DMSTone::Live : DMSTone::Listed);
    case Qt::DisplayRole:
        switch (column) {
        case DeviceColumn::Status:
            return assigned ? QStringLiteral("Assigned") : QStringLiteral("Unassigned");
        case DeviceColumn::Model:
            return d.model.isEmpty() ? QStringLiteral("Unknown Device") : d.model;
        case DeviceColumn::Serial:
            return d.serialNumber;
        case DeviceColumn::AssignedDMS:
            return knownDMSText(d, m_dmsList);
        case DeviceColumn::Date:
            return dateText(d.addedDate);
        }
        break;
    case Qt::DecorationRole:
        // The application's ratio is the highest among the screens, so the dot is sharp on the
        // densest one.
        if (column == DeviceColumn::Status)
            return statusDot(assigned, qApp->devicePixelRatio());
        break;
    case Qt::FontRole:
        if (column == DeviceColumn::Model) {
            QFont f;
            f.setBold(true);
            return f;
        }
        break;
    case Qt::ForegroundRole: {
        // Read on each request, so a changed palette takes effect at the next repaint.
        const QPalette pal = QApplication::palette();
        const QColor secondary = pal.color(QPalette::PlaceholderText);
        if (column == DeviceColumn::Status)
            return assigned ? QBrush(pal.color(QPalette::Text)) : QBrush(secondary);
        if (column == DeviceColumn::Date)
            return QBrush(secondary);
        if (column == DeviceColumn::AssignedDMS) {
            if (m_stale->contains(d.apiID))
                return QBrush(QColor(0xff, 0x95, 0x00));
            return d.liveDMS ? QBrush(QColor(0x28, 0xa7, 0x45)) : QBrush(QColor(0x00, 0x7a, 0xff));
        }
        break;
    }
    default:
        break;
    }
    return {};
}

DeviceFilterProxy::DeviceFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {
    setDynamicSortFilter(true);
    // Sorting and filtering go through lessThan and filterAcceptsRow; these roles are never announced, so
    // an update naming roles (the DMS cell's look) is passed on without filtering or sorting again, and
    // only a row update without roles (a changed device) makes the proxy place that row anew.
    setSortRole(Qt::UserRole);
    setFilterRole(Qt::UserRole);
}

void DeviceFilterProxy::setCriteria(const QString& searchText, const DeviceFilters& filters,
                                    const QList<MDMServer>& dmsList) {
    // The matcher and the flag must both be in place before the invalidation, which runs
    // filterAcceptsRow with them.
    m_matcher = DeviceMatcher(searchText, filters, dmsList);
    m_matchAll = searchText.isEmpty() && !filters.anySet();
    invalidateRowsFilter();
}

void DeviceFilterProxy::applySortOrder(const QList<DeviceSortKey>& order) {
    if (order.isEmpty()) {
        // Column -1 turns sorting off and brings back the source model's row order.
        sort(-1);
        return;
    }
    const DeviceSortKey& key = order.first();
    sort(int(key.column), key.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

bool DeviceFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    if (m_matchAll)
        return true;
    // Unchecked cast: the source model must be a DeviceTableModel, here and in lessThan.
    const auto* model = static_cast<const DeviceTableModel*>(sourceModel());
    return m_matcher.matches(model->device(sourceRow));
}

// Both indexes belong to the source model, so their rows index its keys directly. This always
// answers for ascending order; the base class swaps the sides for descending. Serial and date use
// the prepared keys, other columns compare the devices themselves.
bool DeviceFilterProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const auto* model = static_cast<const DeviceTableModel*>(sourceModel());
    if (DeviceColumn(left.column()) == DeviceColumn::Serial)
        return model->compareSerials(left.row(), right.row()) < 0;
    if (DeviceColumn(left.column()) == DeviceColumn::Date)
        return model->compareDates(left.row(), right.row()) < 0;
    return compareDevices(model->device(left.row()), model->device(right.row()), DeviceColumn(left.column())) < 0;
}
