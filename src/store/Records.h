#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// Kind of organization; selects the API base address and the token scope.
enum class OrgType { Business, School };

QString orgTypeRawValue(OrgType type);
// The type for a raw text ("Business", "School"); absent for any other text.
std::optional<OrgType> orgTypeFromRawValue(const QString& raw);
QList<OrgType> allOrgTypes();

// Upper-case UUID text without braces, as used in settings and secret-store keys.
QString uuidText(const QUuid& id);

// An organization, one per registered tenant.
struct Item {
    QUuid id;
    QString name;
    OrgType type = OrgType::Business;
    QString clientID;
    QString teamID;
    QString keyID;
    // Legacy field: older records held the private key here. Empty once the key is in the keyring.
    QString privateKeyPEM;
    QDateTime addedDate;

    bool operator==(const Item&) const = default;
};

// The DMS name remembered for one device of one organization.
struct DeviceDMSCacheEntry {
    qint64 rowId = 0; // store identity; 0 until stored
    QUuid organizationID;
    QString deviceAPIID;
    QString serialNumber;
    std::optional<QString> assignedServerID;
    QString assignedServerName;
    QDateTime resolvedAt;
    QString resolutionSource; // "mapping" or "liveLookup"
    bool needsRefresh = false;

    bool operator==(const DeviceDMSCacheEntry&) const = default;
};

inline constexpr const char* kResolutionMapping = "mapping";
inline constexpr const char* kResolutionLiveLookup = "liveLookup";

// One device in the cross-organization index.
struct GlobalDeviceIndexEntry {
    qint64 rowId = 0;
    QUuid organizationID;
    QString organizationName;
    QString organizationType;
    QString deviceAPIID;
    QString serialNumber;
    QString model;
    QString imei;
    QString orderNumber;
    QString mdmStatus;
    QString assignedServerName; // "-" when no name is known
    QDateTime lastSeenAt;
    QDateTime lastSyncedAt;

    bool operator==(const GlobalDeviceIndexEntry&) const = default;
};

// Per-organization counters of sync runs and assigned-server lookups.
struct OrganizationSyncMetrics {
    qint64 rowId = 0;
    QUuid organizationID;
    std::optional<QDateTime> lastRunAt;
    double lastRunDurationSeconds = 0;
    bool lastRunSucceeded = false;
    qint64 rateLimit429Count = 0;
    qint64 lookupCount = 0;
    qint64 lookupSuccessCount = 0;
    qint64 lookupUnavailableCount = 0;
    qint64 lookupFailedCount = 0;
    QDateTime updatedAt;

    // A fresh record: no last run, everything zero, updated now.
    static OrganizationSyncMetrics create(const QUuid& organizationID, const QDateTime& now);

    bool operator==(const OrganizationSyncMetrics&) const = default;
};

// One entry of the user-visible audit trail.
struct SyncAuditEvent {
    qint64 rowId = 0;
    QDateTime occurredAt;
    std::optional<QUuid> organizationID; // absent for application-wide events
    QString organizationName;            // "Global" for application-wide events
    QString eventKind;
    QString severity; // "info", "warning" or "error"
    QString message;
    QString details;

    bool operator==(const SyncAuditEvent&) const = default;
};

inline constexpr const char* kGlobalOrganizationName = "Global";
