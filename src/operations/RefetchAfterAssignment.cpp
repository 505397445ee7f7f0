/*
 * Reads a set of devices again from the API after an assignment and folds the answers into the
 * device list, the DMS cache and the store. A scope snapshots the dashboard up front; after the
 * pause the devices are read one by one, and a fold collects the changed devices and cache rows.
 * The list is updated device by device, the store once after the loop. If the dashboard closes or
 * moves on, the run continues from the snapshot and leaves the list alone.
 */
#include "operations/RefetchAfterAssignment.h"

#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "common/WorkTracker.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceDashboard.h"
#include "dashboard/DeviceListModel.h"
#include "store/Store.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
const QString kAssigned = QStringLiteral("ASSIGNED");

const MDMServer* firstServer(const QList<MDMServer>& dmsList, const QString& id) {
    for (const MDMServer& s : dmsList)
        if (s.id == id)
            return &s;
    return nullptr;
}
} // namespace

// Works on a copy of `current` and returns it for the caller to keep. Status and storage change
// only where the answer has a value; a blank capacity keeps the old storage. The server fields are
// replaced outright unless `serverUnknown` is set.
std::optional<MSPDevice> RefetchFold::applyRefreshedDevice(const MSPDevice& current,
                                                           const std::optional<MSPDeviceAttributes>& answer,
                                                           const QList<MDMServer>& dmsList, const QDateTime& now,
                                                           bool serverUnknown) {
    // An unanswered read says nothing about the device: it keeps everything, its cache row included.
    if (!answer)
        return std::nullopt;
    MSPDevice copy = current;
    if (answer->status)
        copy.mdmStatus = *answer->status;
    if (answer->deviceCapacity) {
        const QString capacity = answer->deviceCapacity->trimmed();
        if (!capacity.isEmpty())
            copy.storage = capacity;
    }
    // Assigned, but the server's id could not be read: the old server, DMS name and cache row
    // stay, since clearing them would treat a failed read as an unassignment.
    if (serverUnknown) {
        m_refreshed.append(copy);
        return copy;
    }
    copy.assignedServerId = answer->mdmServerId;
    copy.liveDMS.reset();
    if (copy.mdmStatus == kAssigned && copy.assignedServerId) {
        if (const MDMServer* server = firstServer(dmsList, *copy.assignedServerId))
            copy.liveDMS = server->name;
    }

    // An id that `dmsList` lacks leaves no name, so even an ASSIGNED device loses its row here. A
    // name that is not storable leaves an existing row untouched.
    if (copy.mdmStatus != kAssigned || !copy.liveDMS) {
        removeCacheRow(m_cache, m_changes, copy.apiID);
    } else if (isStorableDMSName(*copy.liveDMS)) {
        putCacheRow(m_cache, m_changes,
                    cacheRowFor(m_cache, m_organizationID, copy, copy.assignedServerId, *copy.liveDMS,
                                kResolutionMapping, now));
    }
    m_refreshed.append(copy);
    return copy;
}

// Takes `deviceID` by value because a reference could dangle once the coroutine suspends. Each
// failure ends as nullopt, which refetchDevices turns into `serverUnknown`.
QCoro::Task<std::optional<QString>> readAssignedServerID(MSPService* service, QString deviceID) {
    const QStringList paths =
        MSPService::candidateDevicePaths(deviceID, std::nullopt, QStringLiteral("relationships/assignedServer"));
    if (paths.isEmpty())
        co_return std::nullopt;
    MSPService::HttpAnswer answer;
    try {
        answer = co_await service->authorizedGET(paths.first());
    } catch (...) {
        qCWarning(lcNetwork, "Assigned server relationship read failed for %s: %s", qPrintable(deviceID),
                  qPrintable(apiErrorText(std::current_exception())));
        co_return std::nullopt;
    }
    if (answer.statusCode != 200) {
        qCWarning(lcNetwork, "Assigned server relationship returned HTTP %ld for %s", long(answer.statusCode),
                  qPrintable(deviceID));
        co_return std::nullopt;
    }
    // A body that is not JSON, or a null "data", gives empty objects down the chain, so it ends in
    // the isString() check below.
    const QJsonValue id = QJsonDocument::fromJson(answer.body)
                              .object()
                              .value(QStringLiteral("data"))
                              .toObject()
                              .value(QStringLiteral("id"));
    if (!id.isString() || id.toString().isEmpty())
        co_return std::nullopt;
    co_return id.toString();
}

RefetchScope RefetchScope::of(DeviceDashboard& view, const QStringList& deviceIDs) {
    RefetchScope scope;
    scope.view = &view;
    scope.context = view.context();
    scope.organization = view.item();
    scope.generation = view.generation();
    scope.dmsList = view.deviceList().dmsList();
    const QSet<QString> wanted(deviceIDs.cbegin(), deviceIDs.cend());
    const QList<MSPDevice>& listed = view.deviceList().devices();
    // `basis` and `positions` grow in step: entry i of one belongs to entry i of the other.
    // Devices listed twice are kept twice.
    for (qsizetype i = 0; i < listed.size(); ++i) {
        if (wanted.contains(listed.at(i).apiID)) {
            scope.basis.append(listed.at(i));
            scope.positions.append(i);
        }
    }
    return scope;
}

