#include "store/KeychainSecretStore.h"

#include "common/AppId.h"
#include "common/Log.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStringDecoder>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include <dlfcn.h>

#include <qt6keychain/keychain.h>

namespace {

// Whether a QtKeychain job has run in this process: from then on the library's backend is settled.
bool libraryHasRunAJob = false;

// Runs a configured job to its end. The finished signal is watched from before start(), since a backend
// that fails at once may report before the coroutine gets to wait for it.
QCoro::Task<> runJob(QKeychain::Job* job) {
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, job, [&done] { done = true; });
    job->start();
    if (!done)
        co_await qCoro(job, &QKeychain::Job::finished);
    libraryHasRunAJob = true;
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
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kSecretsInterface = QStringLiteral("org.freedesktop.Secret.Service");

// One D-Bus call, awaited without blocking the event loop; a negative timeout is the bus's default.
QCoro::Task<QDBusMessage> callService(QString service, QString path, QString interface, QString method,
                                      QVariantList arguments, int timeout) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    const auto watcher =
        std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(message, timeout));
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    co_return watcher->reply();
}

QCoro::Task<QDBusMessage> callSecrets(QString path, QString interface, QString method, QVariantList arguments) {
    return callService(kSecretsService, std::move(path), std::move(interface), std::move(method), std::move(arguments),
                       5000);
}

std::optional<QVariant> answerOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments().first();
}

