#pragma once

#include "api/MSPDevice.h"
#include "dashboard/DashboardFilters.h"

#include <QAbstractTableModel>
#include <QSet>
#include <QSortFilterProxyModel>

#include <string>
#include <vector>

// All devices of the organization, one row each in stored order, with the five columns of the table.
class DeviceTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role {
        SerialRole = Qt::UserRole + 1, // the row identity
        StaleRole,                     // bool: the cached DMS name is stale
        DMSToneRole,                   // DMSTone of the DMS text
        AssignedRole,                  // bool: status is "ASSIGNED"
    };
    enum class DMSTone { Stale, Live, Listed };

    explicit DeviceTableModel(QObject* parent = nullptr);

    // Shows a list and stale set owned elsewhere (the dashboard's) without copying them: a copy shared
    // with the owner would make the owner's next in-place change copy all 100,000 devices. The owner
    // announces each change through reload(), clear(), updateRows() and updateStaleRows().
    void attach(const QList<MSPDevice>* devices, const QSet<QString>* stale);
    // Reads the attached list anew (a model reset).
    void reload();
    // Shows no rows until the next reload, while the owner reworks its list.
    void clear();
    // Devices changed in place at these rows (ascending): row updates, never a reset.
    void updateRows(const QList<qsizetype>& rows);
    // The stale mark of these rows changed.
    void updateStaleRows(const QList<qsizetype>& rows);

    // A list and stale set of the model's own (a copy).
    void setDevices(const QList<MSPDevice>& devices);
    void setStaleDeviceAPIIDs(const QSet<QString>& stale);
    void setDmsList(const QList<MDMServer>& dmsList);

    const QList<MSPDevice>& devices() const { return *m_list; }
    const MSPDevice& device(int row) const { return m_list->at(row); }
    // The row of a serial number, or -1.
    int rowOfSerial(const QString& serial) const;
    // Negative, zero or positive as the serial number of `leftRow` sorts before, with or after that of
    // `rightRow` (naturalCompare's order).
    int compareSerials(int leftRow, int rightRow) const;
    // The same for the added dates (devices without one first).
    int compareDates(int leftRow, int rightRow) const {
        const qint64 a = m_dateKeys[size_t(leftRow)];
        const qint64 b = m_dateKeys[size_t(rightRow)];
        return a < b ? -1 : (a > b ? 1 : 0);
    }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString columnTitle(DeviceColumn column);
    // The abbreviated date of the Date column, "-" without one.
    static QString dateText(const std::optional<QDateTime>& date);

    // The status column's dot at a device pixel ratio (8 x 8 logical pixels).
    static QPixmap statusDot(bool assigned, qreal devicePixelRatio);

private:
    void rebuildSerialIndex();
    void rebuildSerialSortKeys();
    // Row updates over runs of consecutive rows.
    void emitRuns(const QList<qsizetype>& rows, int firstColumn, int lastColumn, const QList<int>& roles);

    QList<MSPDevice> m_ownDevices;
    QSet<QString> m_ownStale;
    const QList<MSPDevice>* m_list = &m_ownDevices;
    const QSet<QString>* m_stale = &m_ownStale;
    int m_rows = 0;
    QList<MDMServer> m_dmsList;
    QHash<QString, int> m_rowOfSerial;
    // Natural-order keys of the serial numbers, made once per load: sorting 100,000 rows compares them
    // about two million times.
    std::vector<std::string> m_serialKeys;
    std::vector<bool> m_hasSerialKey;
    // Added dates in milliseconds, for the default (newest first) order.
    std::vector<qint64> m_dateKeys;
};

// The dashboard's search, filters and sort over the model; shares its predicate and sort keys with
// `filteredDevices`, so the table and every reader of the filtered list agree.
class DeviceFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit DeviceFilterProxy(QObject* parent = nullptr);

    void setCriteria(const QString& searchText, const DeviceFilters& filters, const QList<MDMServer>& dmsList);
    // Applies the first key of a sort order (the table sorts by one column at a time).
    void applySortOrder(const QList<DeviceSortKey>& order);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    DeviceMatcher m_matcher{QString(), DeviceFilters{}, {}};
    bool m_matchAll = true;
};
