#include "store/OrganizationDirectory.h"

#include "common/AppId.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "common/WorkTracker.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"

#include <QCryptographicHash>
#include <QPointer>

#include <algorithm>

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

QString OrganizationDirectory::changedElsewhereText(const QString& name, const QStringList& fields) {
    return QStringLiteral("\u201C%1\u201D was changed elsewhere after this sheet was opened (%2). Saving now would "
                          "overwrite that change or leave a key ID that does not belong to the private key, so nothing "
                          "was saved.\n\nClose this sheet and open it again to see the organization as it is now.")
        .arg(name, fields.join(QStringLiteral(", ")));
}

QString OrganizationDirectory::keyIDUncheckedText(const QString& keyringMessage) {
    return QStringLiteral("The key ID was not saved: the keyring could not be read to check that the organization's "
                          "private key was not replaced meanwhile. ") +
           keyringMessage;
}

QString OrganizationDirectory::keyIDUncheckedSinceOpeningText() {
    return QStringLiteral("The key ID was not saved: the keyring could not be read when this sheet was opened, so it "
                          "cannot be told whether the organization's private key was replaced since.\n\nClose this "
                          "sheet and open it again to change the key ID.");
}

QString OrganizationDirectory::keyNotRestoredText(const QString& whatHappened, const QString& saveError) {
    return QStringLiteral("%1, and its previous private key could not be put back. %2\n\nThe keyring now holds the new "
                          "key, which does not belong to the organization's key ID, so connecting will fail until a "
                          "key ID and its key are saved together again.")
        .arg(whatHappened, saveError);
}

QByteArray OrganizationDirectory::keyDigest(const QString& pem) {
    if (pem.isEmpty())
        return {};
    return QCryptographicHash::hash(pem.toUtf8(), QCryptographicHash::Sha256);
}

