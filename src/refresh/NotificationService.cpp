/*
 * Sends desktop notifications over D-Bus without blocking, using coroutines that suspend until the
 * service answers. The capabilities query comes first: its success shows that a service is there,
 * and its list decides how the body is written. Failures are logged and end quietly, so the object
 * must outlive its running tasks but callers need no error handling.
 */
#include "refresh/NotificationService.h"

#include "common/AppId.h"
#include "common/Log.h"

#include <QCoro/QCoroSignal>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <memory>

namespace {
// Awaits a pending call; the connection's own time-out ends a call that never gets an answer.
QCoro::Task<QDBusMessage> await(QDBusPendingCall call) {
    // The coroutine frame owns the watcher, so it stays alive while suspended and is deleted once
    // the reply has been copied out.
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(call);
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    co_return watcher->reply();
}
} // namespace

DBusNotificationService::DBusNotificationService(QDBusConnection bus, int timeoutMs)
    : m_bus(std::move(bus)), m_timeoutMs(timeoutMs) {}

QCoro::Task<std::optional<QStringList>> DBusNotificationService::capabilities() {
    if (!m_bus.isConnected())
        co_return std::nullopt;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kNotificationsService), QString::fromLatin1(kNotificationsPath),
        QString::fromLatin1(kNotificationsInterface), QStringLiteral("GetCapabilities"));
    const QDBusMessage reply = co_await await(m_bus.asyncCall(call, m_timeoutMs));
    // A time-out or a missing service arrives as an error message rather than a reply, and a reply
    // without arguments is treated the same way.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCInfo(lcGeneral, "Notification service not available: %s", qUtf8Printable(reply.errorName()));
        co_return std::nullopt;
    }
    co_return reply.arguments().first().toStringList();
}

QCoro::Task<bool> DBusNotificationService::isAuthorized() {
    const std::optional<QStringList> caps = co_await capabilities();
    // Any answer counts, even an empty capability list; no separate permission is asked for.
    co_return caps.has_value();
}

QString DBusNotificationService::bodyFor(const QString& body, const QStringList& capabilities) {
    // A service that reads markup would take characters such as an ampersand as syntax, so they
    // are escaped. One without that capability would show the escapes literally.
    return capabilities.contains(QStringLiteral("body-markup")) ? body.toHtmlEscaped() : body;
}

// The texts are taken by value because the coroutine suspends before using them, when a caller's
// temporaries may be gone.
QCoro::Task<> DBusNotificationService::deliver(QString title, QString body) {
    const std::optional<QStringList> caps = co_await capabilities();
    if (!caps)
        co_return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kNotificationsService), QString::fromLatin1(kNotificationsPath),
        QString::fromLatin1(kNotificationsInterface), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kAppId));
    // The order and exact types form the signature of Notify, hence uint and int. Zero replaces no
    // earlier notification, and -1 leaves the display time to the service.
    call << QString::fromLatin1(kAppName) << uint(0) << QString() << title << bodyFor(body, *caps) << QStringList()
         << hints << int(-1);
    const QDBusMessage reply = co_await await(m_bus.asyncCall(call, m_timeoutMs));
    if (reply.type() != QDBusMessage::ReplyMessage)
        qCInfo(lcGeneral, "Notification not shown: %s", qUtf8Printable(reply.errorName()));
}
