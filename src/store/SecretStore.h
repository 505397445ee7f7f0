#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// How one secret-store call ended. "Not found" is kept apart from every other failure: only a missing
// entry means "there is no secret"; a locked keyring or a missing Secret Service must never be mistaken
// for it, or callers would write over a secret they could not see.
enum class SecretStatus { Ok, NotFound, Failed };

struct SecretResult {
    SecretStatus status = SecretStatus::Failed;
    QString value; // the secret, for a successful read
    QString error; // the keyring's own message when status is Failed (or NotFound, where it says so)
    // For a write that was done (Ok) but left something the user must hear of, such as an older copy of the entry
    // that the keyring still holds elsewhere. It never turns a done write into a failed one.
    QString warning;

    bool ok() const { return status == SecretStatus::Ok; }
    bool notFound() const { return status == SecretStatus::NotFound; }
    bool failed() const { return status == SecretStatus::Failed; }

    static SecretResult success(QString value = {}) { return {SecretStatus::Ok, std::move(value), {}, {}}; }
    static SecretResult writtenWithWarning(QString warning) { return {SecretStatus::Ok, {}, {}, std::move(warning)}; }
    static SecretResult missing(QString message = {}) { return {SecretStatus::NotFound, {}, std::move(message), {}}; }
    static SecretResult failure(QString message) { return {SecretStatus::Failed, {}, std::move(message), {}}; }
    // The keyring is locked: its entries can be neither seen nor written until the user unlocks it.
    static SecretResult locked() { return failure(lockedText()); }
    static QString lockedText() { return QStringLiteral("The keyring is locked. Unlock it and try again."); }
    bool isLocked() const { return failed() && error == lockedText(); }
    // There is no Secret Service on the session bus at all; the bus's own words go to the log only.
    static SecretResult unavailable() { return failure(unavailableText()); }
    static QString unavailableText() { return QStringLiteral("The keyring is not available."); }
    // The keyring refused the call (the user or its own rules denied access).
    static SecretResult refused() { return failure(refusedText()); }
    static QString refusedText() { return QStringLiteral("The keyring refused access."); }
    // The keyring reported a removal that could not be checked afterwards.
    static QString removalUncheckedText() {
        return QStringLiteral("The keyring could not tell whether the entry was removed.");
    }
};

// Text secrets addressed by key, within the application's own service. Calls are asynchronous because the
// system keyring answers over D-Bus; results arrive on the main thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Ok with the stored text (possibly empty), NotFound, or Failed with the keyring's message.
    virtual QCoro::Task<SecretResult> read(QString key) = 0;
    // Creates or replaces the entry; there is never more than one entry per key.
    virtual QCoro::Task<SecretResult> write(QString key, QString value) = 0;
    // Removing a missing entry is no failure: it answers NotFound, or Ok where the keyring does not say.
    // Ok and NotFound mean the entry is gone afterwards; a keyring that cannot confirm that answers Failed.
    virtual QCoro::Task<SecretResult> remove(QString key) = 0;
};

// A secret store in memory, for unit tests. A failure can be armed for the next call of one kind, to
// stand in for a locked keyring or a refused write.
class MemorySecretStore : public SecretStore {
public:
    enum class Operation { Read, Write, Remove };

    QCoro::Task<SecretResult> read(QString key) override;
    QCoro::Task<SecretResult> write(QString key, QString value) override;
    QCoro::Task<SecretResult> remove(QString key) override;

    // The next call of `operation` answers `result` (and changes nothing) instead of doing its work.
    void failNext(Operation operation, SecretResult result);
    // The next write is done and answers `warning` with it, as a keyring that keeps an older copy elsewhere does.
    void warnNextWrite(QString warning) { m_writeWarning = std::move(warning); }
    // While locked every call answers SecretResult::locked() and changes nothing.
    void setLocked(bool locked) { m_locked = locked; }
    void failNext(Operation operation, const QString& message) { failNext(operation, SecretResult::failure(message)); }

    bool contains(const QString& key) const { return m_entries.contains(key); }
    std::optional<QString> value(const QString& key) const;
    QStringList keys() const { return m_entries.keys(); }
    qsizetype count() const { return m_entries.size(); }
    // Sets an entry directly, bypassing armed failures (test set-up).
    void put(const QString& key, const QString& value) { m_entries.insert(key, value); }

    int readCount() const { return m_reads; }
    int writeCount() const { return m_writes; }
    int removeCount() const { return m_removes; }

private:
    std::optional<SecretResult> takeArmed(Operation operation);

    QMap<QString, QString> m_entries;
    QMap<Operation, SecretResult> m_armed;
    QString m_writeWarning;
    bool m_locked = false;
    int m_reads = 0;
    int m_writes = 0;
    int m_removes = 0;
};
