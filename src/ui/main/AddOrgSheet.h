#pragma once

#include "ui/main/OrganizationSheet.h"

// Registers a new organization: the record goes to the store, its private key to the keyring.
class AddOrgSheet : public OrganizationSheet {
    Q_OBJECT
public:
    explicit AddOrgSheet(const AppContext& context, QWidget* parent = nullptr);

protected:
    bool canTestConnection() const override;
    bool canSave() const override;
    QCoro::Task<std::optional<QString>> resolvedPrivateKey() override;
    // Each test carries an id of its own, so no pacing or back-off state of an earlier test (or of any
    // organization) applies to it; the saved record gets a fresh id as well.
    QUuid testOrganizationID() const override { return QUuid::createUuid(); }
    QCoro::Task<> saveOrganization() override;
};
