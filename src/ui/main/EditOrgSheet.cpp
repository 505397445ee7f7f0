#include "ui/main/EditOrgSheet.h"

#include "common/Log.h"
#include "store/OrganizationCredentialStore.h"
#include "store/Store.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

EditOrgSheet::EditOrgSheet(const AppContext& context, const Item& organization, QWidget* parent)
    : OrganizationSheet(context, QStringLiteral("Edit Organization"), parent), m_organization(organization) {
    setObjectName(QStringLiteral("editOrgSheet"));
    nameField()->setText(organization.name);
    typePicker()->setCurrentIndex(typePicker()->findData(static_cast<int>(organization.type)));
    clientIDField()->setText(organization.clientID);
    teamIDField()->setText(organization.teamID);
    keyIDField()->setText(organization.keyID);
    privateKeyEditor()->setPlaceholderText(QStringLiteral("Leave blank to keep existing key"));
    saveButton()->setDefault(true);
    updateEnablement();
    checkStoredKey();
}

QCoro::Task<> EditOrgSheet::checkStoredKey() {
    const std::shared_ptr<OrganizationCredentialStore> credentials = credentialStore();
    if (!credentials) {
        m_storedKeyChecked = true;
        emit storedKeyCheckFinished();
        co_return;
    }
    QPointer<EditOrgSheet> self(this);
    const PrivateKeyLookup stored = co_await credentials->lookupPrivateKey(m_organization.id);
    if (!self)
        co_return;
    // An empty entry is no key: a client built from it could never authenticate. A keyring that cannot be
    // read (locked) may hold one: the test then says why it cannot use it.
    m_hasStoredKey = (stored.pem && !stored.pem->isEmpty()) || stored.error;
    m_storedKeyChecked = true;
    updateEnablement();
    emit storedKeyCheckFinished();
}

bool EditOrgSheet::canTestConnection() const {
    if (trimSpacesAndTabs(clientID()).isEmpty() || trimSpacesAndTabs(teamID()).isEmpty() ||
        trimSpacesAndTabs(keyID()).isEmpty())
        return false;
    return !trimSpacesAndTabs(privateKey()).isEmpty() || m_hasStoredKey;
}

bool EditOrgSheet::canSave() const { return !name().isEmpty() && !clientID().isEmpty(); }

QCoro::Task<std::optional<QString>> EditOrgSheet::resolvedPrivateKey() {
    const QString typed = privateKey().trimmed();
    if (!typed.isEmpty())
        co_return typed;
    const std::shared_ptr<OrganizationCredentialStore> credentials = credentialStore();
    if (!credentials)
        co_return std::nullopt;
    QPointer<EditOrgSheet> self(this);
    const PrivateKeyLookup stored = co_await credentials->lookupPrivateKey(m_organization.id);
    if (self)
        m_keyUnavailableReason = stored.error;
    if (!stored.pem || stored.pem->isEmpty())
        co_return std::nullopt;
    co_return stored.pem;
}

QCoro::Task<> EditOrgSheet::saveOrganization() {
    QPointer<EditOrgSheet> self(this);
    const AppContext context = m_context;
    const std::shared_ptr<OrganizationCredentialStore> credentials = credentialStore();
    const QUuid id = m_organization.id;
    // The form as it stands when Save is pressed; nothing of it is applied before the key is safe.
    const QString newName = name();
    const OrgType newType = selectedType();
    const QString newClientID = clientID().trimmed();
    const QString newTeamID = teamID().trimmed();
    const QString newKeyID = keyID().trimmed();
    const QString key = privateKey().trimmed();
    if (!context.store) {
        showSaveError(QStringLiteral("The organization could not be saved to the database."));
        co_return;
    }

    setSaving(true);
    if (!key.isEmpty()) {
        if (!credentials) {
            setSaving(false);
            showSaveError(QStringLiteral("The keyring is not available."));
            co_return;
        }
        const std::optional<QString> error = co_await credentials->savePrivateKey(id, key);
        if (error) {
            if (self) {
                setSaving(false);
                showSaveError(*error);
            }
            co_return;
        }
        if (self)
            m_hasStoredKey = true;
    }

    // Re-read the record: the legacy key field is not ours to change, and the organization may have
    // been deleted from another window meanwhile.
    std::optional<Item> stored = context.store->item(id);
    bool saved = false;
    if (stored) {
        stored->name = newName;
        stored->type = newType;
        stored->clientID = newClientID;
        stored->teamID = newTeamID;
        stored->keyID = newKeyID;
        saved = context.store->updateItem(*stored);
        if (!saved)
            qCWarning(lcData, "Could not store the changes to organization %s", qPrintable(uuidText(id)));
    } else if (!key.isEmpty() && credentials) {
        // Deleted meanwhile: the key just written belongs to no organization.
        co_await credentials->deletePrivateKey(id);
    }
    if (!self)
        co_return;
    setSaving(false);
    if (!saved) {
        showSaveError(stored ? QStringLiteral("The organization could not be saved to the database.")
                             : QStringLiteral("The organization no longer exists."));
        co_return;
    }
    m_organization = *stored;
    emit organizationSaved(id);
    accept();
}
