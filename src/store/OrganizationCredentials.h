#pragma once

#include "store/Records.h"

#include <QString>
#include <QUuid>

// Everything a REST client needs to act for one organization.
struct OrganizationCredentials {
    QUuid organizationID;
    QString clientId;
    QString teamId;
    QString keyId;
    QString privateKeyPEM;
    OrgType type = OrgType::Business;
};
