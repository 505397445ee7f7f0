#pragma once

#include "common/AppContext.h"
#include "refresh/AutoRefreshSettings.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

class NotificationService;

inline constexpr const char* kDigestTitle = "Pelloran Auto-Refresh Digest";
inline constexpr const char* kPermissionDeniedText = "Notifications disabled (permission denied)";
// A digest is due once more than this many lines wait, or this long after the last one.
inline constexpr int kDigestDueLines = 5;
inline constexpr qint64 kDigestDueSeconds = 900;
inline constexpr int kDigestMaxLines = 8;

// What one window's notifications need, the digest queue included. It is shared with every run of the
// window that is under way, so a run that ends after its window closed still tells its outcome.
struct RefreshNotifications {
    AppContext context;
    std::shared_ptr<NotificationService> service;
    // Bodies waiting for the next digest, oldest first.
    QStringList pendingDigestMessages;
    // When the flush that sent the last digest began; none until one was sent.
    std::optional<QDateTime> lastDigestSentAt;
};

// The notifications of one main window's automatic runs: delivers, queues for the digest or suppresses
// each one by the notification settings and quiet hours, and records every decision in the audit trail.
// It reacts on its own to the "Notify On Completion" and "Digest Notifications" switches, in every window.
class RefreshNotifier : public QObject {
    Q_OBJECT
public:
    RefreshNotifier(const AppContext& context, AutoRefreshWindowState* state,
                    std::shared_ptr<NotificationService> service, QObject* parent = nullptr);

    void setService(std::shared_ptr<NotificationService> service) { m_shared->service = std::move(service); }
    // The queue and what delivering needs; a run keeps it for as long as it may still notify.
    const std::shared_ptr<RefreshNotifications>& shared() const { return m_shared; }

    bool isWithinQuietHours(const QDateTime& date) const;
    QCoro::Task<> notifyAutoRefresh(QString title, QString body);
    QCoro::Task<> flushDigestIfNeeded(bool force);

    // The same, with nothing of the window on the frame. `windowGone`: the window closed before the run
    // ended, so its closing flush is past and a queued line goes out at once rather than wait in a queue
    // that no window will flush again; in quiet hours it is suppressed (and recorded) instead.
    static QCoro::Task<> notifyAutoRefresh(std::shared_ptr<RefreshNotifications> shared, QString title, QString body,
                                           bool windowGone);
    static QCoro::Task<> flushDigestIfNeeded(std::shared_ptr<RefreshNotifications> shared, bool force);
    // True when notifications may be shown.
    QCoro::Task<bool> ensureNotificationAuthorization();

    void handleNotificationsToggle(bool on);
    void handleDigestToggle(bool on);

signals:
    // The window's status text changed (the permission message).
    void statusTextChanged();

private:
    void onSettingChanged(const QString& key);

    AppContext m_context;
    AutoRefreshSettings m_settings;
    AutoRefreshWindowState* m_state;
    std::shared_ptr<RefreshNotifications> m_shared;
};
