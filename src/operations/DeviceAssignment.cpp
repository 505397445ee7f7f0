#include "operations/DeviceAssignment.h"

#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "common/WorkTracker.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceDashboard.h"
#include "dashboard/DeviceListModel.h"
#include "operations/DeviceListUpdate.h"
#include "operations/RefetchAfterAssignment.h"
#include "store/Store.h"

namespace {
constexpr int kRefetchDelaySeconds = 4;
constexpr auto kUnassignPause = std::chrono::milliseconds(250);
constexpr qsizetype kSerialsNamed = 5;

// The selected devices of the whole list, in list order, with where they stand in it.
struct Selection {
    QList<MSPDevice> devices;
    PositionHints positions;
};
Selection selectedDevices(const DeviceDashboard& view) {
    Selection selected;
    const QSet<QString>& serials = view.selectedDeviceIDs();
    if (serials.isEmpty())
        return selected;
    const QList<MSPDevice>& listed = view.deviceList().devices();
    for (qsizetype i = 0; i < listed.size(); ++i) {
        if (serials.contains(listed.at(i).serialNumber)) {
            selected.devices.append(listed.at(i));
            selected.positions.append(i);
        }
    }
    return selected;
}

QStringList apiIDs(const QList<MSPDevice>& devices) {
    QStringList ids;
    ids.reserve(devices.size());
    for (const MSPDevice& d : devices)
        ids.append(d.apiID);
    return ids;
}

// State an operation captures at its start, so it can finish for its own organization whatever the
// dashboard shows by then.
struct OperationScope {
    QPointer<DeviceDashboard> view;
    AppContext context;
    Item organization;
    quint64 generation = 0;
    QList<MDMServer> dmsList;

    explicit OperationScope(QPointer<DeviceDashboard> v)
        : view(v), context(v->context()), organization(v->item()), generation(v->generation()),
          dmsList(v->deviceList().dmsList()) {}
    bool current() const { return view && view->isCurrent(generation); }
    void reportError(const QString& message) const {
        if (current())
            view->reportError(message);
    }

    // Writes the local update: the view's list when still current, else only the store rows, built from
    // the devices as selected at the start. Answers the scope the refetch goes on with.
    // `readRows`: whether the devices' existing rows matter (they do only when an assignment writes none:
    // then the stale marks still follow them); every row that is written or deleted is keyed anyway.
    RefetchScope applyLocalUpdate(
        const QList<MSPDevice>& selected, const QStringList& refetchIDs, bool readRows,
        const std::function<LocalDeviceUpdate(const QList<MSPDevice>&, const DMSCache&, const PositionHints&)>& plan,
        const PositionHints& positions) {
        const bool isCurrent = current();
        DMSCache cache;
        if (readRows) {
            QStringList ids;
            ids.reserve(selected.size());
            for (const MSPDevice& d : selected)
                ids.append(d.apiID);
            const std::optional<DMSCache> loaded = loadCacheRows(*context.store, organization.id, ids);
            if (!loaded)
                qCWarning(lcData, "DMS cache read failed before a device operation; stale marks may lag");
            cache = loaded.value_or(DMSCache());
        }
        const QList<MDMServer> servers = isCurrent ? view->deviceList().dmsList() : dmsList;
        PositionHints ownPositions;
        if (!isCurrent) {
            for (qsizetype i = 0; i < selected.size(); ++i)
                ownPositions.append(i);
        }
        const LocalDeviceUpdate update =
            plan(isCurrent ? view->deviceList().devices() : selected, cache, isCurrent ? positions : ownPositions);
        writeDeviceChanges(*context.store, organization, servers, update.cache, update.changed, context.clock->now());
        if (isCurrent) {
            view->deviceList().replaceDevices(update.changed);
            view->deviceList().judgeStaleMarks(update.changed, rowAfter(cache, update.cache));
            return RefetchScope::of(*view, refetchIDs);
        }
        return RefetchScope{view, context, organization, generation, dmsList, update.changed, {}};
    }
};
} // namespace

QString unresolvedDevicesText(const QStringList& serials) {
    QString text = QStringLiteral("%1 device(s) could not be resolved and were not unassigned: ").arg(serials.size());
    text += QStringList(serials.mid(0, kSerialsNamed)).join(QStringLiteral(", "));
    if (serials.size() > kSerialsNamed)
        text += QStringLiteral(" and %1 more").arg(serials.size() - kSerialsNamed);
    return text;
}

namespace {
// What an operation holds from its start: it counts as work under way for as long as it lives.
struct StartedOperation {
    WorkTracker::Token work;
    OperationScope scope;
    std::shared_ptr<MSPService> service;
    Selection selection;
};

// Empty when there is nothing to do: the dashboard went, no client could be made, or nothing is selected.
QCoro::Task<std::optional<StartedOperation>> startOperation(QPointer<DeviceDashboard> view) {
    if (!view)
        co_return std::nullopt;
    WorkTracker::Token work = WorkTracker::process().begin();
    OperationScope scope(view);
    std::shared_ptr<MSPService> service = co_await view->makeService();
    // The selection as it stands once the client is ready, as the operation's own copy.
    if (!service || !scope.current())
        co_return std::nullopt;
    Selection selection = selectedDevices(*view);
    if (selection.devices.isEmpty())
        co_return std::nullopt;
    co_return StartedOperation{std::move(work), std::move(scope), std::move(service), std::move(selection)};
}
} // namespace

