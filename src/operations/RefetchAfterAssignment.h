#pragma once

#include "api/ApiRecords.h"
#include "api/MSPDevice.h"
#include "operations/DeviceListUpdate.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>

#include "common/AppContext.h"
#include "store/Records.h"

#include <memory>
#include <optional>

class DeviceDashboard;
class MSPService;

// Folds the answers of one refetch into a device list and the organization's cache rows.
class RefetchFold {
public:
    RefetchFold(QUuid organizationID, DMSCache cache) : m_organizationID(organizationID), m_cache(std::move(cache)) {}

    // One device's answer. With an answer, the device as the API now reports it (status, storage, server id,
    // and a DMS name only for an assigned device whose server `dmsList` lists) and its cache row written or
    // removed to match; without one (the read failed), nothing changes and no device is answered.
    // `serverUnknown`: the answer calls the device assigned but its server could not be learnt; the device
    // then takes the answer's status and storage and keeps its server id, DMS name and cache row.
    std::optional<MSPDevice> applyRefreshedDevice(const MSPDevice& current,
                                                  const std::optional<MSPDeviceAttributes>& answer,
                                                  const QList<MDMServer>& dmsList, const QDateTime& now,
                                                  bool serverUnknown = false);

    const DMSCache& cache() const { return m_cache; }
    const CacheChanges& cacheChanges() const { return m_changes; }
    // The rebuilt devices, in answer order, for the index.
    const QList<MSPDevice>& refreshed() const { return m_refreshed; }

private:
    QUuid m_organizationID;
    DMSCache m_cache;
    CacheChanges m_changes;
    QList<MSPDevice> m_refreshed;
};

// What a refetch needs to finish for its own organization whatever the dashboard shows by then.
struct RefetchScope {
    QPointer<DeviceDashboard> view;
    AppContext context;
    Item organization;
    quint64 generation = 0;
    QList<MDMServer> dmsList;   // used once the dashboard has moved on
    QList<MSPDevice> basis;     // the devices as known at the start, used once the dashboard has moved on
    QList<qsizetype> positions; // where each device of `basis` stood in the dashboard's list

    // The dashboard's organization, servers and the listed devices among `deviceIDs`.
    static RefetchScope of(DeviceDashboard& view, const QStringList& deviceIDs);
};

// The server id of a device as its assigned-server relationship names it; none when the read failed or
// named no server. One request.
QCoro::Task<std::optional<QString>> readAssignedServerID(MSPService* service, QString deviceID);

// The refetch with a client the caller already holds (the operation that changed the devices).
QCoro::Task<> refetchDevices(RefetchScope scope, std::shared_ptr<MSPService> service, QStringList deviceIDs,
                             int delaySeconds);

// Waits `delaySeconds`, then reads each device of `deviceIDs` again (one request per id, in order) and
// folds each answer into the dashboard as it arrives; the cache rows and index rows are written once at
// the end. Runs to its end also when the dashboard closes or shows another organization meanwhile: the
// store rows are then written for the organization the refetch started with, and the view is left alone.
QCoro::Task<> refreshDevicesAfterAssignment(QPointer<DeviceDashboard> view, QStringList deviceIDs, int delaySeconds);
