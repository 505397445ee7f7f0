#pragma once

#include "common/AppContext.h"
#include "refresh/AutoRefreshSettings.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>

class NotificationService;

inline constexpr const char* kDigestTitle = "Pelloran Auto-Refresh Digest";
inline constexpr const char* kPermissionDeniedText = "Notifications disabled (permission denied)";
// A digest is due once more than this many lines wait, or this long after the last one.
inline constexpr int kDigestDueLines = 5;
inline constexpr qint64 kDigestDueSeconds = 900;
inline constexpr int kDigestMaxLines = 8;

// The notifications of one main window's automatic runs: delivers, queues for the digest or suppresses
// each one by the notification settings and quiet hours, and records every decision in the audit trail.
// Its queue and last digest time are the window's (`AutoRefreshWindowState`). It reacts on its own to the
// "Notify On Completion" and "Digest Notifications" switches, in every window.
class RefreshNotifier : public QObject {
    Q_OBJECT
public:
    RefreshNotifier(const AppContext& context, AutoRefreshWindowState* state,
                    std::shared_ptr<NotificationService> service, QObject* parent = nullptr);

    void setService(std::shared_ptr<NotificationService> service) { m_service = std::move(service); }

    bool isWithinQuietHours(const QDateTime& date) const;
    QCoro::Task<> notifyAutoRefresh(QString title, QString body);
    QCoro::Task<> flushDigestIfNeeded(bool force);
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
    std::shared_ptr<NotificationService> m_service;
};
