#include "store/OrganizationDirectory.h"

#include "common/AppId.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "common/WorkTracker.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"

#include <QPointer>

OrganizationDirectory::OrganizationDirectory(const AppContext& context, QObject* parent)
    : QObject(parent), m_context(context) {
    if (m_context.secrets && m_context.store)
        m_credentials = std::make_shared<OrganizationCredentialStore>(*m_context.secrets, *m_context.store);
    if (m_context.store)
        connect(m_context.store, &Store::changed, this, &OrganizationDirectory::changed);
}

OrganizationDirectory::~OrganizationDirectory() = default;

QString OrganizationDirectory::keyringUnavailableText() {
    return SecretResult::unavailableText();
}

QString OrganizationDirectory::keyLeftText(const QString& whatHappened, const QString& keyringMessage,
                                           const QUuid& organizationID) {
    // There is nothing left to try again once the organization is gone: a locked keyring is told apart so that
    // the advice is to unlock it and remove the named entry by hand.
    const bool locked = keyringMessage == SecretResult::lockedText();
    const QString why = locked ? QStringLiteral(", which is locked.") : QStringLiteral(": ") + keyringMessage;
    const QString what = locked ? QStringLiteral("Unlock the keyring, then remove that entry with your desktop's "
                                                 "keyring manager.")
                                : QStringLiteral("Remove that entry with your desktop's keyring manager.");
    // A keyring that could not be reached, or could not say afterwards what its removal did, leaves it open
    // whether the key is there at all.
    const bool unknown =
        keyringMessage == SecretResult::unavailableText() || keyringMessage == SecretResult::removalUncheckedText();
    const QString stored = unknown ? QStringLiteral("may still be") : QStringLiteral("is still");
    return QStringLiteral("%1, but its private key could not be removed from the keyring%2\n\nThe key %3 stored "
                          "there as \u201C%4\u201D of \u201C%5\u201D. %6")
        .arg(whatHappened, why, stored, OrganizationCredentialStore::accountName(organizationID),
             QString::fromLatin1(kAppId), what);
}

QString OrganizationDirectory::saveFailedText() {
    return QStringLiteral("The organization could not be saved to the database.");
}

QString OrganizationDirectory::goneText() {
    return QStringLiteral("The organization no longer exists.");
}

// ---- reads

std::optional<QList<Item>> OrganizationDirectory::organizations() const {
    if (!m_context.store)
        return std::nullopt;
    return m_context.store->items();
}

QList<GlobalDeviceIndexEntry> OrganizationDirectory::indexEntries() const {
    return m_context.store ? m_context.store->indexEntries().value_or(QList<GlobalDeviceIndexEntry>())
                           : QList<GlobalDeviceIndexEntry>();
}

QList<OrganizationSyncMetrics> OrganizationDirectory::syncMetrics() const {
    return m_context.store ? m_context.store->metrics().value_or(QList<OrganizationSyncMetrics>())
                           : QList<OrganizationSyncMetrics>();
}

QList<SyncAuditEvent> OrganizationDirectory::auditEvents() const {
    return m_context.store ? m_context.store->auditEvents().value_or(QList<SyncAuditEvent>()) : QList<SyncAuditEvent>();
}

std::optional<QString> OrganizationDirectory::addUnavailableReason() const {
    // A new organization without a place for its key could never authenticate.
    if (!m_context.store || !m_credentials)
        return keyringUnavailableText();
    return std::nullopt;
}

std::optional<QString> OrganizationDirectory::editUnavailableReason() const {
    if (!m_context.store)
        return saveFailedText();
    return std::nullopt;
}

QCoro::Task<PrivateKeyLookup> OrganizationDirectory::lookupPrivateKey(QUuid organizationID) {
    const std::shared_ptr<OrganizationCredentialStore> credentials = m_credentials;
    if (!credentials)
        co_return PrivateKeyLookup{};
    co_return co_await credentials->lookupPrivateKey(organizationID);
}

// ---- changes

QCoro::Task<OrganizationSaveResult> OrganizationDirectory::addOrganization(OrganizationDraft draft) {
    OrganizationSaveResult result;
    Store* const store = m_context.store;
    const std::shared_ptr<OrganizationCredentialStore> credentials = m_credentials;
    if (const std::optional<QString> reason = addUnavailableReason()) {
        result.error = reason;
        co_return result;
    }

    Item item;
    item.id = QUuid::createUuid();
    item.name = draft.name;
    item.type = draft.type;
    // Stored trimmed, exactly as the connection test sends them.
    item.clientID = draft.clientID.trimmed();
    item.teamID = draft.teamID.trimmed();
    item.keyID = draft.keyID.trimmed();
    item.privateKeyPEM = draft.privateKey;
    item.addedDate = m_context.clock ? m_context.clock->now() : QDateTime::currentDateTimeUtc();

    const QString key = item.privateKeyPEM.trimmed();
    bool keyWritten = false;
    if (!key.isEmpty()) {
        const std::optional<QString> error = co_await credentials->savePrivateKey(item.id, key);
        if (error) {
            result.error = error;
            co_return result;
        }
        item.privateKeyPEM.clear();
        keyWritten = true;
    }

    if (!store->insertItem(item)) {
        qCWarning(lcData, "Could not store the new organization %s", qPrintable(uuidText(item.id)));
        result.error = saveFailedText();
        // No record will ever point at the key just written; take it out again, or say where it stays.
        if (keyWritten) {
            if (const std::optional<QString> keyLeft = co_await credentials->deletePrivateKey(item.id))
                result.keyLeft = keyLeftText(
                    QStringLiteral("\u201C%1\u201D was not saved to the database").arg(item.name), *keyLeft, item.id);
        }
        co_return result;
    }
    result.organization = item;
    co_return result;
}

