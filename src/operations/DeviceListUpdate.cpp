#include "operations/DeviceListUpdate.h"

#include "api/MSPService.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceIndex.h"
#include "store/Store.h"

#include <functional>

namespace {
const QString kAssigned = QStringLiteral("ASSIGNED");
const QString kUnassigned = QStringLiteral("UNASSIGNED");

// First position of each wanted API id in `devices`.
QHash<QString, qsizetype> firstPositions(const QList<MSPDevice>& devices, const QSet<QString>& wanted) {
    QHash<QString, qsizetype> positions;
    positions.reserve(wanted.size());
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const QString& id = devices.at(i).apiID;
        if (wanted.contains(id) && !positions.contains(id))
            positions.insert(id, i);
    }
    return positions;
}

// Position in `current` of each device of `selected` that `wanted` accepts, in selection order (-1: not
// listed). Trusted hints cost one comparison; only the rest are looked for in the whole list.
QList<qsizetype> locateSelected(const QList<MSPDevice>& current, const QList<MSPDevice>& selected,
                                const PositionHints& hints, const std::function<bool(const MSPDevice&)>& wanted) {
    QList<qsizetype> at(selected.size(), -1);
    QSet<QString> missing;
    for (qsizetype i = 0; i < selected.size(); ++i) {
        if (!wanted(selected.at(i)))
            continue;
        const qsizetype hint = i < hints.size() ? hints.at(i) : -1;
        if (hint >= 0 && hint < current.size() && current.at(hint).apiID == selected.at(i).apiID)
            at[i] = hint;
        else
            missing.insert(selected.at(i).apiID);
    }
    if (missing.isEmpty())
        return at;
    const QHash<QString, qsizetype> found = firstPositions(current, missing);
    for (qsizetype i = 0; i < selected.size(); ++i)
        if (at.at(i) < 0 && wanted(selected.at(i)))
            at[i] = found.value(selected.at(i).apiID, -1);
    return at;
}
} // namespace

qsizetype applyChangedDevices(QList<MSPDevice>& devices, const QList<MSPDevice>& changed) {
    if (changed.isEmpty())
        return 0;
    // Read through a const reference: writing detaches a list the table model shares, so only a real change
    // pays for that.
    const QList<MSPDevice>& listed = devices;
    if (changed.size() == 1) {
        const MSPDevice& only = changed.first();
        for (qsizetype i = 0; i < listed.size(); ++i) {
            if (listed.at(i).serialNumber == only.serialNumber) {
                devices[i] = only;
                return 1;
            }
        }
        return 0;
    }
    // Changes mostly come in list order (a selection, one refetched device): a walk that expects the next
    // changed serial costs one comparison per device and hashes nothing.
    qsizetype next = 0;
    for (qsizetype i = 0; i < listed.size() && next < changed.size(); ++i) {
        if (listed.at(i).serialNumber == changed.at(next).serialNumber) {
            devices[i] = changed.at(next);
            ++next;
        }
    }
    if (next == changed.size())
        return next;
    // The rest came out of order (or is no longer listed): found through their serials.
    QHash<QString, const MSPDevice*> bySerial;
    bySerial.reserve(changed.size() - next);
    QSet<QString> walked;
    walked.reserve(next);
    for (qsizetype k = 0; k < next; ++k)
        walked.insert(changed.at(k).serialNumber);
    for (qsizetype k = next; k < changed.size(); ++k)
        bySerial.insert(changed.at(k).serialNumber, &changed.at(k));
    qsizetype replaced = next;
    for (qsizetype i = 0; i < listed.size() && !bySerial.isEmpty(); ++i) {
        const QString& serial = listed.at(i).serialNumber;
        const auto it = bySerial.constFind(serial);
        if (it == bySerial.constEnd())
            continue;
        // The first device with that serial only, as everywhere else; the walk may already have passed it.
        if (!walked.contains(serial)) {
            devices[i] = **it;
            ++replaced;
        }
        bySerial.erase(it);
    }
    return replaced;
}

const MSPDevice* DeviceLocator::find(const QList<MSPDevice>& devices, const QString& apiID) {
    const auto at = [&]() -> const MSPDevice* {
        const auto it = m_positions.constFind(apiID);
        if (it == m_positions.constEnd() || *it >= devices.size() || devices.at(*it).apiID != apiID)
            return nullptr;
        return &devices.at(*it);
    };
    if (const MSPDevice* d = at())
        return d;
    rebuild(devices);
    return at();
}

void DeviceLocator::rebuild(const QList<MSPDevice>& devices) {
    m_positions.clear();
    m_positions.reserve(devices.size());
    // Backwards, so the first listing of an id is the one that stays.
    for (qsizetype i = devices.size() - 1; i >= 0; --i)
        m_positions.insert(devices.at(i).apiID, i);
}

