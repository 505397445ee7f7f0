#pragma once

#include "store/OrganizationCredentials.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

class SecretStore;
class Store;

// Opened when a keyring write of one organization's key ends; those waiting to write the same key go next.
class KeyWriteGate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void opened();
};

// Outcome of `credentialsWithError`: the credentials, or why there are none.
struct CredentialsLookup {
    std::optional<OrganizationCredentials> credentials;
    // Set when the keyring could not be read (locked, no Secret Service, refused): for a locked keyring the
    // text is SecretResult::lockedText(). Credentials may still be present, carrying a key that the record
    // itself holds.
    std::optional<QString> keyringError;
};

// How saving a key ended.
struct PrivateKeySave {
    std::optional<QString> error;   // user-facing text when the key was not written; then nothing changed
    std::optional<QString> warning; // user-facing text the keyring gave with a key it did write
};

// Outcome of moving a record's legacy key into the keyring.
struct LegacyKeyMove {
    Item item;                    // the record as it now stands (legacy field emptied once the key is safe)
    std::optional<QString> error; // user-facing text when the key could not be moved; the field is kept
};

// The only code that touches organization private keys in the keyring. A key lives in the keyring under
// "org.<UPPER-CASE UUID>.private-key"; older records may still hold it in `Item::privateKeyPEM`, and the
// key moves out of the record as soon as the keyring has it. Private keys are never logged.
class OrganizationCredentialStore {
public:
    OrganizationCredentialStore(SecretStore& secrets, Store& store);

    // "org." + upper-case UUID + ".private-key".
    static QString accountName(const QUuid& organizationID);

    // Credentials for an organization, or none when no key is available. Never throws. The keyring key wins;
    // without one the record's legacy key (trimmed) is used and moved into the keyring when that is safe.
    QCoro::Task<std::optional<OrganizationCredentials>> credentials(Item item);
    // The same, also telling a keyring failure apart from "no key".
    QCoro::Task<CredentialsLookup> credentialsWithError(Item item);

    // The stored key, or none (missing, empty or unreadable all read as none).
    QCoro::Task<std::optional<QString>> loadPrivateKey(QUuid organizationID);
    // The stored key, with a keyring failure kept apart from a missing entry.
    QCoro::Task<PrivateKeyLookup> lookupPrivateKey(QUuid organizationID);
    // Stores the key as given (creating or replacing the entry). The error when it was not written:
    // "Keyring save failed: " + the keyring's message, or "Could not encode the private key for secure storage."
    // A key that was written stays written whatever the keyring says with it: that comes as the warning.
    // Writes of one organization's key, from any instance, run one after another in the order they began.
    QCoro::Task<PrivateKeySave> writePrivateKey(QUuid organizationID, QString pem);
    // The same, answering only the error.
    QCoro::Task<std::optional<QString>> savePrivateKey(QUuid organizationID, QString pem);
    // Removes the key; a missing entry is no error. Answers the keyring's message for any other failure,
    // which callers may ignore.
    QCoro::Task<std::optional<QString>> deletePrivateKey(QUuid organizationID);
    // Moves the record's legacy key into the keyring. A blank field is left alone. A key already in the
    // keyring is never overwritten: the keyring copy stays the one in use and the legacy copy is dropped. A key
    // saved while the move runs wins over it the same way. A keyring that cannot be read (locked) is not
    // written to at all.
    // When the record is in the store, its emptied field is written there too; a record not yet stored
    // (the add sheet) comes back with the field emptied for the caller to insert.
    QCoro::Task<LegacyKeyMove> migrateLegacyPrivateKey(Item item);

    static QString saveFailedText(const QString& keyringMessage);
    static QString encodingFailedText();

private:
    enum class KeyWrite { Written, Failed, Superseded };
    struct KeyWriteOutcome {
        KeyWrite outcome = KeyWrite::Failed;
        PrivateKeySave save;
    };
    // Writes the key once no other write of it runs. With `onlyIfSavesSince`, the write is skipped
    // (Superseded) when a key of the organization was saved since that count was taken.
    QCoro::Task<KeyWriteOutcome> writeKey(QUuid organizationID, QString pem, std::optional<quint64> onlyIfSavesSince);
    // How many keys of the organization this process has saved so far.
    static quint64 savedKeyCount(const QUuid& organizationID);

    // Empties the stored record's legacy field, if it still holds `movedKey` (trimmed), after a key move.
    void clearStoredLegacyKey(const QUuid& organizationID, const QString& movedKey);

    SecretStore& m_secrets;
    Store& m_store;
};
