#pragma once

#include "common/AppContext.h"
#include "store/OrganizationCredentials.h"
#include "store/Records.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class OrganizationCredentialStore;

// An organization's fields as the user typed them into the add or edit form.
struct OrganizationDraft {
    QString name;
    OrgType type = OrgType::Business;
    QString clientID;
    QString teamID;
    QString keyID;
    // As typed. Adding stores it; editing replaces the keyring key only when it is not blank.
    QString privateKey;
};

// What an edit form was filled from: the record as it stood when the form opened, and what the keyring held for
// it then. Saving applies only what the form changed since, onto the record as it stands by then.
struct OrganizationSnapshot {
    Item record;
    // SHA-256 of the private key the keyring held, empty when it held none; none when the keyring could not say.
    std::optional<QByteArray> keyDigest;
};

// How adding or editing an organization ended.
struct OrganizationSaveResult {
    std::optional<Item> organization; // the record as stored, once everything is saved
    std::optional<QString> error;     // user-facing text when it was not
    // Set with `error` when nothing was saved because the organization was changed elsewhere since the form
    // opened, in a way this save would overwrite or that would part its key ID from its key.
    bool conflict = false;
    // User-facing text, set with `error`, when the key just written for a record that was not saved could not be
    // taken back out of the keyring (nor the key it replaced put back): why nothing was saved, and what the
    // keyring holds now.
    std::optional<QString> keyLeft;
    // User-facing text the keyring gave with the key it wrote for a save that stands.
    std::optional<QString> warning;
    // With `keyLeft`: the digest of the key this save left in the keyring, the one the form now knows of.
    std::optional<QByteArray> keyDigest;
};

// How removing an organization ended.
struct OrganizationRemoval {
    bool recordRemoved = false;
    std::optional<QString> error;   // user-facing text when the store refused: then nothing was deleted
    std::optional<QString> keyLeft; // user-facing text naming the keyring entry left behind after the record went
};

// The organizations a window administers and their life cycle: adding, editing and removing one, each
// with the keyring key and the store record written in the order that never leaves a record without its
// key nor a key that no record will ever use. Also the window's one reader of what the store holds about
// the organizations. A window and each organization sheet have their own; they share the store and keyring
// of the context, which outlive them. Work started here runs to its end when its owner goes: it holds what
// it uses past an await and never touches this object again without checking it still exists.
class OrganizationDirectory : public QObject {
    Q_OBJECT
public:
    // Told the organizations the store holds once a removed organization's records are gone (none when that
    // read failed), before its key is taken out of the keyring. Called at once, before removal first waits.
    using RecordRemoved = std::function<void(std::optional<QList<Item>> remaining)>;

    explicit OrganizationDirectory(const AppContext& context, QObject* parent = nullptr);
    ~OrganizationDirectory() override;

    // ---- reads
    // Every organization in store order; none when the read failed (which is not "no organizations").
    std::optional<QList<Item>> organizations() const;
    // What the diagnostics and search sheets take; empty when there is no store or the read failed.
    QList<GlobalDeviceIndexEntry> indexEntries() const;
    QList<OrganizationSyncMetrics> syncMetrics() const;
    QList<SyncAuditEvent> auditEvents() const; // newest first

    // Whether organization keys can be kept at all (a store and a keyring are there).
    bool hasKeyring() const { return m_credentials != nullptr; }
    // Why an organization cannot be added or edited now, before anything is tried; none when it can.
    std::optional<QString> addUnavailableReason() const;
    std::optional<QString> editUnavailableReason() const;

    // The keyring's answer for the organization's key, a failed read kept apart from a missing key.
    QCoro::Task<PrivateKeyLookup> lookupPrivateKey(QUuid organizationID);

    // ---- changes
    // A new organization from the form: identifiers stored trimmed, the key (trimmed) into the keyring
    // first, then the record. A record the store refuses takes its key back out of the keyring.
    QCoro::Task<OrganizationSaveResult> addOrganization(OrganizationDraft draft);
    // Applies to the stored organization what the form changed since it was filled from `openedWith`, and nothing
    // else: another window's (or another copy of the app's) changes to the other fields stay. A field changed both
    // here and there, or a key ID and private key changed one here and the other there, is a conflict: nothing is
    // written. A key typed (trimmed) goes to the keyring first, and the record is written only once it is safe
    // there; a record that then cannot be written gets its old key back, so the record's key ID and the keyring's
    // key always stay a pair. An organization deleted meanwhile takes the key just written back out.
    QCoro::Task<OrganizationSaveResult> editOrganization(OrganizationSnapshot openedWith, OrganizationDraft draft);
    // The store rows first, in one transaction: if the store refuses, the key stays, or the organization
    // would be left without one. Then `recordRemoved`, then the keyring key.
    QCoro::Task<OrganizationRemoval> removeOrganization(Item organization, RecordRemoved recordRemoved = {});
    // Moves the keys still held in these records into the keyring, one after another; stops when this
    // directory goes.
    QCoro::Task<> moveLegacyKeys(QList<Item> organizations);

    static QString keyringUnavailableText();
    // "<what happened>, but its private key could not be removed from the keyring: <keyring's message>" (for a
    // locked keyring "..., which is locked."), with where the key is (or, when the keyring could not say, may
    // be) still stored and how to remove it by hand, so that it does not stay there unseen.
    static QString keyLeftText(const QString& whatHappened, const QString& keyringMessage, const QUuid& organizationID);
    static QString saveFailedText();
    static QString goneText();
    // "“<name>” was changed elsewhere after this sheet was opened (<fields>). ..." for a conflicting edit.
    static QString changedElsewhereText(const QString& name, const QStringList& fields);
    // Why a key ID changed alone is not saved when the keyring cannot tell whether the key was replaced.
    static QString keyIDUncheckedText(const QString& keyringMessage);
    static QString keyIDUncheckedSinceOpeningText();
    // "<what happened>, and its previous private key could not be put back. <the key save's error>..."
    static QString keyNotRestoredText(const QString& whatHappened, const QString& saveError);
    // The digest an OrganizationSnapshot keeps of the keyring's answer: empty for no key (or an empty one).
    static std::optional<QByteArray> keyDigest(const PrivateKeyLookup& lookup);
    static QByteArray keyDigest(const QString& pem);

signals:
    // The store committed a change (the organizations or anything stored for them).
    void changed();
    // An edit put a new key for the organization in the keyring.
    void privateKeySaved(QUuid organizationID);

private:
    AppContext m_context;
    // Shared so that work under way keeps it across its awaits when this directory goes.
    std::shared_ptr<OrganizationCredentialStore> m_credentials;
};
