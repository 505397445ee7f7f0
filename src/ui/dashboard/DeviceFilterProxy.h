#pragma once

#include "dashboard/DashboardFilters.h"

#include <QPixmap>
#include <QSortFilterProxyModel>

class DeviceListModel;

// The device table's view of a DeviceListModel: the dashboard's search, filters and sort (sharing their
// predicate and sort keys with `filteredDevices`, so the table and every reader of the filtered list agree),
// and how each cell looks (the status dot, the bold model, the colours of the status, date and DMS texts).
class DeviceFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit DeviceFilterProxy(QObject* parent = nullptr);

    void setDeviceList(DeviceListModel* model);
    DeviceListModel* deviceList() const { return m_list; }
    // Shows no rows while hidden (the table waits for a sync's list); a change either way is one reset,
    // and the list's rows are neither filtered nor sorted while hidden.
    void setRowsHidden(bool hidden);
    bool rowsHidden() const { return m_rowsHidden; }

    void setCriteria(const QString& searchText, const DeviceFilters& filters, const QList<MDMServer>& dmsList);
    // Applies the first key of a sort order (the table sorts by one column at a time).
    void applySortOrder(const QList<DeviceSortKey>& order);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The status column's dot at a device pixel ratio (8 x 8 logical pixels).
    static QPixmap statusDot(bool assigned, qreal devicePixelRatio);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    DeviceListModel* m_list = nullptr;
    DeviceMatcher m_matcher{QString(), DeviceFilters{}, {}};
    bool m_matchAll = true;
    bool m_rowsHidden = false;
};
