#include "ui/main/AddOrgSheet.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "store/OrganizationCredentialStore.h"
#include "store/Store.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

AddOrgSheet::AddOrgSheet(const AppContext& context, QWidget* parent)
    : OrganizationSheet(context, QStringLiteral("Add Organization"), parent) {
    setObjectName(QStringLiteral("addOrgSheet"));
    updateEnablement();
}

bool AddOrgSheet::canTestConnection() const {
    return !trimSpacesAndTabs(clientID()).isEmpty() && !trimSpacesAndTabs(teamID()).isEmpty() &&
           !trimSpacesAndTabs(keyID()).isEmpty() && !trimSpacesAndTabs(privateKey()).isEmpty();
}

bool AddOrgSheet::canSave() const { return !name().isEmpty() && !clientID().isEmpty() && !privateKey().isEmpty(); }

QCoro::Task<std::optional<QString>> AddOrgSheet::resolvedPrivateKey() { co_return privateKey().trimmed(); }

QCoro::Task<> AddOrgSheet::saveOrganization() {
    QPointer<AddOrgSheet> self(this);
    const AppContext context = m_context;
    const std::shared_ptr<OrganizationCredentialStore> credentials = credentialStore();
    if (!context.store || !credentials) {
        showSaveError(QStringLiteral("The keyring is not available."));
        co_return;
    }

    Item item;
    item.id = QUuid::createUuid();
    item.name = name();
    item.type = selectedType();
    // Stored trimmed, exactly as the connection test sends them.
    item.clientID = clientID().trimmed();
    item.teamID = teamID().trimmed();
    item.keyID = keyID().trimmed();
    item.privateKeyPEM = privateKey();
    item.addedDate = context.clock ? context.clock->now() : QDateTime::currentDateTimeUtc();

    setSaving(true);
    const QString key = item.privateKeyPEM.trimmed();
    bool keyWritten = false;
    if (!key.isEmpty()) {
        const std::optional<QString> error = co_await credentials->savePrivateKey(item.id, key);
        if (error) {
            if (self) {
                setSaving(false);
                showSaveError(*error);
            }
            co_return;
        }
        item.privateKeyPEM.clear();
        keyWritten = true;
    }

    if (!context.store->insertItem(item)) {
        qCWarning(lcData, "Could not store the new organization %s", qPrintable(uuidText(item.id)));
        // No record will ever point at the key just written; take it out again.
        if (keyWritten)
            co_await credentials->deletePrivateKey(item.id);
        if (self) {
            setSaving(false);
            showSaveError(QStringLiteral("The organization could not be saved to the database."));
        }
        co_return;
    }
    if (!self)
        co_return;
    setSaving(false);
    emit organizationSaved(item.id);
    accept();
}
