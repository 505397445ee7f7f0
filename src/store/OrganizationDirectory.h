#pragma once

#include "common/AppContext.h"
#include "store/OrganizationCredentials.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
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

// How adding or editing an organization ended.
struct OrganizationSaveResult {
    std::optional<Item> organization; // the record as stored, once everything is saved
    std::optional<QString> error;     // user-facing text when it was not
    // User-facing text, set with `error`, when the key just written for a record that was not saved could not
    // be taken back out of the keyring: why nothing was saved, and the keyring entry left behind.
    std::optional<QString> keyLeft;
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
    // Applies the form to the stored organization: a key typed (trimmed) goes to the keyring first and
    // nothing of the record changes unless it is safe; the record is then re-read and written. An
    // organization deleted meanwhile takes the key just written back out.
    QCoro::Task<OrganizationSaveResult> editOrganization(QUuid organizationID, OrganizationDraft draft);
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