QCoro::Task<> refetchDevices(RefetchScope scope, std::shared_ptr<MSPService> service, QStringList deviceIDs,
                             int delaySeconds) {
    if (deviceIDs.isEmpty() || !service)
        co_return;
    const WorkTracker::Token work = WorkTracker::process().begin();
    // `scope` is a by-value parameter and lives in the coroutine frame, so these references hold
    // across the suspensions below.
    const AppContext& ctx = scope.context;
    QPointer<DeviceDashboard>& view = scope.view;
    const auto current = [&] { return view && view->isCurrent(scope.generation); };
    QHash<QString, MSPDevice> known;
    for (const MSPDevice& d : scope.basis)
        if (!known.contains(d.apiID))
            known.insert(d.apiID, d);

    co_await ctx.sleeper->sleep(std::chrono::seconds(std::max(delaySeconds, 0)));

    // Loaded after the pause, so the fold starts from the rows as they are then; a failed load
    // starts it empty.
    RefetchFold fold(scope.organization.id,
                     loadCacheRows(*ctx.store, scope.organization.id, deviceIDs).value_or(DMSCache()));
    QList<MDMServer> dmsList = scope.dmsList;
    DeviceLocator locator;
    for (qsizetype i = scope.positions.size() - 1; i >= 0; --i) // backwards: the first listing stays
        locator.remember(scope.basis.at(i).apiID, scope.positions.at(i));
    for (const QString& id : deviceIDs) {
        if (service->hasEnded())
            break; // the organization was deleted
        std::optional<MSPDeviceAttributes> answer = co_await service->fetchDeviceAttributes(id);
        // The device read names an assigned device's server only as a link: its id takes one more read,
        // made only for a device whose answer is going to be used.
        bool serverUnknown = false;
        // While the dashboard is current the device must still be listed; afterwards being in the
        // snapshot is enough.
        const bool used = current() ? locator.find(view->deviceList().devices(), id) != nullptr : known.contains(id);
        if (answer && answer->status == kAssigned && !answer->mdmServerId && used) {
            answer->mdmServerId = co_await readAssignedServerID(service.get(), id);
            serverUnknown = !answer->mdmServerId;
        }
        // Asked again because the server read above may have suspended. `listed` is looked up anew
        // for the same reason, and is not used after replaceDevices() changes the list.
        if (current()) {
            dmsList = view->deviceList().dmsList();
            const MSPDevice* listed = locator.find(view->deviceList().devices(), id);
            if (!listed)
                continue; // left the list meanwhile: never added back
            if (std::optional<MSPDevice> copy =
                    fold.applyRefreshedDevice(*listed, answer, dmsList, ctx.clock->now(), serverUnknown)) {
                // Keeps the snapshot up to date, so an id that comes twice continues from its
                // refreshed copy even if the dashboard moves on in between.
                known.insert(id, *copy);
                view->deviceList().replaceDevices({*copy});
            }
        } else if (const auto it = known.constFind(id); it != known.constEnd()) {
            if (std::optional<MSPDevice> copy =
                    fold.applyRefreshedDevice(*it, answer, dmsList, ctx.clock->now(), serverUnknown))
                known.insert(id, *copy);
        }
    }
    service.reset();

    // `dmsList` is the last one seen while the dashboard was current, or the scope's own if it
    // never was.
    writeDeviceChanges(*ctx.store, scope.organization, dmsList, fold.cacheChanges(), fold.refreshed(),
                       ctx.clock->now());
    if (current())
        view->deviceList().judgeStaleMarks(fold.refreshed(), rowIn(fold.cache()));
}

QCoro::Task<> refreshDevicesAfterAssignment(QPointer<DeviceDashboard> view, QStringList deviceIDs, int delaySeconds) {
    if (deviceIDs.isEmpty() || !view)
        co_return;
    // Held from the start: the process waits for the refetch through the key read that precedes it too.
    const WorkTracker::Token work = WorkTracker::process().begin();
    // Taken before the first suspension, while `view` is known to be set; the dashboard may be
    // gone once makeService() returns.
    RefetchScope scope = RefetchScope::of(*view, deviceIDs);
    // The client is built before the pause (it sends nothing until used), so a dashboard closed during the
    // pause does not leave the refetch without one.
    std::shared_ptr<MSPService> service = co_await view->makeService();
    if (!service)
        co_return;
    co_await refetchDevices(std::move(scope), std::move(service), std::move(deviceIDs), delaySeconds);
}
