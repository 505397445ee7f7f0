#include "ui/dashboard/DeviceFilterProxy.h"

#include "dashboard/DeviceListModel.h"
#include "ui/Contrast.h"
#include "ui/dashboard/DeviceTableView.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QtMath>

QPixmap DeviceFilterProxy::statusDot(bool assigned, qreal devicePixelRatio) {
    // Drawn at the screen's pixel density (and kept per density), so the dot stays sharp at scale 2.
    static QHash<qint64, QPixmap> cache;
    const qint64 key = qint64(devicePixelRatio * 100) * 2 + (assigned ? 1 : 0);
    QPixmap& dot = cache[key];
    if (dot.isNull()) {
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

DeviceFilterProxy::DeviceFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {
    setDynamicSortFilter(true);
    // Sorting and filtering go through lessThan and filterAcceptsRow; these roles are never announced, so
    // an update naming roles (the DMS cell's look) is passed on without filtering or sorting again, and
    // only a row update without roles (a changed device) makes the proxy place that row anew.
    setSortRole(Qt::UserRole);
    setFilterRole(Qt::UserRole);
}

void DeviceFilterProxy::setDeviceList(DeviceListModel* model) {
    m_list = model;
    setSourceModel(model);
}

void DeviceFilterProxy::setRowsHidden(bool hidden) {
    if (hidden == m_rowsHidden)
        return;
    beginResetModel();
    m_rowsHidden = hidden;
    endResetModel();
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

QVariant DeviceFilterProxy::data(const QModelIndex& index, int role) const {
    // A stale name is read with the tag a sighted user sees beside it ("Main MDM, stale").
    if (role == Qt::AccessibleTextRole) {
        if (DeviceColumn(index.column()) == DeviceColumn::AssignedDMS &&
            index.data(DeviceListModel::StaleRole).toBool())
            return index.data(Qt::DisplayRole).toString() + QStringLiteral(", ") + DMSCellDelegate::tagText().toLower();
        return QSortFilterProxyModel::data(index, role);
    }
    if (role != Qt::DecorationRole && role != Qt::FontRole && role != Qt::ForegroundRole)
        return QSortFilterProxyModel::data(index, role);
    if (!index.isValid())
        return {};
    const auto column = DeviceColumn(index.column());
    switch (role) {
    case Qt::DecorationRole:
        if (column == DeviceColumn::Status)
            return statusDot(index.data(DeviceListModel::AssignedRole).toBool(), qApp->devicePixelRatio());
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
            return index.data(DeviceListModel::AssignedRole).toBool() ? QBrush(pal.color(QPalette::Text))
                                                                      : QBrush(secondary);
        if (column == DeviceColumn::Date)
            return QBrush(secondary);
        if (column == DeviceColumn::AssignedDMS) {
            switch (DeviceListModel::DMSTone(index.data(DeviceListModel::DMSToneRole).toInt())) {
            // The tones' hues, as dark (or light) as the rows need for the names to read.
            case DeviceListModel::DMSTone::Stale:
                return QBrush(Contrast::warningText(pal));
            case DeviceListModel::DMSTone::Live:
                return QBrush(Contrast::successText(pal));
            case DeviceListModel::DMSTone::Listed:
                return QBrush(Contrast::listText(pal, Contrast::blue()));
            }
        }
        break;
    }
    default:
        break;
    }
    return {};
}

bool DeviceFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    if (m_rowsHidden)
        return false;
    if (m_matchAll)
        return true;
    return m_matcher.matches(m_list->device(sourceRow));
}

bool DeviceFilterProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    if (DeviceColumn(left.column()) == DeviceColumn::Serial)
        return m_list->compareSerials(left.row(), right.row()) < 0;
    if (DeviceColumn(left.column()) == DeviceColumn::Date)
        return m_list->compareDates(left.row(), right.row()) < 0;
    return compareDevices(m_list->device(left.row()), m_list->device(right.row()), DeviceColumn(left.column())) < 0;
}
