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
    QUuid testOrganizationID() const override { return m_testOrganizationID; }
    QCoro::Task<> saveOrganization() override;

private:
    // The test's credentials carry an id of their own; the saved record gets a fresh one.
    QUuid m_testOrganizationID = QUuid::createUuid();
};