// The bus could not bring the Secret Service to answer: nobody owns the name and nothing can be started to
// own it, the program the bus starts for it failed, or it did not answer in time.
bool unreachable(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    static const QStringList kUnreachable{
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
        QStringLiteral("org.freedesktop.DBus.Error.Timeout"),
        QStringLiteral("org.freedesktop.DBus.Error.TimedOut"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
    };
    return kUnreachable.contains(reply.errorName()) ||
           reply.errorName().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
}

// The KDE session version of a KDE desktop, read from the session's variables in the order QtKeychain (0.13)
// reads them; none on any other desktop.
std::optional<QByteArray> kdeSessionVersion() {
    const QByteArray current = qgetenv("XDG_CURRENT_DESKTOP");
    if (current == "GNOME" || current == "Unity" || current == "XFCE")
        return std::nullopt;
    if (current == "KDE")
        return qgetenv("KDE_SESSION_VERSION");
    const QByteArray session = qgetenv("DESKTOP_SESSION");
    if (session == "gnome" || session.contains("xfce") || session == "xubuntu")
        return std::nullopt;
    if (session == "kde")
        return qgetenv("KDE_SESSION_VERSION");
    if (session == "kde4")
        return QByteArray("4");
    if (!qgetenv("GNOME_DESKTOP_SESSION_ID").isEmpty())
        return std::nullopt;
    if (!qgetenv("KDE_FULL_SESSION").isEmpty())
        return qgetenv("KDE_SESSION_VERSION");
    return std::nullopt;
}

// Whether a library is already in this process with all of `symbols`; nothing is loaded to find out.
bool loadedWith(const char* soname, std::initializer_list<const char*> symbols) {
    void* const handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return false;
    const bool complete =
        std::all_of(symbols.begin(), symbols.end(), [handle](const char* symbol) { return dlsym(handle, symbol); });
    dlclose(handle);
    return complete;
}

// Whether QtKeychain (0.13) keeps the entries in the Secret Service. It chooses its backend once per process, when its
// first job starts, from the desktop: KWallet on a KDE 4 session; on a KDE 5 session KWallet when kwalletd5 names
// its network wallet within half a second, else the Secret Service; the Secret Service everywhere else. What the
// Secret Service says about locked collections or its own absence tells nothing about a KWallet entry, so only
// its backend's answers are explained by it.
// The wallet is not asked again here: a wallet that is starting answers one question late and the next at once,
// and one that has gone answers none, so a second question may get another answer than the library's. The
// library's own answer shows in what it did with it: it loads libsecret (and checks these functions) only once
// the wallet has not answered. So on KDE 5 this is asked only after a job has run, and decided at the first asking.
bool secretServiceIsTheBackend() {
    static std::optional<bool> decided;
    if (!decided) {
        const std::optional<QByteArray> kde = kdeSessionVersion();
        bool secretService = true;
        if (kde == QByteArray("4")) {
            secretService = false;
        } else if (kde == QByteArray("5")) {
            Q_ASSERT(libraryHasRunAJob);
            secretService = loadedWith("libsecret-1.so.0", {"secret_password_lookup", "secret_password_lookup_finish",
                                                            "secret_password_store", "secret_password_store_finish",
                                                            "secret_password_clear", "secret_password_clear_finish",
                                                            "secret_password_free", "secret_error_get_quark"});
        }
        decided = secretService;
        qCDebug(lcData, "Keyring backend: %s", secretService ? "Secret Service" : "KWallet");
    }
    return *decided;
}

// Lets QtKeychain settle its backend before anything is judged by it: a job of its own (a read of `key`, which
// changes nothing) when none has run yet on a desktop where the choice depends on the wallet's answer.
QCoro::Task<> backendSettled(QString service, QString key) {
    if (libraryHasRunAJob || kdeSessionVersion() != QByteArray("5"))
        co_return;
    auto* job = new QKeychain::ReadPasswordJob(service);
    prepare(job, key);
    co_await runJob(job);
    job->deleteLater();
}

enum class KeyringState { Open, Locked, Absent };

struct KeyringStatus {
    KeyringState state = KeyringState::Open;
    QString why; // for the log, when the Secret Service cannot be reached
};

// Whether the collection new entries go to (the Secret Service's "default" alias) is locked, or the Secret
// Service cannot be reached at all. QtKeychain reports an entry of a locked collection as "not found" and a
// write into it as a plain failure, so a "not found" is only believed once this says the collection is open
// (or there is no such collection).
QCoro::Task<KeyringStatus> keyringState() {
    if (!QDBusConnection::sessionBus().isConnected())
        co_return KeyringStatus{KeyringState::Absent, QStringLiteral("no session bus")};
    // Arguments are made before the awaits: GCC cannot keep a string literal's array in a coroutine frame.
    const QString readAlias = QStringLiteral("ReadAlias");
    const QVariantList aliasArguments{QVariant(QStringLiteral("default"))};
    const QDBusMessage aliasReply = co_await callSecrets(kSecretsPath, kSecretsInterface, readAlias, aliasArguments);
    if (unreachable(aliasReply))
        co_return KeyringStatus{KeyringState::Absent, aliasReply.errorName()};
    const std::optional<QVariant> alias = answerOf(aliasReply);
    if (!alias || !alias->canConvert<QDBusObjectPath>())
        co_return KeyringStatus{};
    const QString path = alias->value<QDBusObjectPath>().path();
    if (path.isEmpty() || path == QLatin1String("/"))
        co_return KeyringStatus{};
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString get = QStringLiteral("Get");
    const QVariantList lockedArguments{QVariant(QStringLiteral("org.freedesktop.Secret.Collection")),
                                       QVariant(QStringLiteral("Locked"))};
    const std::optional<QVariant> locked = answerOf(co_await callSecrets(path, properties, get, lockedArguments));
    if (!locked || !locked->value<QDBusVariant>().variant().toBool())
        co_return KeyringStatus{};
    co_return KeyringStatus{KeyringState::Locked, {}};
}

// Whether the bus can bring KWallet's service to answer at all (starting it if need be); its absence is the
// bus's own word, whatever text QtKeychain made of it.
QCoro::Task<bool> walletReachable() {
    if (!QDBusConnection::sessionBus().isConnected())
        co_return false;
    const bool kde4 = kdeSessionVersion() == QByteArray("4");
    const QString wallet = kde4 ? QStringLiteral("org.kde.kwalletd") : QStringLiteral("org.kde.kwalletd5");
    const QString path = kde4 ? QStringLiteral("/modules/kwalletd") : QStringLiteral("/modules/kwalletd5");
    const QString peer = QStringLiteral("org.freedesktop.DBus.Peer");
    const QString ping = QStringLiteral("Ping");
    co_return !unreachable(co_await callService(wallet, path, peer, ping, {}, 5000));
}

// A failed call as the user is told of it: a locked keyring, an unreachable keyring and a refusal in the app's
// own words (the keyring's message goes to the log), anything else in the keyring's.
QCoro::Task<SecretResult> explained(SecretResult failure, QKeychain::Error code, const char* operation) {
    if (!secretServiceIsTheBackend()) {
        if (failure.notFound())
            co_return failure;
        const SecretResult told = KeychainSecretStore::walletFailure(code, failure.error, co_await walletReachable());
        if (told.error != failure.error)
            qCWarning(lcData, "Keyring %s failed (KWallet): %s", operation, qPrintable(failure.error));
        co_return told;
    }
    const KeyringStatus status = co_await keyringState();
    if (status.state == KeyringState::Open)
        co_return failure;
    if (status.state == KeyringState::Locked) {
        // Every read of a locked keyring ends here; the user is told where it matters.
        qCInfo(lcData, "Keyring %s failed (locked): %s", operation, qPrintable(failure.error));
        co_return SecretResult::locked();
    }
    qCWarning(lcData, "Keyring %s failed (no Secret Service: %s): %s", operation, qPrintable(status.why),
              qPrintable(failure.error));
    co_return SecretResult::unavailable();
}

enum class EntryPlace { Nowhere, Open, Locked, Unreachable, Unknown };

// The Secret Service's search for the key's entries in every collection, with the attributes QtKeychain files an
// entry under (the key as "user", the service as "server"): open entries, then locked ones, or the error.
QCoro::Task<QDBusMessage> searchEntries(QString service, QString key) {
    qDBusRegisterMetaType<QMap<QString, QString>>();
    const QString searchItems = QStringLiteral("SearchItems");
    const QVariantList arguments{QVariant::fromValue(
        QMap<QString, QString>{{QStringLiteral("user"), key}, {QStringLiteral("server"), service}})};
    co_return co_await callSecrets(kSecretsPath, kSecretsInterface, searchItems, arguments);
}

// The entries a search found, open and locked ones; none when the search failed.
std::optional<QList<QDBusObjectPath>> entriesFound(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return std::nullopt;
    return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)) +
           qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
}

