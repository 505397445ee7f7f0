#pragma once

#include "api/MSPDevice.h"
#include "common/AppContext.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class DeviceListModel;
class MSPService;
class OperationProgress;

// What the device operations (assignment, refetch, live lookup, export) may use of one organization's
// dashboard: its device list, the selection and the shown devices, its progress sheet, a client for its
// organization and its alert. Each organization shown starts a generation; an operation captures the
// generation it started in and writes dashboard state only while that one is current.
class DeviceDashboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DeviceDashboard() override;

    virtual const AppContext& context() const = 0;
    // The organization shown.
    virtual const Item& item() const = 0;
    virtual quint64 generation() const = 0;
    bool isCurrent(quint64 generation) const { return generation == this->generation(); }

    virtual DeviceListModel& deviceList() = 0;
    virtual const DeviceListModel& deviceList() const = 0;
    // Serial numbers of the selected devices, also of those the table hides.
    virtual const QSet<QString>& selectedDeviceIDs() const = 0;
    // The devices the table shows, in its order.
    virtual QList<MSPDevice> filteredDevices() const = 0;
    // Those of `devices` whose DMS name only a live lookup can tell.
    virtual QList<MSPDevice> devicesNeedingLiveDMSLookup(const QList<MSPDevice>& devices) const = 0;
    virtual OperationProgress& progress() = 0;

    // A REST client for the organization, or none after raising the missing-key alert.
    virtual QCoro::Task<std::unique_ptr<MSPService>> makeService() = 0;
    // Raises the "Sync Error" alert with `message`.
    virtual void reportError(const QString& message) = 0;
};
