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

namespace {
QPixmap statusDot(bool assigned) {
    static QPixmap green;
    static QPixmap orange;
    QPixmap& dot = assigned ? green : orange;
    if (dot.isNull()) {
        dot = QPixmap(8, 8);
        dot.fill(Qt::transparent);
        QPainter p(&dot);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(assigned ? QColor(0x34, 0xc7, 0x59) : QColor(0xff, 0x95, 0x00));
        p.drawEllipse(QRectF(0, 0, 8, 8));
    }
    return dot;
}
} // namespace

DeviceTableModel::DeviceTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void DeviceTableModel::setDevices(const QList<MSPDevice>& devices) {
    beginResetModel();
    m_devices = devices;
    rebuildSerialIndex();
    rebuildSerialSortKeys();
    endResetModel();
}

void DeviceTableModel::setDmsList(const QList<MDMServer>& dmsList) {
    m_dmsList = dmsList;
    if (!m_devices.isEmpty())
        emit dataChanged(index(0, int(DeviceColumn::AssignedDMS)), index(rowCount() - 1, int(DeviceColumn::AssignedDMS)));
}

void DeviceTableModel::setStaleDeviceAPIIDs(const QSet<QString>& stale) {
    m_stale = stale;
    if (!m_devices.isEmpty())
        emit dataChanged(index(0, int(DeviceColumn::AssignedDMS)), index(rowCount() - 1, int(DeviceColumn::AssignedDMS)));
}

void DeviceTableModel::rebuildSerialIndex() {
    m_rowOfSerial.clear();
    m_rowOfSerial.reserve(m_devices.size());
    // Walk backwards so the first device with a serial is the one a selection names. Read through at():
    // the list is shared with the dashboard's, and a non-const access would copy all of it.
    for (int i = m_devices.size() - 1; i >= 0; --i)
        m_rowOfSerial[m_devices.at(i).serialNumber] = i;
}

void DeviceTableModel::rebuildSerialSortKeys() {
    const size_t n = size_t(m_devices.size());
    m_serialKeys.assign(n, std::string());
    m_hasSerialKey.assign(n, false);
    for (size_t i = 0; i < n; ++i)
        m_hasSerialKey[i] = naturalSortKey(m_devices.at(qsizetype(i)).serialNumber, &m_serialKeys[i]);
}

int DeviceTableModel::compareSerials(int leftRow, int rightRow) const {
    const QString& a = m_devices.at(leftRow).serialNumber;
    const QString& b = m_devices.at(rightRow).serialNumber;
    if (!m_hasSerialKey[size_t(leftRow)] || !m_hasSerialKey[size_t(rightRow)])
        return naturalCompare(a, b);
    const int c = m_serialKeys[size_t(leftRow)].compare(m_serialKeys[size_t(rightRow)]);
    if (c != 0)
        return c < 0 ? -1 : 1;
    const int plain = a.compare(b, Qt::CaseSensitive);
    return plain < 0 ? -1 : (plain > 0 ? 1 : 0);
}

int DeviceTableModel::rowOfSerial(const QString& serial) const { return m_rowOfSerial.value(serial, -1); }

int DeviceTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_devices.size()); }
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
    return QLocale().toString(date->toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kDeviceColumnCount)
        return columnTitle(DeviceColumn(section));
    return {};
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_devices.size())
        return {};
    const MSPDevice& d = m_devices.at(index.row());
    const auto column = DeviceColumn(index.column());
    const bool assigned = isAssigned(d);
    switch (role) {
    case SerialRole:
        return d.serialNumber;
    case StaleRole:
        return m_stale.contains(d.apiID);
    case AssignedRole:
        return assigned;
    case DMSToneRole:
        if (m_stale.contains(d.apiID))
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
        if (column == DeviceColumn::Status)
            return statusDot(assigned);
        break;
    case Qt::FontRole:
        if (column == DeviceColumn::Model) {
            QFont f;
            f.setBold(true);
            return f;
        }
        break;
    case Qt::ForegroundRole: {
        const QPalette pal = QApplication::palette();
        const QColor secondary = pal.color(QPalette::PlaceholderText);
        if (column == DeviceColumn::Status)
            return assigned ? QBrush(pal.color(QPalette::Text)) : QBrush(secondary);
        if (column == DeviceColumn::Date)
            return QBrush(secondary);
        if (column == DeviceColumn::AssignedDMS) {
            if (m_stale.contains(d.apiID))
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
    setSortRole(Qt::UserRole); // sorting goes through lessThan; the role only keeps Qt from re-sorting on text edits
}

void DeviceFilterProxy::setCriteria(const QString& searchText, const DeviceFilters& filters,
                                    const QList<MDMServer>& dmsList) {
    m_matcher = DeviceMatcher(searchText, filters, dmsList);
    m_matchAll = searchText.isEmpty() && !filters.anySet();
    invalidateRowsFilter();
}

void DeviceFilterProxy::applySortOrder(const QList<DeviceSortKey>& order) {
    if (order.isEmpty()) {
        sort(-1);
        return;
    }
    const DeviceSortKey& key = order.first();
    sort(int(key.column), key.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

bool DeviceFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    if (m_matchAll)
        return true;
    const auto* model = static_cast<const DeviceTableModel*>(sourceModel());
    return m_matcher.matches(model->device(sourceRow));
}

bool DeviceFilterProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const auto* model = static_cast<const DeviceTableModel*>(sourceModel());
    if (DeviceColumn(left.column()) == DeviceColumn::Serial)
        return model->compareSerials(left.row(), right.row()) < 0;
    return compareDevices(model->device(left.row()), model->device(right.row()), DeviceColumn(left.column())) < 0;
}
