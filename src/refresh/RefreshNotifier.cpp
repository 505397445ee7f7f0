/*
 * Turns the messages of automatic runs into desktop notifications, shown one by one or gathered
 * into a digest, with quiet hours able to hold either back. The member calls forward to static
 * coroutines that work on the shared RefreshNotifications object alone, so a delivery under way
 * does not need the notifier to stay alive. Queued lines leave through flushDigestIfNeeded, which
 * a new message and a forced flush both reach. Changes of the two switches arrive by the settings
 * signal and lead to a permission check or a flush.
 */
#include "refresh/RefreshNotifier.h"

#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "refresh/NotificationService.h"
#include "store/AuditTrail.h"
#include "store/Settings.h"

namespace {
void writeGlobalEvent(const AppContext& ctx, const char* kind, const QString& message) {
    writeAuditEvent(*ctx.store, *ctx.settings, *ctx.clock,
                    makeAuditEvent(std::nullopt, QString(), QLatin1String(kind), QStringLiteral("info"), message));
}

// Delivery with nothing of the window on its frame: a forced flush of a closing window ends here after
// the window is gone.
QCoro::Task<> deliver(std::shared_ptr<NotificationService> service, QString title, QString body) {
    if (!service)
        co_return;
    const bool authorized = co_await service->isAuthorized();
    if (!authorized)
        co_return;
    co_await service->deliver(title, body);
}

QCoro::Task<> deliverDigest(std::shared_ptr<NotificationService> service, AppContext ctx, QString body, int lines) {
    // The forced flush of a closing window delivers after the window is gone; the process waits for it.
    const WorkTracker::Token work = WorkTracker::process().begin();
    co_await deliver(service, QString::fromLatin1(kDigestTitle), body);
    writeGlobalEvent(ctx, "digestNotificationSent",
                     QStringLiteral("Digest sent with ") + QString::number(lines) + QStringLiteral(" entries."));
}
} // namespace

namespace {
bool quietAt(const AutoRefreshSettings& settings, const QDateTime& date) {
    if (!settings.quietHoursEnabled())
        return false;
    // Quiet hours are whole hours of local time, so the date is converted first and minutes play
    // no part: 22:59 counts as hour 22.
    const qint64 hour = date.toLocalTime().time().hour();
    const qint64 start = settings.quietStartHour();
    const qint64 end = settings.quietEndHour();
    // Equal bounds make the whole day quiet rather than an empty range.
    if (start == end)
        return true;
    // The end hour is excluded: with 9 to 17, 9:00 is quiet and 17:00 is not.
    if (start < end)
        return start <= hour && hour < end;
    // The range runs over midnight: with 22 to 7, hour 23 passes the first test, hour 3 the second
    // and hour 12 neither.
    return hour >= start || hour < end;
}
} // namespace

RefreshNotifier::RefreshNotifier(const AppContext& context, AutoRefreshWindowState* state,
                                 std::shared_ptr<NotificationService> service, QObject* parent)
    : QObject(parent), m_context(context), m_settings(*context.settings), m_state(state),
      m_shared(std::make_shared<RefreshNotifications>()) {
    m_shared->context = context;
    m_shared->service = std::move(service);
    connect(m_context.settings, &Settings::changed, this, &RefreshNotifier::onSettingChanged);
}

// The signal carries just the key, so the new value is read back from the settings.
void RefreshNotifier::onSettingChanged(const QString& key) {
    if (key == QLatin1String(kAutoRefreshNotificationsEnabledKey))
        handleNotificationsToggle(m_settings.notificationsEnabled());
    else if (key == QLatin1String(kAutoRefreshDigestEnabledKey))
        handleDigestToggle(m_settings.digestEnabled());
}

bool RefreshNotifier::isWithinQuietHours(const QDateTime& date) const {
    return quietAt(m_settings, date);
}

QCoro::Task<bool> RefreshNotifier::ensureNotificationAuthorization() {
    // The local copy keeps the service alive during the wait even if setService replaces it, and
    // no member is touched afterwards, so the notifier may go away meanwhile.
    const std::shared_ptr<NotificationService> service = m_shared->service;
    if (!service)
        co_return false;
    const bool authorized = co_await service->isAuthorized();
    co_return authorized;
}

