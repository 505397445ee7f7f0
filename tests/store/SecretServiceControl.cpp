/*
 * Wraps blocking D-Bus calls on the shared session connection and reduces a failed call to false,
 * -1 or an empty string, so callers never see the D-Bus error itself. Unlocking and creating a
 * collection first open a plain session, then pass its path and the password as one struct to the
 * daemon's internal interface. The prompter works in the opposite direction: the daemon calls it,
 * and it replies at once and then calls the daemon back. Those incoming calls are delivered
 * through the event loop, so it must run for a prompt to be answered.
 */
#include "SecretServiceControl.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QMap>
#include <QVariantMap>

#include <optional>

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kPrompterPath = QStringLiteral("/org/gnome/keyring/Prompter");

// The Secret Service's secret: (session, parameters, value, content type).
struct SecretStruct {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace

// QVariant::fromValue and the D-Bus registration need this, and it has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(SecretStruct)

QDBusArgument& operator<<(QDBusArgument& argument, const SecretStruct& secret) {
    // The order of the fields is the wire format, (oayays); reordering them here or in the reading
    // operator changes the signature the daemon receives.
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

// Nothing here reads a secret back, but qDBusRegisterMetaType needs both operators to compile.
const QDBusArgument& operator>>(const QDBusArgument& argument, SecretStruct& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

// The extern declarations in the header give these two constants external linkage; a
// namespace-scope const would otherwise be private to this source.
const QString kLoginPassword = QStringLiteral("pelloran-locked-keyring");
const QString kStandInPrompterName = QStringLiteral("org.pelloran.StandInPrompter");

namespace {

// A password sent in a plain (unencrypted) session opened on this connection.
std::optional<SecretStruct> plainSecret(const QByteArray& password) {
    // Must run before the struct is sent, or QtDBus cannot marshal it; repeating it on later calls
    // does no harm.
    qDBusRegisterMetaType<SecretStruct>();
    QDBusInterface service(kSecrets, kServicePath, QStringLiteral("org.freedesktop.Secret.Service"));
    // The second argument has to be a D-Bus variant, hence the QDBusVariant wrapper; a bare
    // QString would go out as a string and change the call's signature.
    const QDBusMessage opened = service.call(QStringLiteral("OpenSession"), QStringLiteral("plain"),
                                             QVariant::fromValue(QDBusVariant(QString())));
    // A good reply holds two values, the algorithm's output and the session path; only the second
    // is used below.
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
        return std::nullopt;
    // The session outlives the local interface object because it belongs to the connection, so
    // later calls can still name it.
    return SecretStruct{opened.arguments().at(1).value<QDBusObjectPath>(), {}, password, QStringLiteral("text/plain")};
}

} // namespace

QString defaultCollection() {
    QDBusInterface service(kSecrets, kServicePath, QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusReply<QDBusObjectPath> alias = service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    return alias.isValid() ? alias.value().path() : QString();
}

bool collectionLocked(const QString& path) {
    QDBusInterface properties(kSecrets, path, QStringLiteral("org.freedesktop.DBus.Properties"));
    const QDBusReply<QDBusVariant> locked = properties.call(
        QStringLiteral("Get"), QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked"));
    // The value arrives as a variant and is unwrapped before the conversion. A failed call also
    // gives false, so false alone does not prove that the collection is unlocked.
    return locked.isValid() && locked.value().variant().toBool();
}

bool lock(const QString& path) {
    QDBusInterface service(kSecrets, kServicePath, QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusMessage reply =
        service.call(QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(path)}));
    // True means the service answered without an error; the lists in the reply are not examined,
    // so collectionLocked is the way to learn the resulting state.
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool unlock(const QString& path, const QString& password) {
    const std::optional<SecretStruct> secret = plainSecret(password.toUtf8());
    if (!secret)
        return false;
    QDBusInterface internal(kSecrets, kServicePath,
                            QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"));
    // The path is sent as an object path, not a string, to match the method's signature.
    const QDBusMessage reply = internal.call(QStringLiteral("UnlockWithMasterPassword"),
                                             QVariant::fromValue(QDBusObjectPath(path)), QVariant::fromValue(*secret));
    return reply.type() == QDBusMessage::ReplyMessage;
}

QString otherCollectionPassword() {
    return QStringLiteral("other-password");
}

// Made through the daemon's own interface, since the standard call needs a prompt.
QString createCollection(const QString& label) {
    const std::optional<SecretStruct> secret = plainSecret(otherCollectionPassword().toUtf8());
    if (!secret)
        return {};
    const QVariantMap properties{{QStringLiteral("org.freedesktop.Secret.Collection.Label"), label}};
    QDBusInterface internal(kSecrets, kServicePath,
                            QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"));
    const QDBusReply<QDBusObjectPath> created =
        internal.call(QStringLiteral("CreateWithMasterPassword"), properties, QVariant::fromValue(*secret));
    return created.isValid() ? created.value().path() : QString();
}

int storedCopies(const QString& key) {
    // The search attributes must travel as a string-to-string map; a QVariantMap would be
    // marshalled with variant values instead.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QDBusInterface service(kSecrets, kServicePath, QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusMessage found = service.call(
        QStringLiteral("SearchItems"),
        QVariant::fromValue(QMap<QString, QString>{
            {QStringLiteral("user"), key}, {QStringLiteral("server"), QStringLiteral("org.pelloran.Pelloran")}}));
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2)
        return -1;
    // The reply lists unlocked and locked matches separately, so one unlocked and two locked
    // entries give 3. No match gives 0, distinct from the -1 of a failed call.
    return int(qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0)).size() +
               qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1)).size());
}

bool makeDefault(const QString& path) {
    QDBusInterface service(kSecrets, kServicePath, QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusMessage reply =
        service.call(QStringLiteral("SetAlias"), QStringLiteral("default"), QVariant::fromValue(QDBusObjectPath(path)));
    // Reads the alias back, so success means the service now reports this very path as the
    // default.
    return reply.type() == QDBusMessage::ReplyMessage && defaultCollection() == path;
}

StandInPrompter::StandInPrompter() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name, so a caller that sees the name already finds the
    // object. If the first step fails, the name is not requested.
    m_serving = bus.registerVirtualObject(kPrompterPath, this) && bus.registerService(kStandInPrompterName);
}

StandInPrompter::~StandInPrompter() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(kStandInPrompterName);
    bus.unregisterObject(kPrompterPath);
}

