#pragma once

#include "api/MSPDevice.h"
#include "dashboard/DMSCache.h"
#include "store/Records.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class MSPService;
class Store;

// Replaces, in place, each device of `devices` whose serial number a device of `changed` has (the later
// listing in `changed` wins). Devices of `changed` that `devices` does not hold are dropped, never added.
// Answers how many elements were replaced.
qsizetype applyChangedDevices(QList<MSPDevice>& devices, const QList<MSPDevice>& changed);

// Finds devices of a list by API id: the first listing of an id, as a scan from the start would find it.
// Positions are remembered and checked on every use, so a list that changed between two uses (a sync)
// is indexed again instead of being read at a stale position, while a list whose elements were only
// replaced costs no new index.
class DeviceLocator {
public:
    const MSPDevice* find(const QList<MSPDevice>& devices, const QString& apiID);
    // Where a device is believed to be; checked like any remembered position before it is used.
    void remember(const QString& apiID, qsizetype position) { m_positions.insert(apiID, position); }

private:
    void rebuild(const QList<MSPDevice>& devices);
    QHash<QString, qsizetype> m_positions;
};

// The organization's cache rows of the given devices only; absent when the read failed.
std::optional<DMSCache> loadCacheRows(const Store& store, const QUuid& organizationID, const QStringList& deviceAPIIDs);

// Cache rows as a run leaves them, by device API id: an entry to write, or none for a row to delete.
using CacheChanges = QHash<QString, std::optional<DeviceDMSCacheEntry>>;

// The row of a device after `changes`, else as `cache` holds it.
CacheRowLookup rowAfter(const DMSCache& cache, const CacheChanges& changes);
CacheRowLookup rowIn(const DMSCache& cache);

// Records the deletion of the device's row (if there is one) in both the working map and the changes.
void removeCacheRow(DMSCache& cache, CacheChanges& changes, const QString& apiID);
// Writes `entry` (keyed by its device API id) into the working map and the changes.
void putCacheRow(DMSCache& cache, CacheChanges& changes, const DeviceDMSCacheEntry& entry);
// A row of the given source for `device` with the server's id and name, based on the existing row if any.
DeviceDMSCacheEntry cacheRowFor(const DMSCache& cache, const QUuid& organizationID, const MSPDevice& device,
                                const std::optional<QString>& serverID, const QString& serverName, const char* source,
                                const QDateTime& now);

// What an accepted assignment or unassignment changes locally before the refetch.
struct LocalDeviceUpdate {
    QList<MSPDevice> changed; // the new copies, in the order of the selection
    CacheChanges cache;
};

// Where each selected device was in the list when it was selected. A hint is only trusted when the device
// found there still has the selected device's API id; the others are looked for in the whole list.
using PositionHints = QList<qsizetype>;

// The selected devices found in `current` by API id, given `server`: status "ASSIGNED", the server's id and
// name; a "mapping" row for each (based on its row in `cache`) unless the name is empty or "-".
LocalDeviceUpdate planAssignmentUpdate(const QList<MSPDevice>& current, const QList<MSPDevice>& selected,
                                       const MDMServer& server, const DMSCache& cache, const QUuid& organizationID,
                                       const QDateTime& now, const PositionHints& hints = {});
// The selected devices whose API id is in `succeeded`, found in `current`: status "UNASSIGNED" (server and
// name kept until the refetch), their cache rows removed.
LocalDeviceUpdate planUnassignmentUpdate(const QList<MSPDevice>& current, const QList<MSPDevice>& selected,
                                         const QSet<QString>& succeeded, const PositionHints& hints = {});

// Writes cache changes and the index rows of `devices` for `organization` in one transaction. False when
// the commit failed (logged by the store).
bool writeDeviceChanges(Store& store, const Item& organization, const QList<MDMServer>& dmsList,
                        const CacheChanges& cache, const QList<MSPDevice>& devices, const QDateTime& now);
