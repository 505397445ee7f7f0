/*
 * Fetches the live details of the selected device in a coroutine, one answer after another, and
 * shows each as it arrives. Every selection gets a new token, and the load compares its own with
 * the inspector's after each wait, so an outdated load stops before it changes anything more.
 * Activation lock comes first, then the DMS lookup, the AppleCare coverage and the assignment
 * date. Only a load that gets through all four writes the DMS name and the storage capacity back.
 */
#include "dashboard/LiveDeviceDetails.h"

#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DeviceDashboard.h"
#include "dashboard/DeviceIndex.h"
#include "dashboard/DeviceListModel.h"
#include "store/Store.h"
#include "store/SyncMetrics.h"

LiveDeviceDetails::LiveDeviceDetails(DeviceDashboard& dashboard, QObject* parent)
    : QObject(parent), m_dashboard(dashboard) {}

QString LiveDeviceDetails::dmsText(const MSPDevice& device) const {
    if (m_realAssignedDMS == kInspectorLoading || m_realAssignedDMS == kInspectorChecking)
        return knownDMSText(device, m_dashboard.deviceList().dmsList());
    return m_realAssignedDMS;
}

void LiveDeviceDetails::setTexts(const QString& text) {
    m_realAppleCare = text;
    m_realActivationLock = text;
    m_realAssignmentDate = text;
    m_realAssignedDMS = text;
    emit changed();
}

void LiveDeviceDetails::show(const std::optional<MSPDevice>& device) {
    // A new token ends every earlier load at its next check.
    m_requestToken = QUuid::createUuid();
    if (device) {
        // The known text goes in before load(), which puts the checking placeholder in the DMS row
        // only if that row still reads as loading.
        m_realAssignedDMS = knownDMSText(*device, m_dashboard.deviceList().dmsList());
        emit changed();
        load(QPointer<LiveDeviceDetails>(this), *device, m_requestToken);
    } else {
        setTexts(kInspectorLoading);
    }
}