QString StandInPrompter::introspect(const QString&) const {
    return {};
}

// The daemon opens a prompt with BeginPrompting and waits to be told the prompter is ready; it then asks for the
// password with PerformPrompt and waits for the answer; StopPrompting ends it. Each of these answers comes as a call
// of the daemon's callback object, whose path is the first argument.
bool StandInPrompter::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    // Returning false leaves the message unhandled, and QtDBus answers the caller with an error.
    if (message.interface() != QLatin1String("org.gnome.keyring.internal.Prompter"))
        return false;
    const QString callback = message.arguments().value(0).value<QDBusObjectPath>().path();
    QDBusConnection bus(connection);
    const auto answer = [&](const QString& method, const QVariantList& arguments) {
        // For a received message, service() is the sender's own bus name, so the answer goes back
        // to whichever connection asked.
        QDBusMessage call = QDBusMessage::createMethodCall(
            message.service(), callback, QStringLiteral("org.gnome.keyring.internal.Prompter.Callback"), method);
        call.setArguments(arguments);
        bus.send(call);
    };
    // The reply goes out before any callback and before the hook runs, so the daemon's call is not
    // left pending while the hook acts.
    bus.send(message.createReply());
    const QString member = message.member();
    if (member == QLatin1String("BeginPrompting")) {
        answer(QStringLiteral("PromptReady"), {QString(), QVariant::fromValue(QVariantMap()), QString()});
    } else if (member == QLatin1String("PerformPrompt")) {
        // Counted before the hook, which therefore sees its own prompt included: prompts() is 1
        // during the first.
        ++m_prompts;
        if (whilePrompting)
            whilePrompting();
        // Sent only after the hook returns, so whatever the hook does happens while the daemon
        // still waits for the answer.
        answer(QStringLiteral("PromptReady"), {QStringLiteral("no"), QVariant::fromValue(QVariantMap()), QString()});
    } else if (member == QLatin1String("StopPrompting")) {
        answer(QStringLiteral("PromptDone"), {});
    }
    // Other members of the interface count as handled too: they get the empty reply and no
    // callback.
    return true;
}
