/*
 * Gathers a new organization's credentials and hands them to the directory, accepting the sheet
 * only when the result carries neither a leftover key nor an error.
 */
#include "ui/main/AddOrgSheet.h"

#include "store/OrganizationDirectory.h"
#include "ui/Alerts.h"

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

// Nothing is trimmed and the team and key IDs are not required, so a form with an empty team ID
// can be saved but not tested.
bool AddOrgSheet::canSave() const {
    return !name().isEmpty() && !clientID().isEmpty() && !privateKey().isEmpty();
}

QCoro::Task<std::optional<QString>> AddOrgSheet::resolvedPrivateKey() {
    co_return privateKey().trimmed();
}

QCoro::Task<> AddOrgSheet::saveOrganization() {
    // The sheet may be destroyed during the co_await, so check this pointer before touching any
    // member afterwards.
    QPointer<AddOrgSheet> self(this);
    OrganizationDirectory* const organizations = directory();
    if (const std::optional<QString> reason = organizations->addUnavailableReason()) {
        showSaveError(*reason);
        co_return;
    }
    const OrganizationDraft form = draft();

    setSaving(true);
    const OrganizationSaveResult saved = co_await organizations->addOrganization(form);
    if (!self)
        co_return;
    setSaving(false);
    // Tested before the error: if both are set, only this alert shows, and the sheet stays open.
    if (saved.keyLeft) {
        showAlert(this, QStringLiteral("Private Key Not Removed"), *saved.keyLeft);
        co_return;
    }
    if (saved.error) {
        showSaveError(*saved.error);
        co_return;
    }
    emit organizationSaved(saved.organization->id);
    accept();
}