QCoro::Task<> assignSelectedDevices(QPointer<DeviceDashboard> view, MDMServer server) {
    std::optional<StartedOperation> started = co_await startOperation(view);
    if (!started)
        co_return;
    auto& [work, scope, service, selection] = *started;
    const QList<MSPDevice>& selected = selection.devices;
    const QStringList ids = apiIDs(selected);

    const std::optional<QString> error =
        co_await service->performDeviceActivity(QLatin1String(kAssignDevices), ids, server.id);
    if (error) {
        scope.reportError(QStringLiteral("Assign failed: ") + *error);
        co_return;
    }

    const QDateTime now = scope.context.clock->now();
    const QUuid organizationID = scope.organization.id;
    RefetchScope refetch = scope.applyLocalUpdate(
        selected, ids, !isStorableDMSName(server.name),
        [&](const QList<MSPDevice>& current, const DMSCache& cache, const PositionHints& hints) {
            return planAssignmentUpdate(current, selected, server, cache, organizationID, now, hints);
        },
        selection.positions);
    // The operation's own client reads the devices again, so the refetch also runs once the dashboard is gone.
    co_await refetchDevices(std::move(refetch), std::move(service), ids, kRefetchDelaySeconds);
}

QCoro::Task<> unassignSelectedDevices(QPointer<DeviceDashboard> view) {
    std::optional<StartedOperation> started = co_await startOperation(view);
    if (!started)
        co_return;
    auto& [work, scope, service, selection] = *started;
    const QList<MSPDevice>& selected = selection.devices;

    // Server groups in the order their servers first appear in the selection.
    QStringList serverOrder;
    QHash<QString, QStringList> groups;
    QStringList unresolved;
    const auto join = [&](const QString& serverID, const QString& apiID) {
        if (!groups.contains(serverID))
            serverOrder.append(serverID);
        groups[serverID].append(apiID);
    };
    for (const MSPDevice& d : selected) {
        if (d.assignedServerId) {
            join(*d.assignedServerId, d.apiID);
        } else if (isAssigned(d)) {
            const AssignedServerLookupResult lookup = co_await service->lookupAssignedServer(d.apiID, false);
            if (lookup.kind == AssignedServerLookupResult::Kind::Success)
                join(lookup.serverID, d.apiID);
            else
                unresolved.append(d.serialNumber);
        }
    }
    // Said after the other texts, never left out: these devices were selected and are still assigned.
    const QString unresolvedNote = unresolved.isEmpty() ? QString() : unresolvedDevicesText(unresolved);
    const auto withNote = [&](QString text) {
        if (unresolvedNote.isEmpty())
            return text;
        return text.isEmpty() ? unresolvedNote : text + QStringLiteral("\n\n") + unresolvedNote;
    };

    if (groups.isEmpty()) {
        scope.reportError(withNote(QStringLiteral("Unassign failed: No selected devices have an assigned server ID.")));
        co_return;
    }

    QSet<QString> succeeded;
    QStringList errors;
    for (const QString& serverID : serverOrder) {
        if (service->hasEnded())
            co_return; // the organization was deleted: nothing of it is left to show
        const QStringList& ids = groups.value(serverID);
        const std::optional<QString> error =
            co_await service->performDeviceActivity(QLatin1String(kUnassignDevices), ids, serverID);
        if (error)
            errors.append(QStringLiteral("Server ") + serverID + QStringLiteral(": ") + *error);
        else
            succeeded.unite(QSet<QString>(ids.cbegin(), ids.cend()));
        co_await scope.context.sleeper->sleep(kUnassignPause);
    }

    if (succeeded.isEmpty()) {
        scope.reportError(withNote(QStringLiteral("Unassign failed: ") + errors.first()));
        co_return;
    }

    QStringList refetchIDs; // in the order of the selection
    QSet<QString> listed;
    for (const MSPDevice& d : selected) {
        if (succeeded.contains(d.apiID) && !listed.contains(d.apiID)) {
            listed.insert(d.apiID);
            refetchIDs.append(d.apiID);
        }
    }
    RefetchScope refetch = scope.applyLocalUpdate(
        selected, refetchIDs, false,
        [&](const QList<MSPDevice>& current, const DMSCache&, const PositionHints& hints) {
            return planUnassignmentUpdate(current, selected, succeeded, hints);
        },
        selection.positions);
    const QString message =
        withNote(errors.isEmpty() ? QString()
                                  : QStringLiteral("Some devices failed to unassign. First error: ") + errors.first());
    if (!message.isEmpty())
        scope.reportError(message);
    co_await refetchDevices(std::move(refetch), std::move(service), refetchIDs, kRefetchDelaySeconds);
}