// Static, with the inspector behind a QPointer and the device held by value, because the inspector
// can be destroyed and the selection can change while the coroutine is suspended.
QCoro::Task<> LiveDeviceDetails::load(QPointer<LiveDeviceDetails> inspector, MSPDevice device, QUuid token) {
    const WorkTracker::Token work = WorkTracker::viewBound().begin();
    const auto valid = [&] { return inspector && inspector->m_requestToken == token; };
    // The dashboard owns the inspector: while `inspector` lives, so does the dashboard.
    DeviceDashboard* dashboard = &inspector->m_dashboard;
    const AppContext ctx = dashboard->context();
    const QUuid organizationID = dashboard->item().id;

    inspector->m_realAppleCare = kInspectorChecking;
    inspector->m_realActivationLock = kInspectorChecking;
    inspector->m_realAssignmentDate = kInspectorChecking;
    if (inspector->m_realAssignedDMS == kInspectorLoading)
        inspector->m_realAssignedDMS = kInspectorChecking;
    emit inspector->changed();

    std::unique_ptr<MSPService> service = co_await dashboard->makeService();
    if (!service || !valid())
        co_return;
    // Lets a coordinator wait end as soon as this load is replaced.
    service->setCancellationCheck([inspector, token] { return !inspector || inspector->m_requestToken != token; });

    const std::optional<MSPDeviceAttributes> attributes = co_await service->fetchDeviceAttributes(device.apiID);
    if (!valid())
        co_return;
    // No answer, no status and a blank status all end up as "N/A".
    const QString lock =
        attributes && attributes->activationLockStatus ? attributes->activationLockStatus->trimmed() : QString();
    inspector->m_realActivationLock = lock.isEmpty() ? QStringLiteral("N/A") : lock;
    emit inspector->changed();

    const AssignedServerLookupResult lookup = co_await service->lookupAssignedServer(device.apiID, false);
    if (!valid())
        co_return;
    using Kind = AssignedServerLookupResult::Kind;
    // A rate-limited lookup is also a failed one: it adds 1 to lookupCount, rateLimit429Count and
    // lookupFailedCount.
    updateMetrics(*ctx.store, *ctx.clock, organizationID, kRecordLookupBatch, [&](OrganizationSyncMetrics& m) {
        m.lookupCount += 1;
        switch (lookup.kind) {
        case Kind::Success:
            m.lookupSuccessCount += 1;
            break;
        case Kind::RateLimited:
            m.rateLimit429Count += 1;
            m.lookupFailedCount += 1;
            break;
        case Kind::Unavailable:
            m.lookupUnavailableCount += 1;
            break;
        case Kind::Failed:
            m.lookupFailedCount += 1;
            break;
        }
    });
    // Any outcome but Success becomes kNoDMSName, which also keeps the write-back below from
    // changing the server id, the live name and the cache entry.
    const QString dmsText = lookup.kind == Kind::Success ? lookup.serverName : QLatin1String(kNoDMSName);
    inspector->m_realAssignedDMS = dmsText;
    emit inspector->changed();

    const QString coverage = co_await service->fetchAppleCareCoverage(device.apiID, device.serialNumber);
    if (!valid())
        co_return;
    inspector->m_realAppleCare = coverage;
    emit inspector->changed();

    const QString assignedDate = co_await service->fetchAssignmentDate(device.apiID, device.serialNumber);
    if (!valid())
        co_return;
    inspector->m_realAssignmentDate = assignedDate;
    emit inspector->changed();
    service.reset();

    // Write-back onto the list's present copy of the device.
    DeviceListModel& list = dashboard->deviceList();
    // The list may have been replaced during the waits, so the row is looked up again by serial
    // number. Nothing suspends from here on, so the load cannot be overtaken between this lookup
    // and the write.
    const int position = list.rowOfSerial(device.serialNumber);
    if (position < 0)
        co_return;
    MSPDevice current = list.devices().at(position);
    bool storageChanged = false;
    // A missing, blank or equal capacity leaves the storage alone: "256GB " over "256GB" is no
    // change once trimmed.
    if (attributes && attributes->deviceCapacity) {
        const QString capacity = attributes->deviceCapacity->trimmed();
        if (!capacity.isEmpty() && capacity != current.storage) {
            current.storage = capacity;
            storageChanged = true;
        }
    }
    const QDateTime now = ctx.clock->now();
    const Item item = dashboard->item();
    // `current` already carries a new capacity at this point, so this branch saves the name and
    // the capacity together.
    if (dmsText != QLatin1String(kNoDMSName)) {
        current.assignedServerId = lookup.serverID;
        current.liveDMS = dmsText;
        // Every field of the device's entry is written (the upsert keys it by organization and device), so
        // the organization's other entries are not read; reading all of them cost more than a frame.
        const bool storable = isStorableDMSName(dmsText);
        // A failed upsert returns false before the index is touched. A name that is not storable
        // skips the cache entry and updates the index only.
        const bool written = ctx.store->transact(QStringLiteral("inspectorWriteBack"), [&] {
            if (storable) {
                DeviceDMSCacheEntry entry;
                entry.organizationID = organizationID;
                entry.deviceAPIID = current.apiID;
                entry.serialNumber = current.serialNumber;
                entry.assignedServerID = lookup.serverID;
                entry.assignedServerName = dmsText;
                entry.resolutionSource = QLatin1String(kResolutionLiveLookup);
                entry.needsRefresh = false;
                entry.resolvedAt = now;
                if (!ctx.store->upsertDmsCacheEntry(entry))
                    return false;
            }
            return ::updateGlobalDeviceIndex(*ctx.store, item, {current}, list.dmsList(), false, now);
        });
        // The list takes the name even if the store write failed, but the entry counts as fresh
        // only if one was written: an unstorable name passes false although its index update
        // succeeded.
        list.applyWriteBack(position, current, written && storable);
    } else if (storageChanged) {
        list.replaceAt({{position, current}});
        ::updateGlobalDeviceIndex(*ctx.store, item, {current}, list.dmsList(), false, now);
    }
}
