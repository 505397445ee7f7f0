/*
 * Works out the server name each device shows and keeps the cache of those names in step with a
 * sync. planCacheReconcile decides everything in memory from the devices, the servers and the
 * loaded entries; applyCacheReconcile then writes the result, and reconcileDMSCacheAfterSync
 * chains load, plan and write. The plan, the later re-judging and the choice of devices to look up
 * live share one staleness test, isCacheEntryStale, so they agree on which entries are too old.
 */
#include "dashboard/DMSCache.h"

#include "common/Log.h"
#include "dashboard/DashboardFilters.h"
#include "store/Store.h"

namespace {
const MDMServer* findServer(const QList<MDMServer>& dmsList, const std::optional<QString>& serverID) {
    if (!serverID)
        return nullptr;
    for (const MDMServer& s : dmsList) {
        if (s.id == *serverID)
            return &s;
    }
    return nullptr;
}

// Server lookups by id, built once per pass; the first server with an id wins as in a linear scan.
class ServerIndex {
public:
    explicit ServerIndex(const QList<MDMServer>& dmsList) {
        for (const MDMServer& s : dmsList) {
            if (!m_byID.contains(s.id))
                m_byID.insert(s.id, &s);
        }
    }
    const MDMServer* find(const std::optional<QString>& serverID) const {
        return serverID ? m_byID.value(*serverID, nullptr) : nullptr;
    }

private:
    // Points into the caller's list, which must outlive the index and stay unmodified while it is
    // in use.
    QHash<QString, const MDMServer*> m_byID;
};
} // namespace

QString dmsDisplayName(const MSPDevice& device, const QList<MDMServer>& dmsList) {
    if (device.liveDMS && !device.liveDMS->isEmpty())
        return *device.liveDMS;
    if (const MDMServer* s = findServer(dmsList, device.assignedServerId))
        return s->name;
    return QLatin1String(kNoDMSName);
}

QString knownDMSText(const MSPDevice& device, const QList<MDMServer>& dmsList) {
    if (device.liveDMS)
        return *device.liveDMS;
    if (const MDMServer* s = findServer(dmsList, device.assignedServerId))
        return s->name;
    return QLatin1String(kNoDMSName);
}

bool isCacheEntryStale(const DeviceDMSCacheEntry& entry, const QDateTime& now, qint64 ttlSeconds) {
    if (entry.needsRefresh)
        return true;
    // With the default limit an age of 86,400,000 ms is still fresh and 86,400,001 ms is stale. An
    // entry resolved later than `now` has a negative age and counts as fresh.
    return entry.resolvedAt.msecsTo(now) > ttlSeconds * 1000;
}

bool isStorableDMSName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(kNoDMSName);
}

std::optional<DMSCache> loadDMSCache(const Store& store, const QUuid& organizationID) {
    const auto rows = store.dmsCacheEntries(organizationID);
    // A failed read is kept apart from an empty cache, so that the caller can hold back its
    // writes.
    if (!rows)
        return std::nullopt;
    DMSCache cache;
    cache.reserve(rows->size());
    for (const DeviceDMSCacheEntry& e : *rows)
        cache.insert(e.deviceAPIID, e);
    return cache;
}

QSet<QString> staleDMSDeviceAPIIDs(const QList<MSPDevice>& devices, const DMSCache& cache, const QDateTime& now,
                                   qint64 ttlSeconds) {
    QSet<QString> stale;
    if (cache.isEmpty())
        return stale;
    for (const MSPDevice& d : devices) {
        if (!isAssigned(d))
            continue;
        const auto it = cache.constFind(d.apiID);
        // An assigned device without an entry is not stale but missing, a case
        // devicesNeedingLiveDMSLookup handles.
        if (it != cache.constEnd() && isCacheEntryStale(*it, now, ttlSeconds))
            stale.insert(d.apiID);
    }
    return stale;
}