// Not a coroutine itself: it returns the static one's task, whose frame holds the shared state and
// not this notifier.
QCoro::Task<> RefreshNotifier::notifyAutoRefresh(QString title, QString body) {
    return notifyAutoRefresh(m_shared, std::move(title), std::move(body), false);
}

QCoro::Task<> RefreshNotifier::flushDigestIfNeeded(bool force) {
    return flushDigestIfNeeded(m_shared, force);
}

QCoro::Task<> RefreshNotifier::notifyAutoRefresh(std::shared_ptr<RefreshNotifications> shared, QString title,
                                                 QString body, bool windowGone) {
    const AppContext ctx = shared->context;
    const AutoRefreshSettings settings(*ctx.settings);
    if (!settings.notificationsEnabled())
        co_return;
    if (settings.digestEnabled()) {
        // With the window gone no flush comes after quiet hours: a queued line would vanish unrecorded, so it
        // is suppressed and recorded as a notification shown at once would be.
        if (windowGone && quietAt(settings, ctx.clock->now())) {
            writeGlobalEvent(ctx, "notificationSuppressedQuietHours", body);
            co_return;
        }
        // Only the body is queued; the title is dropped, because a digest goes out under one fixed
        // title.
        shared->pendingDigestMessages.append(body);
        // While the window is open the flush judges whether a digest is due; once it has gone the
        // flush is forced.
        co_await flushDigestIfNeeded(shared, windowGone);
        co_return;
    }
    const WorkTracker::Token work = WorkTracker::process().begin();
    if (quietAt(settings, ctx.clock->now())) {
        writeGlobalEvent(ctx, "notificationSuppressedQuietHours", body);
        co_return;
    }
    co_await deliver(shared->service, title, body);
    writeGlobalEvent(ctx, "notificationSent", body);
}

QCoro::Task<> RefreshNotifier::flushDigestIfNeeded(std::shared_ptr<RefreshNotifications> shared, bool force) {
    RefreshNotifications& state = *shared;
    const AutoRefreshSettings settings(*state.context.settings);
    // Either switch being off empties the queue, even on a forced flush, so old lines do not turn
    // up when the switch comes on again.
    if (!settings.notificationsEnabled() || !settings.digestEnabled()) {
        state.pendingDigestMessages.clear();
        co_return;
    }
    if (state.pendingDigestMessages.isEmpty())
        co_return;
    const QDateTime now = state.context.clock->now();
    // The first digest has no predecessor and is due at once. After that it takes a sixth waiting
    // line or 900 seconds: with 5 lines and 899 seconds nothing is sent yet.
    const bool due = force || !state.lastDigestSentAt || state.pendingDigestMessages.size() > kDigestDueLines ||
                     state.lastDigestSentAt->secsTo(now) >= kDigestDueSeconds;
    // Force overrides the due test but not quiet hours; the lines then stay queued for a later
    // call.
    if (!due || quietAt(settings, now))
        co_return;
    // The lines leave the queue before the delivery suspends, so lines queued meanwhile wait for the next
    // digest instead of being dropped with these or sent twice.
    const QStringList lines = state.pendingDigestMessages.mid(0, kDigestMaxLines);
    // The whole queue is cleared, not just the lines taken: of 10 lines gathered over quiet hours,
    // the oldest 8 form the digest.
    state.pendingDigestMessages.clear();
    state.lastDigestSentAt = now;
    co_await deliverDigest(state.service, state.context, lines.join(QLatin1Char('\n')), int(lines.size()));
}

// Switching off needs no check, so the reset to false made below does not start another one.
void RefreshNotifier::handleNotificationsToggle(bool on) {
    if (!on)
        return;
    // The pointer is a parameter rather than a capture because parameters are kept in the
    // coroutine frame, while the temporary lambda and its captures would be gone after the first
    // suspension.
    [](QPointer<RefreshNotifier> self) -> QCoro::Task<> {
        const bool granted = co_await self->ensureNotificationAuthorization();
        // The notifier may have been destroyed during the wait, so the pointer is tested before
        // the members are used.
        if (granted || !self)
            co_return;
        self->m_settings.setNotificationsEnabled(false);
        self->m_state->lastStatusText = QString::fromLatin1(kPermissionDeniedText);
        emit self->statusTextChanged();
    }(QPointer<RefreshNotifier>(this));
}

void RefreshNotifier::handleDigestToggle(bool on) {
    if (on)
        return;
    flushDigestIfNeeded(true);
}