// Where the Secret Service holds an entry, asked of the service itself across every collection, locked ones
// included, with the attributes QtKeychain files the entry under (the key as "user", the service as
// "server"). QtKeychain's own answers cannot tell an entry locked away in a collection other than the default
// one from no entry at all.
QCoro::Task<EntryPlace> entryPlace(QString service, QString key, const char* operation) {
    const QDBusMessage reply = co_await searchEntries(service, key);
    if (unreachable(reply)) {
        qCWarning(lcData, "Keyring %s could not be checked (no Secret Service: %s): %s", operation,
                  qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
        co_return EntryPlace::Unreachable;
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        qCWarning(lcData, "Keyring %s could not be checked: %s", operation, qPrintable(reply.errorMessage()));
        co_return EntryPlace::Unknown;
    }
    if (!qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty())
        co_return EntryPlace::Locked;
    if (!qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).isEmpty())
        co_return EntryPlace::Open;
    co_return EntryPlace::Nowhere;
}

// After a write of a key the Secret Service already held: QtKeychain replaces an entry only in the collection new
// entries go to, so a copy in another, open, collection would stay beside the one just written, and a read may
// find either. Such copies are removed. The write itself is done whatever becomes of them: a copy that stays (the
// Secret Service still finds more than one entry of the key, or refused to remove one and cannot be asked again)
// is told as a warning with the written result, never as a failed write.
QCoro::Task<SecretResult> otherCopiesRemoved(QString service, QString key) {
    const QString readAlias = QStringLiteral("ReadAlias");
    const QVariantList aliasArguments{QVariant(QStringLiteral("default"))};
    const std::optional<QVariant> alias =
        answerOf(co_await callSecrets(kSecretsPath, kSecretsInterface, readAlias, aliasArguments));
    const QString collection =
        alias && alias->canConvert<QDBusObjectPath>() ? alias->value<QDBusObjectPath>().path() : QString();
    const std::optional<QList<QDBusObjectPath>> found = entriesFound(co_await searchEntries(service, key));
    if (collection.isEmpty() || collection == QLatin1String("/") || !found) {
        qCWarning(lcData, "Keyring write could not be checked for copies in other collections");
        co_return SecretResult::success();
    }
    const QString inCollection = collection + u'/';
    bool removing = false;
    bool refused = false;
    const QString itemInterface = QStringLiteral("org.freedesktop.Secret.Item");
    const QString deleteItem = QStringLiteral("Delete");
    for (const QDBusObjectPath& entry : *found) {
        if (entry.path().startsWith(inCollection))
            continue;
        removing = true;
        const QDBusMessage deleted = co_await callSecrets(entry.path(), itemInterface, deleteItem, {});
        // A removal that needs a prompt first answers the prompt's path; nothing is removed until it is run.
        const std::optional<QVariant> prompt = answerOf(deleted);
        const bool removed = prompt && prompt->canConvert<QDBusObjectPath>() &&
                             prompt->value<QDBusObjectPath>().path() == QLatin1String("/");
        if (!removed) {
            refused = true;
            qCWarning(lcData, "Keyring write could not remove a copy in another collection: %s",
                      qPrintable(deleted.type() == QDBusMessage::ErrorMessage ? deleted.errorMessage()
                                                                              : QStringLiteral("a prompt is needed")));
        } else {
            qCInfo(lcData, "Keyring write removed a copy in another collection");
        }
    }
    if (!removing)
        co_return SecretResult::success();
    const std::optional<QList<QDBusObjectPath>> left = entriesFound(co_await searchEntries(service, key));
    if (left ? left->size() > 1 : refused)
        co_return SecretResult::writtenWithWarning(
            QStringLiteral("The key was written, but the keyring still holds an older copy of it elsewhere."));
    co_return SecretResult::success();
}

