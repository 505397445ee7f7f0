#pragma once

#include "ui/main/OrganizationSheet.h"

// Changes an organization's name, type and identifiers and, when a new key is typed, its keyring key.
// The stored key is never shown; a blank key field keeps it.
class EditOrgSheet : public OrganizationSheet {
    Q_OBJECT
public:
    EditOrgSheet(const AppContext& context, const Item& organization, QWidget* parent = nullptr);

    const Item& organization() const { return m_organization; }
    // Whether the keyring holds a non-empty key for the organization (read when the sheet opens and
    // after each save of a key).
    bool hasStoredKey() const { return m_hasStoredKey; }
    // Whether the keyring has answered that question yet.
    bool storedKeyChecked() const { return m_storedKeyChecked; }

signals:
    // The keyring has been asked whether a key is stored.
    void storedKeyCheckFinished();

protected:
    bool canTestConnection() const override;
    bool canSave() const override;
    QCoro::Task<std::optional<QString>> resolvedPrivateKey() override;
    QUuid testOrganizationID() const override { return m_organization.id; }
    QCoro::Task<> saveOrganization() override;

private:
    QCoro::Task<> checkStoredKey();

    // The record as the form was filled from it; a save changes only what the form changed since.
    Item m_organization;
    bool m_hasStoredKey = false;
    bool m_storedKeyChecked = false;
    // What the keyring held for the organization when the sheet opened (see OrganizationSnapshot).
    std::optional<QByteArray> m_openedKeyDigest;
};
