/*
 * Refreshes a list of organizations one at a time and reports the outcome to the audit trail, the
 * window and the notifications. A run passes the running guard, deals with an empty list on its
 * own path, loops over the refresher and ends in one summary text. Because the object can be
 * destroyed at any suspension, the run keeps copies of the context, the refresher and the
 * notification state on its frame, and tests a guarded pointer before it touches members again.
 */
#include "refresh/RefreshRun.h"

#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "refresh/RefreshNotifier.h"
#include "store/AuditTrail.h"
#include "store/Store.h"

#include <QCoro/QCoroSignal>

#include <chrono>

RefreshRun::RefreshRun(const AppContext& context, AutoRefreshWindowState* state, RefreshNotifier* notifier,
                       QObject* parent)
    : QObject(parent), m_context(context), m_state(state), m_notifier(notifier) {
    // The lambda captures a copy of the context and not the object, so a run that outlives its
    // window can still call it.
    m_refresher = [ctx = m_context](Item organization) { return refreshOrganization(ctx, std::move(organization)); };
}

// Two successes out of three with "North" failed give "Refreshed 2 of 3 organization indexes.
// Failed: 1 (North)."
QString RefreshRun::summaryText(int succeeded, int total, const QStringList& failedNames) {
    QString text = QStringLiteral("Refreshed ") + QString::number(succeeded) + QStringLiteral(" of ") +
                   QString::number(total) + QStringLiteral(" organization indexes.");
    if (!failedNames.isEmpty())
        text += QStringLiteral(" Failed: ") + QString::number(failedNames.size()) + QStringLiteral(" (") +
                failedNames.join(QStringLiteral(", ")) + QStringLiteral(").");
    return text;
}

// The flag changes before the signal, so a slot that asks isRefreshingAllOrgs sees the new state.
void RefreshRun::setRunning(bool running) {
    m_running = running;
    emit runningChanged(running);
}

// Reads the member context, so it is for the stretch before the run first suspends; later events
// go through the static writeRunEvent with the frame's own context.
void RefreshRun::writeEvent(const std::optional<Item>& organization, const char* kind, const char* severity,
                            const QString& message, const QString& details) {
    writeRunEvent(m_context, organization, kind, severity, message, details);
}

void RefreshRun::writeRunEvent(const AppContext& ctx, const std::optional<Item>& organization, const char* kind,
                               const char* severity, const QString& message, const QString& details) {
    writeAuditEvent(*ctx.store, *ctx.settings, *ctx.clock,
                    makeAuditEvent(organization ? std::optional<QUuid>(organization->id) : std::nullopt,
                                   organization ? organization->name : QString(), QLatin1String(kind),
                                   QLatin1String(severity), message, details));
}

