#pragma once

#include "api/MSPDevice.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceTallies.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class Clock;

// The device list of one organization's dashboard: every device in store order, one row each with the
// table's five columns, the servers that name them, which cached DMS names are stale, and the tallies of
// the filter menus and the server rows. The model owns all of it and says itself what changed: a reset
// only when the whole list is replaced (a sync), row updates for devices changed in place, and DMS-cell
// updates for stale marks that flip, so a view never holds rows that are no longer there.
class DeviceListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role {
        SerialRole = Qt::UserRole + 1, // the row identity
        StaleRole,                     // bool: the cached DMS name is stale
        DMSToneRole,                   // DMSTone of the DMS text
        AssignedRole,                  // bool: status is "ASSIGNED"
    };
    enum class DMSTone { Stale, Live, Listed };

    // `clock` judges the stale marks; it outlives the model.
    explicit DeviceListModel(const Clock* clock, QObject* parent = nullptr);
    ~DeviceListModel() override;

    const QList<MSPDevice>& devices() const { return m_devices; }
    const MSPDevice& device(int row) const { return m_devices.at(row); }
    const QList<MDMServer>& dmsList() const { return m_dmsList; }
    const QSet<QString>& staleDMSDeviceAPIIDs() const { return m_stale; }
    // Kept in step with the list (see DeviceTallies); equal to ::filterOptions over devices and dmsList.
    const FilterOptions& filterOptions() const { return tallies().options(); }
    // The device count of each DMS Servers row, in dmsList order (serverDeviceCount of each server).
    const QList<qsizetype>& serverDeviceCounts() const { return tallies().serverCounts(); }

    // ---- the whole list
    // A new list (and with `stale`, its stale set): a model reset.
    void setDevices(QList<MSPDevice> devices, std::optional<QSet<QString>> stale = std::nullopt);
    void setDmsList(QList<MDMServer> servers);
    // Drops every stale mark (another organization is about to be shown).
    void clearStaleMarks();
    // The synchronous tail of a sync hands the list out for the store upkeep (the model is empty meanwhile,
    // and the reconcile sets the names in place instead of copying 100,000 devices)...
    QList<MSPDevice> takeDevicesForRework();
    // ...and takes the reworked list and its stale set back; `staleTimes` (one per device) as judged at
    // `judgedAt` keep the marks judgeable later without reading the entries again.
    void finishRework(QList<MSPDevice> devices, QSet<QString> stale, DMSStaleTimes staleTimes = {},
                      QDateTime judgedAt = {});

    // ---- devices changed in place
    // Replaces one device in place (matched by serial number); used by the device operations.
    void replaceDevice(const MSPDevice& device);
    // Replaces every listed device in place, matched by serial number in one pass over the list; devices
    // that are not in the list are skipped, never added. Observers hear devicesUpdated with the positions.
    void replaceDevices(const QList<MSPDevice>& changed);
    // Puts changed devices at their positions and tells the observers once.
    void replaceAt(const QList<std::pair<qsizetype, MSPDevice>>& replacements);
    // The inspector's write-back of one device after its store writes; a fresh cache entry ends its mark.
    // Every other mark is judged again at the same time, as after an operation.
    void applyWriteBack(qsizetype position, const MSPDevice& device, bool freshCacheEntry);

    // ---- stale marks
    // Judges every device's stale mark again from `cache`.
    void judgeStaleMarks(const DMSCache& cache);
    // Takes the rows of `changed` (as they now stand; `rowOf` answers null for none) and judges every
    // device's stale mark again, the others from the entries' times the model keeps: for operations on a
    // few devices of a large organization, which read only those rows.
    void judgeStaleMarks(const QList<MSPDevice>& changed, const CacheRowLookup& rowOf);

    // ---- for a table
    // The row of a serial number (its first device), or -1.
    int rowOfSerial(const QString& serial) const;
    // Negative, zero or positive as the serial number of `leftRow` sorts before, with or after that of
    // `rightRow` (naturalCompare's order).
    int compareSerials(int leftRow, int rightRow) const;
    // The same for the added dates (devices without one first).
    int compareDates(int leftRow, int rightRow) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString columnTitle(DeviceColumn column);
    // The abbreviated date of the Date column, "-" without one.
    static QString dateText(const std::optional<QDateTime>& date);

signals:
    // Any change of the devices or the stale set, after the finer signal that describes it.
    void devicesChanged();
    // The whole list (and with it the stale set) is new.
    void deviceListReplaced();
    // Devices changed in place at these positions (ascending); the list's length and order stand.
    void devicesUpdated(const QList<qsizetype>& positions);
    // The stale mark changed for the devices at these positions.
    void staleMarksChanged(const QList<qsizetype>& positions);
    // A value appeared in or vanished from one of filterOptions' lists.
    void filterOptionsChanged();
    // serverDeviceCounts changed.
    void serverCountsChanged();
    void dmsListChanged();

private:
    void resetTo(QList<MSPDevice> devices, std::optional<QSet<QString>> stale);
    void setStaleSet(QSet<QString> stale);
    // Judges every device's stale mark again from the kept times; only rows whose mark flips are announced.
    void judgeAllStaleMarks();
    // The list was replaced: the per-position stale times no longer line up with it.
    void invalidateStaleSlots();
    // The list was replaced or taken: everything kept by row position (stale times, the serial lookup, the
    // sort keys) is built again on first use.
    void forgetListPositions();
    // Row updates over runs of consecutive rows.
    void emitRuns(const QList<qsizetype>& rows, int firstColumn, int lastColumn, const QList<int>& roles);
    void emitStaleRows(const QList<qsizetype>& rows);
    void emitDMSColumn();
    // Counted on first use after a new list: a sync hands its list over twice, and only the last is read.
    const DeviceTallies& tallies() const;
    void ensureSerialIndex() const;
    void ensureSortKeys() const;

    const Clock* m_clock;
    QList<MSPDevice> m_devices;
    QList<MDMServer> m_dmsList;
    QSet<QString> m_stale;
    // Per position of m_devices while m_staleSlotsValid: when each device's mark turns on (as the last sync
    // and the operations since left the entries) and whether it is on. A walk over these judges every mark
    // again at 100,000 devices within a frame, where hashing every device id would not.
    DMSStaleTimes m_staleTimes;
    std::vector<char> m_markedAt;
    bool m_staleSlotsValid = false;
    mutable DeviceTallies m_tallies;
    mutable bool m_talliesCounted = false;
    // What a table reads, made on first use after a new list: a list only shown once a sync is over, or
    // never sorted by serial, costs none of it.
    mutable QHash<QString, int> m_rowOfSerial;
    mutable bool m_serialIndexValid = false;
    // Natural-order keys of the serial numbers: sorting 100,000 rows compares them about two million times.
    mutable std::vector<std::string> m_serialKeys;
    mutable std::vector<bool> m_hasSerialKey;
    // Added dates in milliseconds, for the default (newest first) order.
    mutable std::vector<qint64> m_dateKeys;
    mutable bool m_sortKeysValid = false;
};
