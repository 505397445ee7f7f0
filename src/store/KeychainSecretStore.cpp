#include "store/KeychainSecretStore.h"

#include "store/AppId.h"

#include <QCoro/QCoroSignal>
#include <QStringDecoder>

#include <qt6keychain/keychain.h>

namespace {

// Runs a configured job to its end. The finished signal is watched from before start(), since a backend
// that fails at once may report before the coroutine gets to wait for it.
QCoro::Task<> runJob(QKeychain::Job* job) {
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, job, [&done] { done = true; });
    job->start();
    if (!done)
        co_await qCoro(job, &QKeychain::Job::finished);
}

void prepare(QKeychain::Job* job, const QString& key) {
    // The job is deleted by us once its results are read, never from inside its own signal.
    job->setAutoDelete(false);
    // Secrets must never land in a plain file when no keyring is available.
    job->setInsecureFallback(false);
    job->setKey(key);
}

SecretResult failureOf(const QKeychain::Job& job) {
    QString message = job.errorString();
    if (message.isEmpty())
        message = QStringLiteral("keyring error %1").arg(int(job.error()));
    if (job.error() == QKeychain::EntryNotFound)
        return SecretResult::missing(message);
    return SecretResult::failure(message);
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(service.isEmpty() ? QString::fromLatin1(kAppId) : std::move(service)) {}

QCoro::Task<SecretResult> KeychainSecretStore::read(QString key) {
    auto* job = new QKeychain::ReadPasswordJob(m_service);
    prepare(job, key);
    co_await runJob(job);
    SecretResult result;
    if (job->error() != QKeychain::NoError) {
        result = failureOf(*job);
    } else {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder(job->binaryData());
        result = decoder.hasError()
                     ? SecretResult::failure(QStringLiteral("The stored secret is not valid UTF-8 text."))
                     : SecretResult::success(std::move(text));
    }
    job->deleteLater();
    co_return result;
}

QCoro::Task<SecretResult> KeychainSecretStore::write(QString key, QString value) {
    auto* job = new QKeychain::WritePasswordJob(m_service);
    prepare(job, key);
    job->setBinaryData(value.toUtf8());
    co_await runJob(job);
    const SecretResult result = job->error() == QKeychain::NoError ? SecretResult::success() : failureOf(*job);
    job->deleteLater();
    co_return result;
}

QCoro::Task<SecretResult> KeychainSecretStore::remove(QString key) {
    auto* job = new QKeychain::DeletePasswordJob(m_service);
    prepare(job, key);
    co_await runJob(job);
    const SecretResult result = job->error() == QKeychain::NoError ? SecretResult::success() : failureOf(*job);
    job->deleteLater();
    co_return result;
}
