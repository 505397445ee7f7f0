#pragma once

#include "common/AppContext.h"
#include "common/Clock.h"
#include "refresh/AutoRefreshSettings.h"
#include "refresh/OrganizationRefresh.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class RefreshNotifier;

inline constexpr const char* kAutoSkipText = "Auto-refresh skipped: no organizations selected.";
inline constexpr const char* kManualSkipText = "No organizations available to refresh.";
inline constexpr const char* kCompletedTitle = "Pelloran Auto-Refresh Completed";
inline constexpr const char* kCompletedWithErrorsTitle = "Pelloran Auto-Refresh Completed With Errors";
inline constexpr const char* kSkippedTitle = "Pelloran Auto-Refresh Skipped";

// Held by the task that awaits an automatic run. Cancelling that task (a scheduler restart, its window
// closing) cuts the run's pauses short, the one under way included; the run itself goes on to its end.
using RunPauses = SleepCut;

// Refresh runs of one main window: organizations one after another, each through `refreshOrganization`,
// with audit events per organization and for the run, pauses by guardrail profile in automatic runs, and a
// summary that goes to the "Refresh Summary" alert (manual runs that ask for it) or to the notifications
// (automatic runs). At most one run per window at a time; a request during a run is refused without a trace.
class RefreshRun : public QObject {
    Q_OBJECT
public:
    using OrganizationRefresher = std::function<QCoro::Task<bool>(Item)>;

    RefreshRun(const AppContext& context, AutoRefreshWindowState* state, RefreshNotifier* notifier,
               QObject* parent = nullptr);

    // Replaces the per-organization refresh (tests, the benchmark).
    void setOrganizationRefresher(OrganizationRefresher refresher) { m_refresher = std::move(refresher); }

    bool isRefreshingAllOrgs() const { return m_running; }
    // The outcome text of the last run, manual or automatic.
    const std::optional<QString>& refreshAllStatusText() const { return m_statusText; }

    // Returns when the run has ended (at once when refused). When the run's window goes away mid-run, the
    // run still refreshes the rest of its organizations, records its events and (automatic runs) sends its
    // notification, without its pauses, and writes nothing into the window.
    // `pauses`: held by the awaiting task when its cancellation is to cut the pauses short.
    QCoro::Task<> refreshOrganizations(QList<Item> organizations, bool presentSummary, bool isAutoRefresh,
                                       std::shared_ptr<RunPauses> pauses = nullptr);

    static QString summaryText(int succeeded, int total, const QStringList& failedNames);

signals:
    void runningChanged(bool running);
    // A manual run asked for its summary to be shown.
    void summaryPresented(const QString& summary);
    // `autoRefreshLastRunAt` or `autoRefreshLastStatusText` changed.
    void autoRefreshStatusChanged();

private:
    void setRunning(bool running);
    void writeEvent(const std::optional<Item>& organization, const char* kind, const char* severity,
                    const QString& message, const QString& details = {});
    static void writeRunEvent(const AppContext& ctx, const std::optional<Item>& organization, const char* kind,
                              const char* severity, const QString& message, const QString& details = {});

    AppContext m_context;
    AutoRefreshWindowState* m_state;
    QPointer<RefreshNotifier> m_notifier;
    OrganizationRefresher m_refresher;
    bool m_running = false;
    std::optional<QString> m_statusText;
};
