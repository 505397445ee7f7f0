/*
 * Keeps secrets in a map and imitates keyring failures. Each asynchronous call first counts
 * itself, then looks for a forced answer, and touches the map only when there is none, so refused
 * calls are counted too.
 */
#include "store/SecretStore.h"

#include <utility>

std::optional<SecretResult> MemorySecretStore::takeArmed(Operation operation) {
    // The lock is tested first, so an armed result is not used up while locked and still waits
    // after unlocking.
    if (m_locked)
        return SecretResult::locked();
    auto it = m_armed.find(operation);
    if (it == m_armed.end())
        return std::nullopt;
    SecretResult result = *it;
    m_armed.erase(it);
    return result;
}

void MemorySecretStore::failNext(Operation operation, SecretResult result) {
    // One result is held per operation; arming the same one again replaces the earlier result.
    m_armed.insert(operation, std::move(result));
}

std::optional<QString> MemorySecretStore::value(const QString& key) const {
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::nullopt;
    return *it;
}

QCoro::Task<SecretResult> MemorySecretStore::read(QString key) {
    ++m_reads;
    if (auto armed = takeArmed(Operation::Read))
        co_return *armed;
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        co_return SecretResult::missing(QStringLiteral("Entry not found"));
    co_return SecretResult::success(*it);
}

QCoro::Task<SecretResult> MemorySecretStore::write(QString key, QString value) {
    ++m_writes;
    if (auto armed = takeArmed(Operation::Write))
        co_return *armed;
    m_entries.insert(key, value);
    // The exchange clears the warning so that it is given once. A write that fails above leaves it
    // for the next write that is done.
    if (!m_writeWarning.isEmpty())
        co_return SecretResult::writtenWithWarning(std::exchange(m_writeWarning, QString()));
    co_return SecretResult::success();
}

QCoro::Task<SecretResult> MemorySecretStore::remove(QString key) {
    ++m_removes;
    if (auto armed = takeArmed(Operation::Remove))
        co_return *armed;
    if (m_entries.remove(key) == 0)
        co_return SecretResult::missing(QStringLiteral("Entry not found"));
    co_return SecretResult::success();
}
