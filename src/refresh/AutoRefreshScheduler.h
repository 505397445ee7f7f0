#pragma once

#include "common/AppContext.h"
#include "refresh/AutoRefreshSettings.h"
#include "refresh/RefreshRun.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

class RefreshNotifier;
class RefreshRun;

inline constexpr std::chrono::seconds kSchedulerTick{30};

// The periodic background work of one main window: a loop bound to `autoRefreshTaskKey` that wakes every
// 30 seconds, takes the scheduled organizations whose next time has come (oldest due first), admits as
// many as their guardrail profiles allow, refreshes them in one automatic run and lets a due digest go
// out. A change of the task key restarts the loop (every organization then waits a full interval again);
// `shutdown` ends it for good with a forced digest flush.
class AutoRefreshScheduler : public QObject {
    Q_OBJECT
public:
    using Organizations = std::function<QList<Item>()>;

    AutoRefreshScheduler(const AppContext& context, AutoRefreshWindowState* state, Organizations organizations,
                         RefreshRun* run, RefreshNotifier* notifier, QObject* parent = nullptr);
    ~AutoRefreshScheduler() override;

    // Starts the loop (the window was shown). Later calls do nothing while a loop runs.
    void start();
    // The window's organization list changed: starts the loop when it had ended for want of scheduled
    // organizations and now has some, though the task key stayed the same.
    void organizationsChanged();
    // The window closes: the loop ends at its next check and the pending digest is flushed at once.
    void shutdown();

    bool isLoopRunning() const { return m_loop != nullptr; }
    // How many loops have been started (tests watch restarts).
    int loopsStarted() const { return m_loopsStarted; }

    QList<Item> dueAutoRefreshOrganizations(const QDateTime& now);
    QList<Item> applyTenantGuardrails(const QList<Item>& due);
    void scheduleNextAutoRefresh(const QList<Item>& organizations, const QDateTime& from);

signals:
    // A tick has finished (after its digest flush).
    void tickFinished();
    // The loop found nothing scheduled and cleared the window's status text.
    void statusTextChanged();

private:
    struct Loop {
        bool cancelled = false;
        bool inRun = false;
        // Cancelling the loop cuts the pauses of the run it awaits short.
        std::shared_ptr<RunPauses> pauses = std::make_shared<RunPauses>();
    };
    void onSettingChanged(const QString& key);
    void restart();
    void cancelLoop(bool flushNow);
    QCoro::Task<> runAutoRefreshLoop(std::shared_ptr<Loop> loop);

    AppContext m_context;
    AutoRefreshSettings m_settings;
    AutoRefreshWindowState* m_state;
    Organizations m_organizations;
    QPointer<RefreshRun> m_run;
    QPointer<RefreshNotifier> m_notifier;
    std::shared_ptr<Loop> m_loop;
    QString m_taskKey;
    bool m_started = false;
    bool m_shutDown = false;
    int m_loopsStarted = 0;
};