std::optional<DMSCache> loadCacheRows(const Store& store, const QUuid& organizationID,
                                      const QStringList& deviceAPIIDs) {
    const auto rows = store.dmsCacheEntries(organizationID, deviceAPIIDs);
    if (!rows)
        return std::nullopt;
    DMSCache cache;
    cache.reserve(rows->size());
    for (const DeviceDMSCacheEntry& e : *rows)
        cache.insert(e.deviceAPIID, e); // store order: a later row wins, as in the full load
    return cache;
}

CacheRowLookup rowAfter(const DMSCache& cache, const CacheChanges& changes) {
    return [&cache, &changes](const QString& apiID) -> const DeviceDMSCacheEntry* {
        if (const auto it = changes.constFind(apiID); it != changes.constEnd())
            return it->has_value() ? &**it : nullptr;
        const auto it = cache.constFind(apiID);
        return it != cache.constEnd() ? &*it : nullptr;
    };
}

CacheRowLookup rowIn(const DMSCache& cache) {
    return [&cache](const QString& apiID) -> const DeviceDMSCacheEntry* {
        const auto it = cache.constFind(apiID);
        return it != cache.constEnd() ? &*it : nullptr;
    };
}

void removeCacheRow(DMSCache& cache, CacheChanges& changes, const QString& apiID) {
    // Deleted by key whether or not the map holds it: a map read that failed must not leave a row behind.
    cache.remove(apiID);
    changes.insert(apiID, std::nullopt);
}

void putCacheRow(DMSCache& cache, CacheChanges& changes, const DeviceDMSCacheEntry& entry) {
    cache.insert(entry.deviceAPIID, entry);
    changes.insert(entry.deviceAPIID, entry);
}

DeviceDMSCacheEntry cacheRowFor(const DMSCache& cache, const QUuid& organizationID, const MSPDevice& device,
                                const std::optional<QString>& serverID, const QString& serverName, const char* source,
                                const QDateTime& now) {
    DeviceDMSCacheEntry entry;
    if (const auto it = cache.constFind(device.apiID); it != cache.constEnd()) {
        entry = *it;
    } else {
        entry.organizationID = organizationID;
        entry.deviceAPIID = device.apiID;
    }
    entry.serialNumber = device.serialNumber;
    entry.assignedServerID = serverID;
    entry.assignedServerName = serverName;
    entry.resolutionSource = QLatin1String(source);
    entry.needsRefresh = false;
    entry.resolvedAt = now;
    return entry;
}

LocalDeviceUpdate planAssignmentUpdate(const QList<MSPDevice>& current, const QList<MSPDevice>& selected,
                                       const MDMServer& server, const DMSCache& cache, const QUuid& organizationID,
                                       const QDateTime& now, const PositionHints& hints) {
    LocalDeviceUpdate update;
    const QList<qsizetype> positions = locateSelected(current, selected, hints, [](const MSPDevice&) { return true; });
    update.changed.reserve(selected.size());
    const bool storable = isStorableDMSName(server.name);
    if (storable)
        update.cache.reserve(selected.size());
    for (const qsizetype at : positions) {
        if (at < 0)
            continue;
        MSPDevice copy = current.at(at);
        copy.mdmStatus = kAssigned;
        copy.assignedServerId = server.id;
        copy.liveDMS = server.name;
        if (storable)
            update.cache.insert(
                copy.apiID, cacheRowFor(cache, organizationID, copy, server.id, server.name, kResolutionMapping, now));
        update.changed.append(std::move(copy));
    }
    return update;
}

LocalDeviceUpdate planUnassignmentUpdate(const QList<MSPDevice>& current, const QList<MSPDevice>& selected,
                                         const QSet<QString>& succeeded, const PositionHints& hints) {
    LocalDeviceUpdate update;
    const QList<qsizetype> positions =
        locateSelected(current, selected, hints, [&](const MSPDevice& d) { return succeeded.contains(d.apiID); });
    for (const qsizetype at : positions) {
        if (at < 0)
            continue;
        MSPDevice copy = current.at(at);
        copy.mdmStatus = kUnassigned;
        update.cache.insert(copy.apiID, std::nullopt); // deleted by key, whether or not a row was read
        update.changed.append(std::move(copy));
    }
    return update;
}

bool writeDeviceChanges(Store& store, const Item& organization, const QList<MDMServer>& dmsList,
                        const CacheChanges& cache, const QList<MSPDevice>& devices, const QDateTime& now) {
    if (cache.isEmpty() && devices.isEmpty())
        return true;
    return store.transact(QStringLiteral("deviceOperation"), [&] {
        QList<DeviceDMSCacheEntry> upserts;
        upserts.reserve(cache.size());
        for (auto it = cache.constBegin(); it != cache.constEnd(); ++it) {
            if (it.value()) {
                upserts.append(*it.value());
            } else if (!store.deleteDmsCacheEntry(organization.id, it.key())) {
                return false;
            }
        }
        if (!upserts.isEmpty() && !store.upsertDmsCacheEntries(upserts))
            return false;
        return devices.isEmpty() || updateGlobalDeviceIndex(store, organization, devices, dmsList, false, now);
    });
}