QCoro::Task<OrganizationSaveResult> OrganizationDirectory::editOrganization(QUuid organizationID,
                                                                            OrganizationDraft draft) {
    QPointer<OrganizationDirectory> self(this);
    OrganizationSaveResult result;
    Store* const store = m_context.store;
    const std::shared_ptr<OrganizationCredentialStore> credentials = m_credentials;
    const QUuid id = organizationID;
    const QString key = draft.privateKey.trimmed();
    if (const std::optional<QString> reason = editUnavailableReason()) {
        result.error = reason;
        co_return result;
    }

    // Nothing of the record is applied before the key is safe.
    if (!key.isEmpty()) {
        if (!credentials) {
            result.error = keyringUnavailableText();
            co_return result;
        }
        const std::optional<QString> error = co_await credentials->savePrivateKey(id, key);
        if (error) {
            result.error = error;
            co_return result;
        }
        if (self)
            emit self->privateKeySaved(id);
    }

    // Re-read the record: the legacy key field is not ours to change, and the organization may have
    // been deleted from another window meanwhile.
    std::optional<Item> stored = store->item(id);
    bool saved = false;
    if (stored) {
        stored->name = draft.name;
        stored->type = draft.type;
        stored->clientID = draft.clientID.trimmed();
        stored->teamID = draft.teamID.trimmed();
        stored->keyID = draft.keyID.trimmed();
        saved = store->updateItem(*stored);
        if (!saved)
            qCWarning(lcData, "Could not store the changes to organization %s", qPrintable(uuidText(id)));
    } else if (!key.isEmpty() && credentials) {
        // Deleted meanwhile: the key just written belongs to no organization.
        if (const std::optional<QString> keyLeft = co_await credentials->deletePrivateKey(id))
            result.keyLeft =
                keyLeftText(QStringLiteral("\u201C%1\u201D was deleted meanwhile").arg(draft.name), *keyLeft, id);
    }
    if (!saved) {
        result.error = stored ? saveFailedText() : goneText();
        co_return result;
    }
    result.organization = stored;
    co_return result;
}

QCoro::Task<OrganizationRemoval> OrganizationDirectory::removeOrganization(Item organization,
                                                                           RecordRemoved recordRemoved) {
    OrganizationRemoval removal;
    Store* const store = m_context.store;
    const std::shared_ptr<OrganizationCredentialStore> credentials = m_credentials;
    if (!store)
        co_return removal;
    const QUuid id = organization.id;
    if (!store->deleteOrganization(id)) {
        qCWarning(lcData, "Could not delete organization %s", qPrintable(uuidText(id)));
        removal.error = QStringLiteral("\u201C%1\u201D could not be removed from the database. Nothing was deleted.")
                            .arg(organization.name);
        co_return removal;
    }
    removal.recordRemoved = true;
    // Still before the first await: whoever passed the callback is certainly still there.
    if (recordRemoved)
        recordRemoved(store->items());

    if (!credentials)
        co_return removal;
    // The window that asked may close before the keyring answers; the key goes all the same.
    const WorkTracker::Token work = WorkTracker::process().begin();
    const std::optional<QString> keyLeft = co_await credentials->deletePrivateKey(id);
    // The organization is gone but its key is not (a locked keyring): the user is told which one is left,
    // so it does not stay in the keyring unseen.
    if (keyLeft)
        removal.keyLeft =
            keyLeftText(QStringLiteral("\u201C%1\u201D was deleted").arg(organization.name), *keyLeft, id);
    co_return removal;
}

QCoro::Task<> OrganizationDirectory::moveLegacyKeys(QList<Item> organizations) {
    QPointer<OrganizationDirectory> self(this);
    const std::shared_ptr<OrganizationCredentialStore> credentials = m_credentials;
    if (!credentials)
        co_return;
    for (const Item& item : organizations) {
        if (item.privateKeyPEM.trimmed().isEmpty())
            continue;
        // Moves the key into the keyring (or drops the copy when the keyring already holds one) and
        // writes the emptied field back to the store itself.
        const LegacyKeyMove moved = co_await credentials->migrateLegacyPrivateKey(item);
        if (moved.error)
            qCWarning(lcData, "The private key of organization %s stays in its record for now",
                      qPrintable(uuidText(item.id)));
        if (!self)
            co_return;
    }
}
