#include "store/KeychainSecretStore.h"

#include "common/AppId.h"
#include "common/Log.h"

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

// One D-Bus call to the Secret Service, awaited without blocking the event loop.
QCoro::Task<QDBusMessage> callSecrets(QString path, QString interface, QString method, QVariantList arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(kSecretsService, path, interface, method);
    message.setArguments(arguments);
    const auto watcher =
        std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(message, 5000));
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    co_return watcher->reply();
}

std::optional<QVariant> answerOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments().first();
}

enum class KeyringState { Open, Locked, Absent };

// Whether the collection new entries go to (the Secret Service's "default" alias) is locked, or there is no
// Secret Service at all. QtKeychain reports an entry of a locked collection as "not found" and a write into
// it as a plain failure, so a "not found" is only believed once this says the collection is open (or there
// is no such collection).
QCoro::Task<KeyringState> keyringState() {
    if (!QDBusConnection::sessionBus().isConnected())
        co_return KeyringState::Absent;
    // Arguments are made before the awaits: GCC cannot keep a string literal's array in a coroutine frame.
    const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
    const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
    const QString readAlias = QStringLiteral("ReadAlias");
    const QVariantList aliasArguments{QVariant(QStringLiteral("default"))};
    const QDBusMessage aliasReply = co_await callSecrets(servicePath, serviceInterface, readAlias, aliasArguments);
    // Nobody owns the name and nothing can be started to own it.
    if (aliasReply.type() == QDBusMessage::ErrorMessage &&
        aliasReply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
        co_return KeyringState::Absent;
    const std::optional<QVariant> alias = answerOf(aliasReply);
    if (!alias || !alias->canConvert<QDBusObjectPath>())
        co_return KeyringState::Open;
    const QString path = alias->value<QDBusObjectPath>().path();
    if (path.isEmpty() || path == QLatin1String("/"))
        co_return KeyringState::Open;
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString get = QStringLiteral("Get");
    const QVariantList lockedArguments{QVariant(QStringLiteral("org.freedesktop.Secret.Collection")),
                                       QVariant(QStringLiteral("Locked"))};
    const std::optional<QVariant> locked = answerOf(co_await callSecrets(path, properties, get, lockedArguments));
    if (!locked)
        co_return KeyringState::Open;
    co_return locked->value<QDBusVariant>().variant().toBool() ? KeyringState::Locked : KeyringState::Open;
}

// A failed call as the user is told of it: a locked keyring and a missing Secret Service in the app's own
// words (the keyring's message goes to the log), anything else in the keyring's.
QCoro::Task<SecretResult> explained(SecretResult failure, const char* operation) {
    const KeyringState state = co_await keyringState();
    if (state == KeyringState::Open)
        co_return failure;
    if (state == KeyringState::Locked) {
        // Every read of a locked keyring ends here; the user is told where it matters.
        qCInfo(lcData, "Keyring %s failed (locked): %s", operation, qPrintable(failure.error));
        co_return SecretResult::locked();
    }
    qCWarning(lcData, "Keyring %s failed (no Secret Service): %s", operation, qPrintable(failure.error));
    co_return SecretResult::unavailable();
}

// Free and taking values, so a removal can check its work after the store that started it is gone.
QCoro::Task<SecretResult> readEntry(QString service, QString key) {
    auto* job = new QKeychain::ReadPasswordJob(service);
    prepare(job, key);
    co_await runJob(job);
    SecretResult result;
    if (job->error() != QKeychain::NoError) {
        result = co_await explained(failureOf(*job), "read");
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

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(service.isEmpty() ? QString::fromLatin1(kAppId) : std::move(service)) {}

QCoro::Task<SecretResult> KeychainSecretStore::read(QString key) {
    return readEntry(m_service, std::move(key));
}

QCoro::Task<SecretResult> KeychainSecretStore::write(QString key, QString value) {
    auto* job = new QKeychain::WritePasswordJob(m_service);
    prepare(job, key);
    job->setBinaryData(value.toUtf8());
    co_await runJob(job);
    SecretResult result = job->error() == QKeychain::NoError ? SecretResult::success() : failureOf(*job);
    if (!result.ok())
        result = co_await explained(std::move(result), "write");
    job->deleteLater();
    co_return result;
}

QCoro::Task<SecretResult> KeychainSecretStore::remove(QString key) {
    // Nothing of the store is touched after the first await: the caller may destroy it meanwhile.
    const QString service = m_service;
    auto* job = new QKeychain::DeletePasswordJob(service);
    prepare(job, key);
    co_await runJob(job);
    SecretResult result = job->error() == QKeychain::NoError ? SecretResult::success() : failureOf(*job);
    job->deleteLater();
    if (result.failed())
        co_return co_await explained(std::move(result), "remove");
    // A locked collection hides its entries from the removal, which then reports success with the entry
    // still in place: the entry is gone only when a read says so.
    const SecretResult check = co_await readEntry(service, key);
    if (check.notFound())
        co_return result;
    if (check.ok()) {
        qCWarning(lcData, "The keyring reported a removal but still holds the entry");
        co_return SecretResult::failure(QStringLiteral("The keyring still holds the entry after removing it."));
    }
    co_return check;
}
