#include "ui/main/EditOrgSheet.h"

#include "store/OrganizationDirectory.h"
#include "ui/Alerts.h"

#include <QComboBox>
#include <QCoro/QCoroSignal>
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
    const QString keepKeyHint = QStringLiteral("Leave blank to keep existing key");
    privateKeyEditor()->setPlaceholderText(keepKeyHint);
    // A placeholder is not read out: assistive tools get the hint as the field's description.
    privateKeyEditor()->setAccessibleDescription(keepKeyHint);
    saveButton()->setDefault(true);
    updateEnablement();
    // Set at once after the key is safe, while the record is still being written.
    connect(directory(), &OrganizationDirectory::privateKeySaved, this, [this] { m_hasStoredKey = true; });
    checkStoredKey();
}

QCoro::Task<> EditOrgSheet::checkStoredKey() {
    OrganizationDirectory* const organizations = directory();
    if (!organizations->hasKeyring()) {
        m_openedKeyDigest = QByteArray();
        m_storedKeyChecked = true;
        emit storedKeyCheckFinished();
        co_return;
    }
    QPointer<EditOrgSheet> self(this);
    const PrivateKeyLookup stored = co_await organizations->lookupPrivateKey(m_organization.id);
    if (!self)
        co_return;
    // An empty entry is no key: a client built from it could never authenticate. A keyring that cannot be
    // read (locked) may hold one: the test then says why it cannot use it.
    m_hasStoredKey = (stored.pem && !stored.pem->isEmpty()) || stored.error;
    // Kept only as a digest: enough to tell at Save whether the key was replaced elsewhere meanwhile.
    m_openedKeyDigest = OrganizationDirectory::keyDigest(stored);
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

bool EditOrgSheet::canSave() const {
    return !name().isEmpty() && !clientID().isEmpty();
}

QCoro::Task<std::optional<QString>> EditOrgSheet::resolvedPrivateKey() {
    const QString typed = privateKey().trimmed();
    if (!typed.isEmpty())
        co_return typed;
    OrganizationDirectory* const organizations = directory();
    if (!organizations->hasKeyring())
        co_return std::nullopt;
    QPointer<EditOrgSheet> self(this);
    const PrivateKeyLookup stored = co_await organizations->lookupPrivateKey(m_organization.id);
    if (self)
        m_keyUnavailableReason = stored.error;
    if (!stored.pem || stored.pem->isEmpty())
        co_return std::nullopt;
    co_return stored.pem;
}

QCoro::Task<> EditOrgSheet::saveOrganization() {
    QPointer<EditOrgSheet> self(this);
    OrganizationDirectory* const organizations = directory();
    const QUuid id = m_organization.id;
    // The form as it stands when Save is pressed.
    const OrganizationDraft form = draft();
    if (const std::optional<QString> reason = organizations->editUnavailableReason()) {
        showSaveError(*reason);
        co_return;
    }

    setSaving(true);
    // What the keyring held when the sheet opened is what a replaced key is told by; its answer may still be on
    // its way.
    if (!m_storedKeyChecked) {
        co_await qCoro(this, &EditOrgSheet::storedKeyCheckFinished);
        if (!self)
            co_return;
    }
    // Named, not a temporary of the co_await expression: GCC mishandles the lifetime of such temporaries.
    const OrganizationSnapshot opened{m_organization, m_openedKeyDigest};
    const OrganizationSaveResult saved = co_await organizations->editOrganization(opened, form);
    if (!self)
        co_return;
    setSaving(false);
    if (saved.keyDigest)
        m_openedKeyDigest = saved.keyDigest;
    if (saved.keyLeft) {
        showAlert(this, QStringLiteral("Private Key Not Removed"), *saved.keyLeft);
        co_return;
    }
    if (saved.conflict) {
        showAlert(this, QStringLiteral("Organization Changed Elsewhere"), saved.error.value_or(QString()));
        co_return;
    }
    if (saved.error) {
        showSaveError(*saved.error);
        co_return;
    }
    m_organization = *saved.organization;
    emit organizationSaved(id);
    if (!saved.warning) {
        accept();
        co_return;
    }
    // The save stands; what the keyring said with it is told before the sheet goes.
    showAlert(this, QStringLiteral("Older Private Key Left in Keyring"), *saved.warning, [self] {
        if (self)
            self->accept();
    });
}
