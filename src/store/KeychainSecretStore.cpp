#include "store/KeychainSecretStore.h"

#include "common/AppId.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStringDecoder>

#include <memory>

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

const QString kSecretsService = QStringLiteral("org.freedesktop.secrets");

// One D-Bus call to the Secret Service, awaited without blocking the event loop. No value when it fails.
QCoro::Task<std::optional<QVariant>> callSecrets(QString path, QString interface, QString method,
                                                 QVariantList arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(kSecretsService, path, interface, method);
    message.setArguments(arguments);
    const auto watcher =
        std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(message, 5000));
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    const QDBusMessage reply = watcher->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return std::nullopt;
    co_return reply.arguments().first();
}

// Whether the collection new entries go to (the Secret Service's "default" alias) is locked. QtKeychain
// reports an entry of a locked collection as "not found" and a write into it as a plain failure, so a
// "not found" is only believed once this says the collection is open (or there is no such collection).
QCoro::Task<bool> defaultCollectionLocked() {
    // Arguments are made before the awaits: GCC cannot keep a string literal's array in a coroutine frame.
    const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
    const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
    const QString readAlias = QStringLiteral("ReadAlias");
    const QVariantList aliasArguments{QVariant(QStringLiteral("default"))};
    const std::optional<QVariant> alias =
        co_await callSecrets(servicePath, serviceInterface, readAlias, aliasArguments);
    if (!alias || !alias->canConvert<QDBusObjectPath>())
        co_return false;
    const QString path = alias->value<QDBusObjectPath>().path();
    if (path.isEmpty() || path == QLatin1String("/"))
        co_return false;
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString get = QStringLiteral("Get");
    const QVariantList lockedArguments{QVariant(QStringLiteral("org.freedesktop.Secret.Collection")),
                                       QVariant(QStringLiteral("Locked"))};
    const std::optional<QVariant> locked = co_await callSecrets(path, properties, get, lockedArguments);
    if (!locked)
        co_return false;
    co_return locked->value<QDBusVariant>().variant().toBool();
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
        if (co_await defaultCollectionLocked())
            result = SecretResult::locked();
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
    SecretResult result = job->error() == QKeychain::NoError ? SecretResult::success() : failureOf(*job);
    if (!result.ok() && co_await defaultCollectionLocked())
        result = SecretResult::locked();
    job->deleteLater();
    co_return result;
}

QCoro::Task<SecretResult> KeychainSecretStore::remove(QString key) {
    auto* job = new QKeychain::DeletePasswordJob(m_service);
    prepare(job, key);
    co_await runJob(job);
    SecretResult result = job->error() == QKeychain::NoError ? SecretResult::success() : failureOf(*job);
    if (!result.ok() && co_await defaultCollectionLocked())
        result = SecretResult::locked();
    job->deleteLater();
    co_return result;
}