qint64 staleAfterMs(const MSPDevice& device, const DeviceDMSCacheEntry* entry, qint64 ttlSeconds) {
    if (!entry || !isAssigned(device))
        return kNeverStale;
    // The lowest value lies before every real instant, so a flagged entry is stale at whatever
    // time it is judged.
    if (entry->needsRefresh)
        return std::numeric_limits<qint64>::min();
    // Resolved at 1,000,000 ms with a limit of 60 seconds, this gives 1,060,000: the entry is
    // stale from 1,060,001 on, in line with isCacheEntryStale.
    return entry->resolvedAt.toMSecsSinceEpoch() + ttlSeconds * 1000;
}

CacheReconcilePlan planCacheReconcile(const QUuid& organizationID, QList<MSPDevice> devices,
                                      const QList<MDMServer>& dmsList, const DMSCache& cache, const QDateTime& now,
                                      qint64 ttlSeconds) {
    CacheReconcilePlan plan;
    // The entries as the sync leaves them: the latest upsert of a device, else `cache` unless removed.
    // Copying the whole cache to edit it would cost more than the rest of the plan at 100,000 devices.
    QHash<QString, qsizetype> changed; // device API id -> index into plan.upserts
    QSet<QString> removed;
    changed.reserve(devices.size());
    plan.upserts.reserve(devices.size());
    // Looks at the plan's own changes before the cache, so a device listed twice builds on what
    // its earlier listing left. The pointer leads into plan.upserts or `cache`; do not hold it
    // across an upsert.
    const auto entryAfter = [&](const QString& apiID) -> const DeviceDMSCacheEntry* {
        if (const auto it = changed.constFind(apiID); it != changed.constEnd())
            return &plan.upserts.at(*it);
        if (!removed.isEmpty() && removed.contains(apiID))
            return nullptr;
        const auto it = cache.constFind(apiID);
        return it != cache.constEnd() ? &*it : nullptr;
    };
    // The index is taken before the append, so it names the new row. When a device is upserted
    // twice, lookups find the later row.
    const auto upsert = [&](const QString& apiID, DeviceDMSCacheEntry&& entry) {
        changed.insert(apiID, plan.upserts.size());
        plan.upserts.append(std::move(entry));
    };
    const ServerIndex servers(dmsList);
    const QString mapping = QLatin1String(kResolutionMapping);
    // Taken over, not copied: when the caller hands over the only reference, names are set in place.
    plan.devices = std::move(devices);
    for (MSPDevice& d : plan.devices) {
        if (!isAssigned(d)) {
            // A deletion is planned only while an entry is still there, so the same unassigned
            // device listed twice in a row adds just one.
            if (entryAfter(d.apiID)) {
                changed.remove(d.apiID);
                removed.insert(d.apiID);
                plan.deletions.append(d.apiID);
            }
        } else if (const MDMServer* server = servers.find(d.assignedServerId)) {
            const QString& name = server->name;
            // An empty name or "-" is still set on the device below but never cached; an entry
            // that already exists is then left as it was.
            if (isStorableDMSName(name)) {
                DeviceDMSCacheEntry entry;
                // Starting from the existing entry keeps whatever fields are not set below.
                if (const DeviceDMSCacheEntry* existing = entryAfter(d.apiID)) {
                    entry = *existing;
                } else {
                    entry.organizationID = organizationID;
                    entry.deviceAPIID = d.apiID;
                }
                entry.serialNumber = d.serialNumber;
                entry.assignedServerID = d.assignedServerId;
                entry.assignedServerName = name;
                entry.resolutionSource = mapping;
                entry.needsRefresh = false;
                entry.resolvedAt = now;
                removed.remove(d.apiID);
                upsert(d.apiID, std::move(entry));
            }
            d.liveDMS = name;
        } else if (const DeviceDMSCacheEntry* existing = entryAfter(d.apiID);
                   existing && !existing->assignedServerName.isEmpty()) {
            // The server is not in the list, so the cached name serves even when it is too old.
            // The flag then follows age alone and is written only when it changes: an unflagged
            // entry 90,000 seconds old gets flagged under the default limit, and one already
            // flagged at that age is not written again. resolvedAt stays, so the age keeps
            // counting from the last real resolution.
            const bool tooOld = existing->resolvedAt.msecsTo(now) > ttlSeconds * 1000;
            d.liveDMS = existing->assignedServerName;
            if (existing->needsRefresh != tooOld) {
                DeviceDMSCacheEntry entry = *existing;
                entry.needsRefresh = tooOld;
                upsert(d.apiID, std::move(entry));
            }
        }
    }
    // Judged on the final entries, so a device listed twice is judged like its last listing left it.
    plan.judgedAt = now;
    plan.staleTimes.assign(size_t(plan.devices.size()), kNeverStale);
    // With no loaded entries and no changes, no device can have an entry, so every time stays at
    // kNeverStale and the second pass is skipped.
    if (!cache.isEmpty() || !changed.isEmpty()) {
        for (qsizetype i = 0; i < plan.devices.size(); ++i) {
            const MSPDevice& d = plan.devices.at(i);
            if (!isAssigned(d))
                continue;
            const DeviceDMSCacheEntry* entry = entryAfter(d.apiID);
            plan.staleTimes[size_t(i)] = staleAfterMs(d, entry, ttlSeconds);
            if (entry && isCacheEntryStale(*entry, now, ttlSeconds))
                plan.staleDeviceAPIIDs.insert(d.apiID);
        }
    }
    return plan;
}

