#pragma once

#include "api/MSPDevice.h"
#include "store/Records.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

class Store;

// Age limit of a cached DMS name: an entry exactly this old is still fresh.
inline constexpr qint64 kDMSCacheTTLSeconds = 86400;
// The display text of "no DMS name"; never stored as a cached name.
inline constexpr const char* kNoDMSName = "-";

// The organization's cached DMS names by device API id.
using DMSCache = QHash<QString, DeviceDMSCacheEntry>;

// The name shown or indexed for a device: a non-empty liveDMS, else its listed server's name (even an
// empty one), else "-".
QString dmsDisplayName(const MSPDevice& device, const QList<MDMServer>& dmsList);
// The DMS text of the table cell and the inspector: liveDMS even when empty, else the listed server's
// name, else "-".
QString knownDMSText(const MSPDevice& device, const QList<MDMServer>& dmsList);

bool isCacheEntryStale(const DeviceDMSCacheEntry& entry, const QDateTime& now, qint64 ttlSeconds = kDMSCacheTTLSeconds);

// A name that may be written to the cache.
bool isStorableDMSName(const QString& name);

// The organization's entries; absent when the read failed.
std::optional<DMSCache> loadDMSCache(const Store& store, const QUuid& organizationID);

// API ids of assigned devices of `devices` whose entry is stale.
QSet<QString> staleDMSDeviceAPIIDs(const QList<MSPDevice>& devices, const DMSCache& cache, const QDateTime& now,
                                   qint64 ttlSeconds = kDMSCacheTTLSeconds);

// A device's cache row as an operation leaves it; null when it has none.
using CacheRowLookup = std::function<const DeviceDMSCacheEntry*(const QString& deviceAPIID)>;

// The stale set after `changed` (the devices as they now stand) got their rows: the other devices keep
// their mark, each changed device is judged again (assigned, with a row that is flagged or too old).
QSet<QString> restaleChangedDevices(QSet<QString> stale, const QList<MSPDevice>& changed, const CacheRowLookup& rowOf,
                                    const QDateTime& now);

// When a device's stale mark turns on: the instant (ms since the epoch) after which its entry is stale,
// the lowest value for a flagged entry, kNeverStale for a device that is not assigned or has no entry.
// Kept per device, it lets every mark be judged again as time passes without reading the entries back.
inline constexpr qint64 kNeverStale = std::numeric_limits<qint64>::max();
using DMSStaleTimes = std::vector<qint64>;
qint64 staleAfterMs(const MSPDevice& device, const DeviceDMSCacheEntry* entry, qint64 ttlSeconds = kDMSCacheTTLSeconds);

// What a sync does to the cache: the device list with the names filled in, the entries to upsert and to
// delete, and the stale set that results.
struct CacheReconcilePlan {
    QList<MSPDevice> devices;
    QList<DeviceDMSCacheEntry> upserts;
    QStringList deletions; // device API ids
    QSet<QString> staleDeviceAPIIDs;
    DMSStaleTimes staleTimes; // one per element of `devices`, as the plan leaves the entries
    QDateTime judgedAt;       // the instant the stale set was judged at
};

CacheReconcilePlan planCacheReconcile(const QUuid& organizationID, QList<MSPDevice> devices,
                                      const QList<MDMServer>& dmsList, const DMSCache& cache, const QDateTime& now,
                                      qint64 ttlSeconds = kDMSCacheTTLSeconds);

// Writes the plan in one transaction. False when the commit failed (logged by the store).
bool applyCacheReconcile(Store& store, const QUuid& organizationID, const CacheReconcilePlan& plan);

// Loads the cache, plans and writes in one step. When the existing entries cannot be read the writes are
// skipped (logged), so no entry is ever duplicated or lost; names then come from the server list only.
CacheReconcilePlan reconcileDMSCacheAfterSync(Store& store, const QUuid& organizationID, QList<MSPDevice> devices,
                                              const QList<MDMServer>& dmsList, const QDateTime& now);

// Assigned devices whose name is known neither from the server list nor from a fresh, usable entry.
QList<MSPDevice> devicesNeedingLiveDMSLookup(const QList<MSPDevice>& devices, const QList<MDMServer>& dmsList,
                                             const DMSCache& cache, const QDateTime& now,
                                             qint64 ttlSeconds = kDMSCacheTTLSeconds);