std::optional<QByteArray> OrganizationDirectory::keyDigest(const PrivateKeyLookup& lookup) {
    if (lookup.error)
        return std::nullopt;
    return keyDigest(lookup.pem.value_or(QString()));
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

namespace {

// The fields an edit form changes, by the names the form gives them.
struct EditableField {
    const char* label;
    QString (*value)(const Item&);
    void (*copy)(Item& to, const Item& from);
};

const EditableField kEditableFields[] = {
    {"Name", [](const Item& i) { return i.name; }, [](Item& to, const Item& from) { to.name = from.name; }},
    {"Type", [](const Item& i) { return orgTypeRawValue(i.type); },
     [](Item& to, const Item& from) { to.type = from.type; }},
    {"Client ID", [](const Item& i) { return i.clientID; },
     [](Item& to, const Item& from) { to.clientID = from.clientID; }},
    {"Team ID", [](const Item& i) { return i.teamID; }, [](Item& to, const Item& from) { to.teamID = from.teamID; }},
    {"Key ID", [](const Item& i) { return i.keyID; }, [](Item& to, const Item& from) { to.keyID = from.keyID; }},
};
const QString kKeyIDLabel = QStringLiteral("Key ID");
const QString kPrivateKeyLabel = QStringLiteral("Private Key");

// What an edit changes of the record and of its key, against what its form was filled from.
struct EditIntent {
    Item before;                         // the record as the form opened
    Item wanted;                         // the record as the form would store it
    QList<const EditableField*> changed; // the fields the user changed
    QString key;                         // the key typed (trimmed); empty keeps the stored one
    bool keyIDChanged() const {
        return std::any_of(changed.begin(), changed.end(),
                           [](const EditableField* f) { return QLatin1String(f->label) == kKeyIDLabel; });
    }
    bool pairChanged() const { return !key.isEmpty() || keyIDChanged(); }
};

// What was changed elsewhere that this edit would overwrite, or part from its other half, by the form's names.
// `keyElsewhere`: the keyring's key differs from the one the form opened with; `keyNow`: the digest of that key.
QStringList clashes(const EditIntent& edit, const Item& now, bool keyElsewhere, const QByteArray& keyNow) {
    QStringList fields;
    for (const EditableField* f : edit.changed) {
        const QString there = f->value(now);
        if (there != f->value(edit.before) && there != f->value(edit.wanted))
            fields.append(QString::fromLatin1(f->label));
    }
    // A key ID belongs to one key: changing one of the pair while the other changed elsewhere would part them,
    // and changing both here would overwrite the pair saved elsewhere.
    const bool keyIDElsewhere = now.keyID != edit.before.keyID;
    const bool changesPair = (edit.keyIDChanged() && edit.wanted.keyID != now.keyID) ||
                             (!edit.key.isEmpty() && OrganizationDirectory::keyDigest(edit.key) != keyNow);
    if (edit.pairChanged() && changesPair && (keyIDElsewhere || keyElsewhere)) {
        if (keyIDElsewhere && !fields.contains(kKeyIDLabel))
            fields.append(kKeyIDLabel);
        if (keyElsewhere)
            fields.append(kPrivateKeyLabel);
    }
    return fields;
}

// Puts back the key a save replaced (or removes the one it added); the keyring's message when it refuses.
QCoro::Task<std::optional<QString>> restoreKey(std::shared_ptr<OrganizationCredentialStore> credentials, QUuid id,
                                               std::optional<QString> previous) {
    if (previous) {
        const PrivateKeySave restored = co_await credentials->writePrivateKey(id, *previous);
        co_return restored.error;
    }
    co_return co_await credentials->deletePrivateKey(id);
}

} // namespace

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

QCoro::Task<OrganizationSaveResult> OrganizationDirectory::editOrganization(OrganizationSnapshot openedWith,
                                                                            OrganizationDraft draft) {
    QPointer<OrganizationDirectory> self(this);
    OrganizationSaveResult result;
    Store* const store = m_context.store;
    const std::shared_ptr<OrganizationCredentialStore> credentials = m_credentials;
    const QUuid id = openedWith.record.id;
    if (const std::optional<QString> reason = editUnavailableReason()) {
        result.error = reason;
        co_return result;
    }

    EditIntent edit;
    edit.before = openedWith.record;
    edit.key = draft.privateKey.trimmed();
    Item typed = edit.before;
    typed.name = draft.name;
    typed.type = draft.type;
    typed.clientID = draft.clientID;
    typed.teamID = draft.teamID;
    typed.keyID = draft.keyID;
    edit.wanted = typed;
    edit.wanted.clientID = typed.clientID.trimmed();
    edit.wanted.teamID = typed.teamID.trimmed();
    edit.wanted.keyID = typed.keyID.trimmed();
    // A field counts as changed only when the user edited it and it would then be stored otherwise than it
    // opened: a field left alone never writes back the value the form was filled with.
    for (const EditableField& f : kEditableFields)
        if (f.value(typed) != f.value(edit.before) && f.value(edit.wanted) != f.value(edit.before))
            edit.changed.append(&f);
    const bool keyTyped = !edit.key.isEmpty();
    if (keyTyped && !credentials) {
        result.error = keyringUnavailableText();
        co_return result;
    }
    const auto conflict = [&](const QStringList& fields) {
        result.conflict = true;
        result.error = changedElsewhereText(edit.before.name, fields);
    };

    // Deleted meanwhile: nothing is written, the keyring included.
    if (!store->item(id)) {
        result.error = goneText();
        co_return result;
    }

    // The key ID and the key change as a pair: what the keyring holds now tells whether its key was replaced
    // elsewhere since the form opened, and is put back should the record not follow a key written here.
    std::optional<QString> previousKey;
    QByteArray previousDigest;
    bool keyElsewhere = false;
    if (edit.pairChanged() && credentials) {
        const PrivateKeyLookup now = co_await credentials->lookupPrivateKey(id);
        if (now.error) {
            result.error =
                keyTyped ? OrganizationCredentialStore::saveFailedText(*now.error) : keyIDUncheckedText(*now.error);
            co_return result;
        }
        previousKey = now.pem;
        previousDigest = keyDigest(now.pem.value_or(QString()));
        // Without the key the form opened with, a key ID changed alone cannot be known to still belong to the
        // key; a key typed here is written together with the key ID the form shows, so that pair holds.
        if (!openedWith.keyDigest && !keyTyped) {
            result.error = keyIDUncheckedSinceOpeningText();
            co_return result;
        }
        keyElsewhere = openedWith.keyDigest && *openedWith.keyDigest != previousDigest;
    }

    bool keyWritten = false;
    if (keyTyped) {
        // The record as it stands once the keyring answered: a conflict writes no key.
        const std::optional<Item> current = store->item(id);
        if (!current) {
            result.error = goneText();
            co_return result;
        }
        if (const QStringList fields = clashes(edit, *current, keyElsewhere, previousDigest); !fields.isEmpty()) {
            conflict(fields);
            co_return result;
        }
        const PrivateKeySave saved = co_await credentials->writePrivateKey(id, edit.key);
        if (saved.error) {
            result.error = saved.error;
            co_return result;
        }
        keyWritten = true;
        result.warning = saved.warning;
        if (self)
            emit self->privateKeySaved(id);
    }

    // The record as it stands now, with only this edit's changes on it; no await from here to its write.
    std::optional<Item> stored = store->item(id);
    QString whatHappened;
    if (!stored) {
        result.error = goneText();
        if (keyWritten) {
            // Deleted meanwhile: the key just written belongs to no organization.
            if (const std::optional<QString> keyLeft = co_await credentials->deletePrivateKey(id))
                result.keyLeft =
                    keyLeftText(QStringLiteral("\u201C%1\u201D was deleted meanwhile").arg(draft.name), *keyLeft, id);
        }
        co_return result;
    }
    if (const QStringList fields = clashes(edit, *stored, keyElsewhere, previousDigest); !fields.isEmpty()) {
        conflict(fields);
        whatHappened = QStringLiteral("\u201C%1\u201D was changed elsewhere while its new key was being saved")
                           .arg(edit.before.name);
    } else {
        Item changed = *stored;
        for (const EditableField* f : edit.changed)
            f->copy(changed, edit.wanted);
        if (store->updateItem(changed)) {
            result.organization = changed;
            co_return result;
        }
        qCWarning(lcData, "Could not store the changes to organization %s", qPrintable(uuidText(id)));
        result.error = saveFailedText();
        whatHappened = QStringLiteral("\u201C%1\u201D was not saved to the database").arg(edit.before.name);
    }
    result.warning.reset();
    if (!keyWritten)
        co_return result;

    // The record keeps its key ID, so the key goes back to the one that belongs to it.
    const std::optional<QString> refused = co_await restoreKey(credentials, id, previousKey);
    if (refused) {
        qCWarning(lcData, "Could not put back the private key of organization %s", qPrintable(uuidText(id)));
        result.keyLeft =
            previousKey ? keyNotRestoredText(whatHappened, *refused) : keyLeftText(whatHappened, *refused, id);
        result.keyDigest = keyDigest(edit.key);
    }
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