QCoro::Task<> RefreshRun::refreshOrganizations(QList<Item> organizations, bool presentSummary, bool isAutoRefresh,
                                               std::shared_ptr<RunPauses> pauses) {
    // The flag is tested and set with no suspension in between, so two requests on the same thread
    // cannot both get through.
    if (m_running)
        co_return;
    // A run started in a window goes on when the window closes; the process waits for it.
    const WorkTracker::Token work = WorkTracker::process().begin();
    // Turns null when this object is destroyed; that is how the code after a co_await learns that
    // the window has gone.
    QPointer<RefreshRun> self(this);
    const AppContext ctx = m_context;
    // The window's notifications stay with the run: its outcome is told even when the window has gone.
    const std::shared_ptr<RefreshNotifications> notifications = m_notifier ? m_notifier->shared() : nullptr;

    // An empty list is settled before setRunning, so it emits no running change and writes a skip
    // event in place of the started and completed pair.
    if (organizations.isEmpty()) {
        const QString skip = QLatin1String(isAutoRefresh ? kAutoSkipText : kManualSkipText);
        m_statusText = skip;
        if (presentSummary)
            emit summaryPresented(skip);
        writeEvent(std::nullopt, "refreshSkipped", "info", skip);
        if (isAutoRefresh) {
            m_state->lastRunAt = ctx.clock->now();
            m_state->lastStatusText = skip;
            emit autoRefreshStatusChanged();
            if (notifications)
                co_await RefreshNotifier::notifyAutoRefresh(notifications, QLatin1String(kSkippedTitle), skip, false);
        }
        co_return;
    }

    setRunning(true);
    const int total = int(organizations.size());
    writeEvent(std::nullopt, isAutoRefresh ? "autoRefreshStarted" : "manualRefreshStarted", "info",
               QStringLiteral("Refreshing ") + QString::number(total) + QStringLiteral(" organization(s)."));
    int succeeded = 0;
    int skipped = 0;
    QStringList failedNames;
    const AutoRefreshSettings settings(*ctx.settings);
    // The copy outlives the window and also fixes the refresher for this run: one set meanwhile
    // serves the next run.
    const OrganizationRefresher refresher = m_refresher;
    // A run goes on to its end in the store even when its window closes meanwhile; from then on it writes
    // nothing into the window and its pauses are cut short.
    for (int i = 0; i < total; ++i) {
        // The reference stays valid across suspensions because the list is a by-value parameter
        // held in the frame.
        const Item& organization = organizations.at(i);
        // An organization deleted since the run was asked for is passed over; nothing of it is written.
        if (!ctx.store->organizationExists(organization.id)) {
            ++skipped;
            continue;
        }
        if (isAutoRefresh && self) {
            // The position counts within the list as requested, passed-over organizations
            // included: the second of five shows as "Running 2/5".
            m_state->lastStatusText = QStringLiteral("Running ") + QString::number(i + 1) + QLatin1Char('/') +
                                      QString::number(total) + QStringLiteral(": ") + organization.name;
            emit autoRefreshStatusChanged();
        }
        const bool ok = co_await refresher(organization);
        // Existence is tested again because the refresh suspends: an organization deleted
        // meanwhile would otherwise be counted as failed and get a new event.
        if (ctx.store->organizationExists(organization.id)) {
            if (ok) {
                ++succeeded;
                writeRunEvent(ctx, organization, "organizationRefreshSucceeded", "info",
                              QStringLiteral("Organization refresh succeeded."));
            } else {
                failedNames.append(organization.name);
                writeRunEvent(ctx, organization, "organizationRefreshFailed", "error",
                              QStringLiteral("Organization refresh failed."));
            }
        } else {
            ++skipped; // deleted while it was being refreshed
        }
        // There is no pause after the last organization, in a manual run or once the window has
        // gone. Cutting a pause ends only the sleep; the loop carries on with the next
        // organization.
        if (isAutoRefresh && i + 1 < total && self) {
            const int pauseMs = pauseAfterOrganizationMs(settings.guardrailProfile(organization));
            if (pauseMs > 0)
                co_await ctx.sleeper->sleepUnlessCut(std::chrono::milliseconds(pauseMs), pauses);
        }
    }

    // A deleted organization is neither refreshed nor failed: it leaves the count, so that the summary's
    // refreshed and failed parts add up to its total.
    const QString summary = summaryText(succeeded, total - skipped, failedNames);
    // Written before the window is tested, so the completion is recorded whether or not the window
    // is still there.
    writeRunEvent(ctx, std::nullopt, isAutoRefresh ? "autoRefreshCompleted" : "manualRefreshCompleted",
                  failedNames.isEmpty() ? "info" : "warning", summary, failedNames.join(QStringLiteral(", ")));
    const QString title = QLatin1String(failedNames.isEmpty() ? kCompletedTitle : kCompletedWithErrorsTitle);
    // From here the members are gone, so only frame copies are used. The notifier is told that the
    // window has closed, which keeps it from leaving the summary in a queue that nobody will
    // flush.
    if (!self) {
        if (isAutoRefresh && notifications)
            co_await RefreshNotifier::notifyAutoRefresh(notifications, title, summary, true);
        co_return;
    }
    m_statusText = summary;
    if (presentSummary)
        emit summaryPresented(summary);
    if (isAutoRefresh) {
        m_state->lastRunAt = ctx.clock->now();
        m_state->lastStatusText = summary;
        emit autoRefreshStatusChanged();
        if (notifications)
            co_await RefreshNotifier::notifyAutoRefresh(notifications, title, summary, false);
        // Delivering the notification can suspend, so the window may have closed since the last
        // test, and setRunning would then touch a destroyed object.
        if (!self)
            co_return;
    }
    // The flag falls only after the notification step, so a request made while that is still being
    // delivered is refused as well.
    setRunning(false);
}
