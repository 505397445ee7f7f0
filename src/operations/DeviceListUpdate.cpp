#include "operations/DeviceListUpdate.h"

#include "dashboard/DeviceIndex.h"
#include "store/Store.h"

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
} // namespace

qsizetype applyChangedDevices(QList<MSPDevice>& devices, const QList<MSPDevice>& changed) {
    if (changed.isEmpty())
        return 0;
    QHash<QString, const MSPDevice*> bySerial;
    bySerial.reserve(changed.size());
    for (const MSPDevice& d : changed)
        bySerial.insert(d.serialNumber, &d);
    qsizetype replaced = 0;
    // Read through a const reference first: writing detaches a list the table model shares, so only the
    // first real change pays for that.
    const QList<MSPDevice>& listed = devices;
    for (qsizetype i = 0; i < listed.size() && !bySerial.isEmpty(); ++i) {
        const auto it = bySerial.constFind(listed.at(i).serialNumber);
        if (it == bySerial.constEnd())
            continue;
        devices[i] = **it;
        bySerial.erase(it); // the first device with that serial only, as everywhere else
        ++replaced;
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

void removeCacheRow(DMSCache& cache, CacheChanges& changes, const QString& apiID) {
    if (cache.remove(apiID) > 0)
        changes.insert(apiID, std::nullopt);
}

void putCacheRow(DMSCache& cache, CacheChanges& changes, const DeviceDMSCacheEntry& entry) {
    cache.insert(entry.deviceAPIID, entry);
    changes.insert(entry.deviceAPIID, entry);
}

DeviceDMSCacheEntry cacheRowFor(const DMSCache& cache, const QUuid& organizationID, const MSPDevice& device,
                                const std::optional<QString>& serverID, const QString& serverName,
                                const char* source, const QDateTime& now) {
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
                                       const MDMServer& server, DMSCache& cache, const QUuid& organizationID,
                                       const QDateTime& now) {
    LocalDeviceUpdate update;
    QSet<QString> ids;
    ids.reserve(selected.size());
    for (const MSPDevice& d : selected)
        ids.insert(d.apiID);
    const QHash<QString, qsizetype> positions = firstPositions(current, ids);
    update.changed.reserve(positions.size());
    const bool storable = isStorableDMSName(server.name);
    for (const MSPDevice& s : selected) {
        const auto it = positions.constFind(s.apiID);
        if (it == positions.constEnd())
            continue;
        MSPDevice copy = current.at(*it);
        copy.mdmStatus = kAssigned;
        copy.assignedServerId = server.id;
        copy.liveDMS = server.name;
        if (storable)
            putCacheRow(cache, update.cache,
                        cacheRowFor(cache, organizationID, copy, server.id, server.name, kResolutionMapping, now));
        update.changed.append(std::move(copy));
    }
    return update;
}

LocalDeviceUpdate planUnassignmentUpdate(const QList<MSPDevice>& current, const QList<MSPDevice>& selected,
                                         const QSet<QString>& succeeded, DMSCache& cache) {
    LocalDeviceUpdate update;
    const QHash<QString, qsizetype> positions = firstPositions(current, succeeded);
    for (const MSPDevice& s : selected) {
        if (!succeeded.contains(s.apiID))
            continue;
        const auto it = positions.constFind(s.apiID);
        if (it == positions.constEnd())
            continue;
        MSPDevice copy = current.at(*it);
        copy.mdmStatus = kUnassigned;
        removeCacheRow(cache, update.cache, copy.apiID);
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