// How a removal from the Secret Service ended: gone, locked away, or still there.
QCoro::Task<SecretResult> removalChecked(QString service, QString key) {
    switch (co_await entryPlace(service, key, "remove")) {
    case EntryPlace::Nowhere:
        co_return SecretResult::success();
    case EntryPlace::Locked:
        qCInfo(lcData, "Keyring remove left the entry in a locked collection");
        co_return SecretResult::locked();
    case EntryPlace::Open:
        qCWarning(lcData, "The keyring reported a removal but still holds the entry");
        co_return SecretResult::failure(QStringLiteral("The keyring still holds the entry after removing it."));
    case EntryPlace::Unreachable:
        co_return SecretResult::unavailable();
    case EntryPlace::Unknown:
        break;
    }
    co_return SecretResult::failure(SecretResult::removalUncheckedText());
}

// A read that found no entry, checked with the Secret Service: only an entry stored nowhere is missing.
QCoro::Task<SecretResult> notFoundChecked(QString service, QString key, SecretResult notFound) {
    switch (co_await entryPlace(service, key, "read")) {
    case EntryPlace::Nowhere:
        co_return notFound;
    case EntryPlace::Locked:
        // Every read of a locked keyring ends here; the user is told where it matters.
        qCInfo(lcData, "Keyring read found the entry in a locked collection");
        co_return SecretResult::locked();
    case EntryPlace::Open:
        qCWarning(lcData, "The keyring reported no entry but holds one");
        break;
    case EntryPlace::Unreachable:
        co_return SecretResult::unavailable();
    case EntryPlace::Unknown:
        break;
    }
    co_return SecretResult::failure(QStringLiteral("The keyring could not tell whether the entry exists."));
}

