/*
 * Turns an organization's device list into rows of the device index and writes them to the store.
 * Both planning overloads end in planRows, which settles each row's server name and, if asked,
 * merges repeated devices and lists deletions. The store update uses the same builder slice by
 * slice within one transaction, but reads the existing ids before the first write and works out
 * the deletions itself after the last slice.
 */
#include "dashboard/DeviceIndex.h"

#include "common/Log.h"
#include "dashboard/DMSCache.h"
#include "store/Store.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <span>

IndexRewritePlan planIndexRewrite(const Item& organization, const QList<MSPDevice>& devices,
                                  const QList<MDMServer>& dmsList, const QList<GlobalDeviceIndexEntry>& existingRows,
                                  bool pruneMissing, const QDateTime& now) {
    QStringList existing;
    for (const GlobalDeviceIndexEntry& row : existingRows) {
        // Deletions are carried out by organization and device id, so a row of another
        // organization must not add its id here.
        if (row.organizationID == organization.id)
            existing.append(row.deviceAPIID);
    }
    return planIndexRewrite(organization, devices, dmsList, existing, pruneMissing, now);
}

namespace {
// The existing rows' device ids that `devices` no longer lists: the rows a pruning rewrite deletes.
QStringList devicesNoLongerListed(const QStringList& existingDeviceAPIIDs, std::span<const MSPDevice> devices) {
    // With existing ids A, B, C and devices A, C the result is B. An empty device list makes every
    // existing id count as gone.
    QSet<QString> listed;
    listed.reserve(qsizetype(devices.size()));
    for (const MSPDevice& d : devices)
        listed.insert(d.apiID);
    QStringList gone;
    for (const QString& apiID : existingDeviceAPIIDs) {
        if (!listed.contains(apiID))
            gone.append(apiID);
    }
    return gone;
}

// With `dedupe` off, a device listed twice gives two rows in listing order; upserting them in order leaves
// the later listing, as the deduplicated plan does.
IndexRewritePlan planRows(const Item& organization, std::span<const MSPDevice> devices, const QList<MDMServer>& dmsList,
                          const QStringList& existingDeviceAPIIDs, bool pruneMissing, const QDateTime& now,
                          bool dedupe = true) {
    IndexRewritePlan plan;
    QHash<QString, qsizetype> position; // device API id -> index into plan.upserts
    if (dedupe)
        position.reserve(devices.size());
    // The pointers refer into dmsList, which stays unchanged while the map is in use.
    QHash<QString, const MDMServer*> servers;
    for (const MDMServer& s : dmsList) {
        // The first server with an id is kept; a plain insert would let a later one replace it.
        if (!servers.contains(s.id))
            servers.insert(s.id, &s);
    }
    const QString typeText = orgTypeRawValue(organization.type);
    const QString noName = QLatin1String(kNoDMSName);
    plan.upserts.reserve(devices.size());
    for (const MSPDevice& d : devices) {
        GlobalDeviceIndexEntry row;
        row.organizationID = organization.id;
        row.organizationName = organization.name;
        row.organizationType = typeText;
        row.deviceAPIID = d.apiID;
        row.serialNumber = d.serialNumber;
        row.model = d.model;
        row.imei = d.imei;
        row.orderNumber = d.orderNumber;
        row.mdmStatus = d.mdmStatus;
        // A live name that isn't empty wins over the listed server. An empty one falls through,
        // and an assigned id without a server in dmsList ends at the placeholder name.
        if (d.liveDMS && !d.liveDMS->isEmpty()) {
            row.assignedServerName = *d.liveDMS;
        } else if (const MDMServer* s = d.assignedServerId ? servers.value(*d.assignedServerId) : nullptr) {
            row.assignedServerName = s->name;
        } else {
            row.assignedServerName = noName;
        }
        row.lastSeenAt = now;
        row.lastSyncedAt = now;
        if (!dedupe) {
            plan.upserts.append(std::move(row));
            continue;
        }
        // A repeated device overwrites its row at its first place: listings A, B, A give two rows,
        // A with the later data and then B.
        const auto it = position.constFind(d.apiID);
        if (it != position.constEnd()) {
            plan.upserts[*it] = std::move(row);
        } else {
            // The size before the append is the index the new row gets.
            position.insert(d.apiID, plan.upserts.size());
            plan.upserts.append(std::move(row));
        }
    }
    if (pruneMissing)
        plan.deletions = devicesNoLongerListed(existingDeviceAPIIDs, devices);
    return plan;
}
} // namespace

IndexRewritePlan planIndexRewrite(const Item& organization, const QList<MSPDevice>& devices,
                                  const QList<MDMServer>& dmsList, const QStringList& existingDeviceAPIIDs,
                                  bool pruneMissing, const QDateTime& now) {
    return planRows(organization, std::span<const MSPDevice>(devices.constData(), size_t(devices.size())), dmsList,
                    existingDeviceAPIIDs, pruneMissing, now);
}

bool updateGlobalDeviceIndex(Store& store, const Item& organization, const QList<MSPDevice>& devices,
                             const QList<MDMServer>& dmsList, bool pruneMissing, const QDateTime& now) {
    return store.transact(QStringLiteral("updateGlobalDeviceIndex"), [&] {
        std::optional<QStringList> existing;
        // Stays unset when not pruning, which is also how the end of the transaction knows to skip
        // the deletions.
        if (pruneMissing) {
            existing = store.indexDeviceAPIIDs(organization.id);
            if (!existing) {
                qCWarning(lcData, "Device index update skipped: the organization's rows could not be read");
                return false;
            }
        }
        // The rows are built and written a slice at a time, so a large organization never holds all of them
        // next to its device list. A device listed twice is written twice; the later listing wins, as in the plan.
        constexpr size_t kSlice = 5000;
        const std::span<const MSPDevice> all(devices.constData(), size_t(devices.size()));
        // 12,000 devices are written as 5000, 5000 and 2000. An empty list writes nothing and goes
        // straight on to pruning.
        for (size_t from = 0; from < all.size(); from += kSlice) {
            // Pruning is off here because a slice knows only its own devices and would take those
            // of the other slices for gone.
            const IndexRewritePlan slice =
                planRows(organization, all.subspan(from, std::min(kSlice, all.size() - from)), dmsList, QStringList(),
                         false, now, false);
            if (!store.upsertIndexEntries(slice.upserts))
                return false;
        }
        if (!existing)
            return true;
        // Compared with the whole list, not with the last slice.
        for (const QString& apiID : devicesNoLongerListed(*existing, all)) {
            if (!store.deleteIndexEntry(organization.id, apiID))
                return false;
        }
        return true;
    });
}
