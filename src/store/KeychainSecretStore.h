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

    // A failed call of the KWallet backend as the user is told of it, from QtKeychain's error code and text and
    // whether the wallet's service could be reached: a refusal and a wallet that is not there in the app's
    // words, anything else in QtKeychain's.
    static SecretResult walletFailure(int libraryError, const QString& libraryText, bool walletReachable);

private:
    QString m_service;
};
