#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>
#include <QStringList>

// The desktop's notification service as the auto-refresh uses it: whether notifications may be shown, and
// showing one at once. Implementations never throw; failures read as "not authorized" or are swallowed.
class NotificationService {
public:
    virtual ~NotificationService() = default;
    // True when notifications can be shown.
    virtual QCoro::Task<bool> isAuthorized() = 0;
    // Shows one notification with the default expiry and no actions; returns when the service answered.
    virtual QCoro::Task<> deliver(QString title, QString body) = 0;
};

inline constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";

// `org.freedesktop.Notifications` on a D-Bus connection (the session bus unless given). A service that is
// present on the bus (running or activatable) counts as permission granted; an absent one, or one that
// errors or does not answer within the time-out, as permission denied.
class DBusNotificationService : public NotificationService {
public:
    explicit DBusNotificationService(QDBusConnection bus = QDBusConnection::sessionBus(), int timeoutMs = 3000);
    QCoro::Task<bool> isAuthorized() override;
    QCoro::Task<> deliver(QString title, QString body) override;

    // The body as sent: markup characters escaped when the service reads markup in bodies.
    static QString bodyFor(const QString& body, const QStringList& capabilities);

private:
    // The service's capabilities, or none when it cannot be reached.
    QCoro::Task<std::optional<QStringList>> capabilities();

    QDBusConnection m_bus;
    int m_timeoutMs;
};
