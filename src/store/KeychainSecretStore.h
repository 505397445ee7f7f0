#pragma once

#include "store/SecretStore.h"

// The system keyring (Secret Service) through QtKeychain. Every entry lives under one service name, the
// application id; there is no insecure fallback, so without a keyring every call fails with its message.
class KeychainSecretStore : public SecretStore {
public:
    // `service` defaults to the application id; tests may use their own to stay apart from real entries.
    explicit KeychainSecretStore(QString service = {});

    QString service() const { return m_service; }

    QCoro::Task<SecretResult> read(QString key) override;
    QCoro::Task<SecretResult> write(QString key, QString value) override;
    QCoro::Task<SecretResult> remove(QString key) override;

private:
    QString m_service;
};
