/*
 * Converts organization types to and from their stored text and supplies small helpers for the
 * record types. The two conversions must stay exact inverses, or stored rows stop being readable.
 */
#include "store/Records.h"

QString orgTypeRawValue(OrgType type) {
    switch (type) {
    case OrgType::Business:
        return QStringLiteral("Business");
    case OrgType::School:
        return QStringLiteral("School");
    }
    return {};
}

std::optional<OrgType> orgTypeFromRawValue(const QString& raw) {
    // The match is case-sensitive: "business" gives no type.
    if (raw == QLatin1String("Business"))
        return OrgType::Business;
    if (raw == QLatin1String("School"))
        return OrgType::School;
    return std::nullopt;
}

QList<OrgType> allOrgTypes() {
    return {OrgType::Business, OrgType::School};
}

QString uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

OrganizationSyncMetrics OrganizationSyncMetrics::create(const QUuid& organizationID, const QDateTime& now) {
    OrganizationSyncMetrics m;
    m.organizationID = organizationID;
    m.updatedAt = now;
    return m;
}
