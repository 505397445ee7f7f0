#include "store/OrganizationCredentialStore.h"

#include "common/Log.h"
#include "store/SecretStore.h"
#include "store/Store.h"

#include <QCoro/QCoroSignal>
#include <QHash>

#include <memory>

namespace {

// Keyring writes of each organization's key, shared by every credential store of the process (the sheets,
// the dashboard and the start-up move each make their own): how many keys were saved, and the write now
// running, if any.
struct KeyWrites {
    quint64 saved = 0;
    std::shared_ptr<KeyWriteGate> running;
};

QHash<QUuid, KeyWrites>& keyWrites() {
    static QHash<QUuid, KeyWrites> writes;
    return writes;
}

OrganizationCredentials makeCredentials(const Item& item, QString pem) {
    OrganizationCredentials c;
    c.organizationID = item.id;
    c.clientId = item.clientID;
    c.teamId = item.teamID;
    c.keyId = item.keyID;
    c.privateKeyPEM = std::move(pem);
    c.type = item.type;
    return c;
}

} // namespace

OrganizationCredentialStore::OrganizationCredentialStore(SecretStore& secrets, Store& store)
    : m_secrets(secrets), m_store(store) {}

QString OrganizationCredentialStore::accountName(const QUuid& organizationID) {
    return QStringLiteral("org.") + uuidText(organizationID) + QStringLiteral(".private-key");
}

QString OrganizationCredentialStore::saveFailedText(const QString& keyringMessage) {
    return QStringLiteral("Keyring save failed: ") + keyringMessage;
}

QString OrganizationCredentialStore::encodingFailedText() {
    return QStringLiteral("Could not encode the private key for secure storage.");
}

QCoro::Task<PrivateKeyLookup> OrganizationCredentialStore::lookupPrivateKey(QUuid organizationID) {
    const SecretResult result = co_await m_secrets.read(accountName(organizationID));
    PrivateKeyLookup lookup;
    if (result.ok())
        lookup.pem = result.value;
    else if (result.failed())
        lookup.error = result.error;
    co_return lookup;
}

QCoro::Task<std::optional<QString>> OrganizationCredentialStore::loadPrivateKey(QUuid organizationID) {
    const PrivateKeyLookup lookup = co_await lookupPrivateKey(organizationID);
    co_return lookup.pem;
}

quint64 OrganizationCredentialStore::savedKeyCount(const QUuid& organizationID) {
    return keyWrites().value(organizationID).saved;
}

QCoro::Task<OrganizationCredentialStore::KeyWriteOutcome>
OrganizationCredentialStore::writeKey(QUuid organizationID, QString pem, std::optional<quint64> onlyIfSavesSince) {
    // A lone surrogate would be replaced on the way to UTF-8, silently storing a different key.
    if (!pem.isValidUtf16())
        co_return KeyWriteOutcome{KeyWrite::Failed, PrivateKeySave{encodingFailedText(), std::nullopt}};
    // One write of a key at a time: two writes in flight may reach the keyring in either order, and the
    // one begun last must be the one that stays.
    while (std::shared_ptr<KeyWriteGate> running = keyWrites().value(organizationID).running)
        co_await qCoro(running.get(), &KeyWriteGate::opened);
    if (onlyIfSavesSince && savedKeyCount(organizationID) != *onlyIfSavesSince)
        co_return KeyWriteOutcome{KeyWrite::Superseded, {}};

    const auto gate = std::make_shared<KeyWriteGate>();
    keyWrites()[organizationID].running = gate;
    const SecretResult result = co_await m_secrets.write(accountName(organizationID), pem);
    KeyWrites& writes = keyWrites()[organizationID];
    writes.running.reset();
    if (result.ok())
        ++writes.saved;
    Q_EMIT gate->opened();
    if (!result.ok())
        co_return KeyWriteOutcome{KeyWrite::Failed, PrivateKeySave{saveFailedText(result.error), std::nullopt}};
    KeyWriteOutcome written{KeyWrite::Written, {}};
    if (!result.warning.isEmpty()) {
        qCWarning(lcData, "The private key of organization %s was written, with a warning: %s",
                  qPrintable(uuidText(organizationID)), qPrintable(result.warning));
        written.save.warning = result.warning;
    }
    co_return written;
}

QCoro::Task<PrivateKeySave> OrganizationCredentialStore::writePrivateKey(QUuid organizationID, QString pem) {
    const KeyWriteOutcome written = co_await writeKey(organizationID, std::move(pem), std::nullopt);
    co_return written.save;
}

QCoro::Task<std::optional<QString>> OrganizationCredentialStore::savePrivateKey(QUuid organizationID, QString pem) {
    const PrivateKeySave saved = co_await writePrivateKey(organizationID, std::move(pem));
    co_return saved.error;
}