bool applyCacheReconcile(Store& store, const QUuid& organizationID, const CacheReconcilePlan& plan) {
    // Nothing to write counts as success and opens no transaction.
    if (plan.upserts.isEmpty() && plan.deletions.isEmpty())
        return true;
    return store.transact(QStringLiteral("reconcileDMSCache"), [&] {
        // Deletions go first: a device listed as unassigned and later as assigned has both a
        // deletion and an upsert, and its new row has to survive. A failed deletion stops the work
        // before any upsert.
        for (const QString& apiID : plan.deletions) {
            if (!store.deleteDmsCacheEntry(organizationID, apiID))
                return false;
        }
        return store.upsertDmsCacheEntries(plan.upserts);
    });
}

CacheReconcilePlan reconcileDMSCacheAfterSync(Store& store, const QUuid& organizationID, QList<MSPDevice> devices,
                                              const QList<MDMServer>& dmsList, const QDateTime& now) {
    const std::optional<DMSCache> cache = loadDMSCache(store, organizationID);
    CacheReconcilePlan plan =
        planCacheReconcile(organizationID, std::move(devices), dmsList, cache.value_or(DMSCache()), now);
    if (!cache) {
        qCWarning(lcData, "DMS cache update skipped: the existing entries could not be read");
        return plan;
    }
    applyCacheReconcile(store, organizationID, plan);
    // Written; the rows need not stay in memory while the caller goes on to rewrite the index.
    plan.upserts = {};
    plan.deletions = {};
    return plan;
}

QList<MSPDevice> devicesNeedingLiveDMSLookup(const QList<MSPDevice>& devices, const QList<MDMServer>& dmsList,
                                             const DMSCache& cache, const QDateTime& now, qint64 ttlSeconds) {
    QList<MSPDevice> candidates;
    const ServerIndex servers(dmsList);
    for (const MSPDevice& d : devices) {
        // A listed server settles the name, even an empty one or "-", so such a device is not a
        // candidate.
        if (!isAssigned(d) || servers.find(d.assignedServerId))
            continue;
        const auto it = cache.constFind(d.apiID);
        // The end check has to come first, since the other two tests read the entry. A fresh entry
        // still makes the device a candidate when its name is empty or "-".
        if (it == cache.constEnd() || isCacheEntryStale(*it, now, ttlSeconds) ||
            !isStorableDMSName(it->assignedServerName))
            candidates.append(d);
    }
    return candidates;
}

QSet<QString> restaleChangedDevices(QSet<QString> stale, const QList<MSPDevice>& changed, const CacheRowLookup& rowOf,
                                    const QDateTime& now) {
    for (const MSPDevice& d : changed) {
        // The old mark goes first, so a device that is now unassigned, has no row or has a fresh
        // one ends up unmarked.
        stale.remove(d.apiID);
        if (!isAssigned(d))
            continue;
        // No limit is passed, so the default one applies here, whatever limit the incoming set was
        // judged with.
        if (const DeviceDMSCacheEntry* row = rowOf(d.apiID); row && isCacheEntryStale(*row, now))
            stale.insert(d.apiID);
    }
    return stale;
}
