#pragma once

#include "common/AppContext.h"
#include "refresh/AutoRefreshSettings.h"

#include <QObject>

#include <functional>
#include <optional>

class AutoRefreshScheduler;
class RefreshNotifier;
class RefreshRun;

// The refreshing of one main window: its refresh runs, its auto-refresh scheduler and the notifications of
// its automatic runs, built and wired together once. The window hands in its organizations and its
// auto-refresh state, forwards what the user asks for and shows what this reports. A run or digest flush
// under way when the window goes still ends on its own (the run and the notifier count it as work that
// outlives windows).
class AutoRefreshController : public QObject {
    Q_OBJECT
public:
    using Organizations = std::function<QList<Item>()>;

    // `state` is the window's and outlives this controller's use of it, as the window outlives its children.
    AutoRefreshController(const AppContext& context, AutoRefreshWindowState* state, Organizations organizations,
                          QObject* parent = nullptr);

    RefreshNotifier* notifier() const { return m_notifier; }
    RefreshRun* run() const { return m_run; }
    AutoRefreshScheduler* scheduler() const { return m_scheduler; }

    bool isRefreshingAllOrgs() const;
    // The outcome text of the last run, manual or automatic.
    std::optional<QString> refreshAllStatusText() const;
    // The status row's line as the settings and the state now give it; none while nothing is scheduled.
    std::optional<QString> statusSummary() const;

    // The window was shown: the scheduler starts its loop.
    void start();
    // The window's organization list changed.
    void organizationsChanged();
    // The window closes: the scheduler's loop ends and the digest still queued goes out now.
    void shutdown();
    // "Refresh All Orgs": these organizations in one manual run that ends with the summary alert.
    void refreshAll(QList<Item> organizations);
    // "Run Auto Refresh Now": the scheduled organizations as they stand, in one automatic run.
    void runNow();

signals:
    void runningChanged(bool running);
    // A manual run's summary, for the "Refresh Summary" alert.
    void summaryPresented(const QString& summary);
    // The last automatic run's time or status text changed (and with them, perhaps, the last outcome text).
    void autoRefreshStatusChanged();
    // The status text changed for another reason (notification permission, nothing scheduled).
    void statusTextChanged();

private:
    AppContext m_context;
    AutoRefreshSettings m_settings;
    AutoRefreshWindowState* m_state;
    Organizations m_organizations;
    // Children of this controller: they go with it, never before.
    RefreshNotifier* m_notifier = nullptr;
    RefreshRun* m_run = nullptr;
    AutoRefreshScheduler* m_scheduler = nullptr;
};