QCoro::Task<std::optional<QString>> OrganizationCredentialStore::deletePrivateKey(QUuid organizationID) {
    const SecretResult result = co_await m_secrets.remove(accountName(organizationID));
    if (result.failed()) {
        qCWarning(lcData, "Could not remove the private key of organization %s from the keyring: %s",
                  qPrintable(uuidText(organizationID)), qPrintable(result.error));
        co_return result.error;
    }
    co_return std::nullopt;
}

void OrganizationCredentialStore::clearStoredLegacyKey(const QUuid& organizationID, const QString& movedKey) {
    // Re-read after the keyring call: the record may have been edited or deleted meanwhile, and only the
    // key that was actually moved may be dropped.
    std::optional<Item> stored = m_store.item(organizationID);
    if (!stored || stored->privateKeyPEM.trimmed() != movedKey)
        return;
    stored->privateKeyPEM.clear();
    if (!m_store.updateItem(*stored))
        qCWarning(lcData, "Could not clear the moved private key from organization %s",
                  qPrintable(uuidText(organizationID)));
    else // the old record page, key and all, would otherwise stay in the write-ahead log
        m_store.truncateLog();
}

QCoro::Task<CredentialsLookup> OrganizationCredentialStore::credentialsWithError(Item item) {
    CredentialsLookup out;
    const quint64 savesBefore = savedKeyCount(item.id);
    const PrivateKeyLookup lookup = co_await lookupPrivateKey(item.id);
    out.keyringError = lookup.error;
    if (lookup.pem && !lookup.pem->isEmpty()) {
        out.credentials = makeCredentials(item, *lookup.pem);
        co_return out;
    }

    const QString legacy = item.privateKeyPEM.trimmed();
    if (legacy.isEmpty())
        co_return out;

    if (lookup.error) {
        // The keyring could not be read, so it may well hold a key; writing now could replace it. The
        // record's own key serves this operation and the move is tried again next time.
        qCWarning(lcData, "Could not read the keyring for organization %s (%s); using the key held by the record",
                  qPrintable(uuidText(item.id)), qPrintable(*lookup.error));
    } else {
        const KeyWriteOutcome written = co_await writeKey(item.id, legacy, savesBefore);
        if (written.outcome == KeyWrite::Failed)
            qCWarning(lcData, "Could not move the private key of organization %s into the keyring: %s",
                      qPrintable(uuidText(item.id)), qPrintable(written.save.error.value_or(QString())));
        else if (written.outcome == KeyWrite::Written)
            clearStoredLegacyKey(item.id, legacy);
        // Superseded: a key saved meanwhile is the one in the keyring; the next operation reads it.
    }
    out.credentials = makeCredentials(item, legacy);
    co_return out;
}

QCoro::Task<std::optional<OrganizationCredentials>> OrganizationCredentialStore::credentials(Item item) {
    const CredentialsLookup lookup = co_await credentialsWithError(std::move(item));
    co_return lookup.credentials;
}

QCoro::Task<LegacyKeyMove> OrganizationCredentialStore::migrateLegacyPrivateKey(Item item) {
    LegacyKeyMove out{item, std::nullopt};
    const QString legacy = item.privateKeyPEM.trimmed();
    if (legacy.isEmpty())
        co_return out;

    const quint64 savesBefore = savedKeyCount(item.id);
    const PrivateKeyLookup lookup = co_await lookupPrivateKey(item.id);
    if (lookup.error) {
        // Unreadable (a locked keyring above all) may still hold a key: nothing is written.
        qCWarning(lcData, "Could not read the keyring for organization %s (%s); its key stays in the record",
                  qPrintable(uuidText(item.id)), qPrintable(*lookup.error));
        out.error = saveFailedText(*lookup.error);
        co_return out;
    }
    if (lookup.pem && !lookup.pem->isEmpty()) {
        // The keyring copy is the one every operation already uses; the stale copy in the record goes.
        qCInfo(lcData, "Organization %s already has a key in the keyring; dropping the copy held by the record",
               qPrintable(uuidText(item.id)));
    } else {
        const KeyWriteOutcome written = co_await writeKey(item.id, legacy, savesBefore);
        if (written.outcome == KeyWrite::Failed) {
            qCWarning(lcData, "Could not move the private key of organization %s into the keyring: %s",
                      qPrintable(uuidText(item.id)), qPrintable(written.save.error.value_or(QString())));
            out.error = written.save.error;
            co_return out;
        }
        if (written.outcome == KeyWrite::Superseded)
            qCInfo(lcData, "A key was saved for organization %s while its old key was being moved; the new one stays",
                   qPrintable(uuidText(item.id)));
    }
    out.item.privateKeyPEM.clear();
    clearStoredLegacyKey(item.id, legacy);
    co_return out;
}