// Free and taking values, so a removal can check its work after the store that started it is gone.
QCoro::Task<SecretResult> readEntry(QString service, QString key) {
    auto* job = new QKeychain::ReadPasswordJob(service);
    prepare(job, key);
    co_await runJob(job);
    SecretResult result;
    if (job->error() != QKeychain::NoError) {
        result = co_await explained(failureOf(*job), job->error(), "read");
        if (result.notFound() && secretServiceIsTheBackend())
            result = co_await notFoundChecked(service, key, std::move(result));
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

SecretResult KeychainSecretStore::walletFailure(int libraryError, const QString& libraryText, bool walletReachable) {
    if (libraryError == QKeychain::EntryNotFound)
        return SecretResult::missing(libraryText);
    if (!walletReachable || libraryError == QKeychain::NoBackendAvailable)
        return SecretResult::unavailable();
    if (libraryError == QKeychain::AccessDenied || libraryError == QKeychain::AccessDeniedByUser)
        return SecretResult::refused();
    return SecretResult::failure(libraryText);
}

QCoro::Task<SecretResult> KeychainSecretStore::read(QString key) {
    return readEntry(m_service, std::move(key));
}

QCoro::Task<SecretResult> KeychainSecretStore::write(QString key, QString value) {
    // Nothing of the store is touched after the first await: the caller may destroy it meanwhile.
    const QString service = m_service;
    // QtKeychain writes into the collection new entries go to and cannot see an entry of the key that another,
    // locked, collection holds: a write would leave two copies, the locked one unseen and unsaid. Nothing is
    // written then, as when the collection new entries go to is locked itself.
    co_await backendSettled(service, key);
    EntryPlace place = EntryPlace::Unknown;
    if (secretServiceIsTheBackend())
        place = co_await entryPlace(service, key, "write");
    if (place == EntryPlace::Locked) {
        qCInfo(lcData, "Keyring write not made: a locked collection holds the entry");
        co_return SecretResult::locked();
    }
    auto* job = new QKeychain::WritePasswordJob(service);
    prepare(job, key);
    job->setBinaryData(value.toUtf8());
    co_await runJob(job);
    SecretResult result = job->error() == QKeychain::NoError ? SecretResult::success() : failureOf(*job);
    const QKeychain::Error code = job->error();
    job->deleteLater();
    if (!result.ok())
        co_return co_await explained(std::move(result), code, "write");
    if (place == EntryPlace::Open)
        co_return co_await otherCopiesRemoved(service, key);
    co_return result;
}

QCoro::Task<SecretResult> KeychainSecretStore::remove(QString key) {
    // Nothing of the store is touched after the first await: the caller may destroy it meanwhile.
    const QString service = m_service;
    auto* job = new QKeychain::DeletePasswordJob(service);
    prepare(job, key);
    co_await runJob(job);
    const QKeychain::Error code = job->error();
    SecretResult result = code == QKeychain::NoError ? SecretResult::success() : failureOf(*job);
    job->deleteLater();
    if (result.failed())
        co_return co_await explained(std::move(result), code, "remove");
    // A locked collection hides its entries from the removal, which then reports success with the entry
    // still in place, and it need not be the collection new entries go to: the Secret Service is asked
    // whether any collection still holds the entry.
    if (secretServiceIsTheBackend())
        co_return co_await removalChecked(service, key);
    // Elsewhere the entry is gone only when a read says so.
    const SecretResult check = co_await readEntry(service, key);
    if (check.notFound())
        co_return result;
    if (check.ok()) {
        qCWarning(lcData, "The keyring reported a removal but still holds the entry");
        co_return SecretResult::failure(QStringLiteral("The keyring still holds the entry after removing it."));
    }
    co_return check;
}
