#pragma once

#include "api/MSPDevice.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Response records of the ABM/ASM API and their decoding. Every `decode...` function takes the bytes of a
// response body and throws `ApiFailure` when the document as a whole cannot be read; members read
// leniently never fail a document.

// The longest text a device may carry in any member, and a server in its name (counted in UTF-16 code
// units, as QString counts: a character outside the Basic Multilingual Plane, an emoji, takes two). No real
// device field or server name comes near it; a longer one fails its whole answer, so that no single text can
// stall the table that lays it out or bloat the store that keeps it (a server's name is kept once for every
// device assigned to it).
inline constexpr qsizetype kMaxDeviceTextLength = 4096;

// The attributes of one device, all optional texts, named like their JSON keys.
struct MSPDeviceAttributes {
    std::optional<QString> deviceModel;
    std::optional<QString> productFamily;
    std::optional<QString> description;
    std::optional<QString> color;
    std::optional<QString> serialNumber;
    std::optional<QString> orderNumber;
    std::optional<QString> purchaseSourceType;
    std::optional<QString> purchaseSourceId;
    std::optional<QString> addedToOrgDateTime;
    std::optional<QString> orderDateTime;
    std::optional<QString> partNumber;
    std::optional<QString> productType;
    std::optional<QString> status;
    std::optional<QString> deviceCapacity;
    std::optional<QString> imei;
    std::optional<QString> eid;
    std::optional<QString> wifiMacAddress;
    std::optional<QString> bluetoothMacAddress;
    std::optional<QString> ethernetMacAddress;
    std::optional<QString> activationLockStatus;
    std::optional<QString> mdmServerId;

    bool operator==(const MSPDeviceAttributes&) const = default;
};

struct MSPDeviceRelationships {
    std::optional<QString> serverId;
    bool operator==(const MSPDeviceRelationships&) const = default;
};

struct MSPDeviceResource {
    QString id;
    QString type;
    std::optional<MSPDeviceAttributes> attributes;
    std::optional<MSPDeviceRelationships> relationships;
    std::optional<QString> mdmServerId;
    bool operator==(const MSPDeviceResource&) const = default;
};

struct PaginationLinks {
    std::optional<QString> next;
    bool operator==(const PaginationLinks&) const = default;
};

struct MSPDeviceResponse {
    QList<MSPDeviceResource> data;
    std::optional<PaginationLinks> links;
    bool operator==(const MSPDeviceResponse&) const = default;
};

struct MDMServerResource {
    QString id;
    std::optional<QString> serverName; // present exactly when "attributes" was an object
};

struct AssignedServerResponse {
    QString id;
    std::optional<QString> serverName;
};

// A device's coverage: the single object {"data": {"attributes": {"coverageStatus", "coverageEndDate"}}}, or
// the list of coverages the API documents ({"data": [{"attributes": {"status", "endDateTime", "isCanceled"}}]}),
// of which the one to show is chosen: an active, not cancelled one with the latest end (an open end is
// latest), else the first. From a list the end date is the date part (yyyy-MM-dd) of its date-time.
struct AppleCareResponse {
    std::optional<QString> coverageStatus;
    std::optional<QString> coverageEndDate;
};

struct TokenResponse {
    QString accessToken;
    qint64 expiresIn = 0;
};

MSPDeviceResponse decodeDeviceResponse(const QByteArray& body);
// The same decoding over Qt's JSON document. decodeDeviceResponse reads ordinary pages in a single pass
// of its own and hands anything unusual (escaped keys, repeated members, rare number forms, any fault)
// to this one, so both always agree; kept visible to compare the two.
MSPDeviceResponse decodeDeviceResponseGeneral(const QByteArray& body);
// The single-pass reader alone (DevicePageReader.cpp): no value where it would hand the page to the general
// decoder. Where it answers, the general decoder must answer the same (tests and the differential fuzz
// target check this).
std::optional<MSPDeviceResponse> decodeDeviceResponseFast(const QByteArray& body);
QList<MDMServerResource> decodeServerResponse(const QByteArray& body);
// The attributes of "data", or no value when "data" or its "attributes" is absent.
std::optional<MSPDeviceAttributes> decodeDeviceDetailResponse(const QByteArray& body);
AssignedServerResponse decodeAssignedServerResponse(const QByteArray& body);
AppleCareResponse decodeAppleCareResponse(const QByteArray& body);
// The "assignedDate" of a deviceManagementService answer.
std::optional<QString> decodeDMSAssignmentResponse(const QByteArray& body);
TokenResponse decodeTokenResponse(const QByteArray& body);

// A device from a resource, or no value when the resource has no attributes.
std::optional<MSPDevice> makeDevice(const MSPDeviceResource& resource);
// The same, taking the texts over from a resource no longer needed.
std::optional<MSPDevice> makeDevice(MSPDeviceResource&& resource);
// "Unnamed" when the resource had no attributes.
MDMServer makeServer(const MDMServerResource& resource);
