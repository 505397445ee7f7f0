#pragma once

#include "store/Records.h"

#include <QString>
#include <QUuid>

#include <optional>

// Everything a REST client needs to act for one organization.
struct OrganizationCredentials {
    QUuid organizationID;
    QString clientId;
    QString teamId;
    QString keyId;
    QString privateKeyPEM;
    OrgType type = OrgType::Business;
};

// Outcome of reading an organization's private key from the keyring.
struct PrivateKeyLookup {
    std::optional<QString> pem;   // the stored text as stored; absent when nothing is stored or the read failed
    std::optional<QString> error; // the keyring's message when the read failed for another reason than "not found"
};
