#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// One device of an organization as the application lists, filters, shows, exports and changes it.
// Its identity for lists and selection is `serialNumber`; API requests use `apiID`.
struct MSPDevice {
    QString apiID;
    QString serialNumber;
    QString model;
    QString family;
    QString color;
    QString storage;
    QString mdmStatus;
    std::optional<QString> assignedServerId;
    std::optional<QString> liveDMS; // the resolved DMS name, set by views on their copies
    QString orderNumber;
    QString source;
    QString sourceId;
    QString partNumber;
    QString productType;
    QString imei;
    QString eid;
    QString wifiMac;
    QString bluetoothMac;
    QString ethernetMac;
    std::optional<QDateTime> addedDate;
    std::optional<QDateTime> orderDate;

    bool operator==(const MSPDevice&) const = default;
};
// Only implicitly shared Qt values inside: a list of devices may grow by moving its bytes.
Q_DECLARE_TYPEINFO(MSPDevice, Q_RELOCATABLE_TYPE);

// A device-management server of an organization.
struct MDMServer {
    QString id;
    QString name;

    bool operator==(const MDMServer&) const = default;
};
