/*
 * Runs a window's timed refreshes as one coroutine that repeats the same steps: find the due
 * organizations, admit some of them, await their run, set their next times, flush the digest,
 * sleep. The next times live in the window state's map, and `m_loop` marks the current loop. Each
 * loop has its own shared `Loop` record, through which it is told to stop, so an old loop can
 * finish its run while a new one is already going. Whoever cancels a waiting loop flushes for it;
 * a loop cancelled inside a run flushes once that run is over.
 */
#include "refresh/AutoRefreshScheduler.h"

#include "common/Clock.h"
#include "refresh/RefreshNotifier.h"
#include "refresh/RefreshRun.h"
#include "store/AuditTrail.h"
#include "store/Settings.h"

#include <algorithm>
#include <array>

AutoRefreshScheduler::AutoRefreshScheduler(const AppContext& context, AutoRefreshWindowState* state,
                                           Organizations organizations, RefreshRun* run, RefreshNotifier* notifier,
                                           QObject* parent)
    : QObject(parent), m_context(context), m_settings(*context.settings), m_state(state),
      m_organizations(std::move(organizations)), m_run(run), m_notifier(notifier) {
    connect(m_context.settings, &Settings::changed, this, &AutoRefreshScheduler::onSettingChanged);
}

// The flag is raised before the pauses are cut, so a loop woken by the cut already finds itself
// cancelled. The coroutine shares ownership of the record and can read it after this object is
// gone.
AutoRefreshScheduler::~AutoRefreshScheduler() {
    if (m_loop) {
        m_loop->cancelled = true;
        m_loop->pauses->cutShort();
    }
}

void AutoRefreshScheduler::start() {
    if (m_shutDown || m_loop)
        return;
    m_started = true;
    m_taskKey = m_settings.autoRefreshTaskKey();
    auto loop = std::make_shared<Loop>();
    // Stored before the coroutine is called, because a QCoro task runs at once up to its first
    // suspension and, with nothing scheduled, clears `m_loop` itself. Storing it afterwards would
    // leave a finished loop looking alive and block later starts.
    m_loop = loop;
    ++m_loopsStarted;
    runAutoRefreshLoop(loop);
}

void AutoRefreshScheduler::onSettingChanged(const QString& key) {
    if (!m_started || m_shutDown || !AutoRefreshSettings::isTaskKeySetting(key))
        return;
    // A write that leaves the key as it was must not restart the loop, since a restart clears the
    // next times and would push back each pending refresh.
    if (m_settings.autoRefreshTaskKey() == m_taskKey)
        return;
    restart();
}

void AutoRefreshScheduler::restart() {
    cancelLoop(false);
    start();
}

void AutoRefreshScheduler::organizationsChanged() {
    // Started but without a loop means that the last loop found nothing scheduled and ended.
    if (!m_started || m_shutDown || m_loop)
        return;
    if (!m_settings.scheduledOrganizations(m_organizations()).isEmpty())
        start();
}

void AutoRefreshScheduler::shutdown() {
    if (m_shutDown)
        return;
    m_shutDown = true;
    cancelLoop(true);
}

void AutoRefreshScheduler::cancelLoop(bool closing) {
    // Detached first, so `restart` can start a successor right away while the old loop still winds
    // down with its own record.
    const std::shared_ptr<Loop> loop = std::exchange(m_loop, nullptr);
    if (!loop)
        return;
    loop->cancelled = true;
    loop->pauses->cutShort();
    // A loop inside a run finishes that run and flushes on its own afterwards; a waiting one is ended here,
    // and so is every loop of a closing window, whose run stops with it.
    if ((closing || !loop->inRun) && m_notifier)
        m_notifier->flushDigestIfNeeded(true);
}

namespace {
// The interval of every scheduled organization, from the settings decoded once (a tick may look at a
// thousand organizations; decoding the JSON settings per organization would cost more than the tick).
QHash<QUuid, int> scheduledIntervals(const AutoRefreshSettings& settings, const QList<Item>& scheduled) {
    const auto overrides = settings.cadenceOverridesByOrganization();
    const AutoRefreshCadence global = settings.cadence();
    QHash<QUuid, int> out;
    out.reserve(scheduled.size());
    // An organization whose cadence yields no interval gets no entry, and callers read a missing
    // entry as having no timed refresh.
    for (const Item& item : scheduled)
        if (const std::optional<int> s =
                intervalSeconds(AutoRefreshSettings::effectiveCadence(item.id, overrides, global)))
            out.insert(item.id, *s);
    return out;
}
} // namespace

// Also maintains the next-run map, so a call is more than a query. An organization seen for the
// first time at 12:00:00 with an interval of 900 seconds is entered for 12:15:00 and is first
// returned by a call at or after that time. A due one keeps its old time here; only
// `scheduleNextAutoRefresh` moves it on.
QList<Item> AutoRefreshScheduler::dueAutoRefreshOrganizations(const QDateTime& now) {
    const QList<Item> organizations = m_organizations();
    const QList<Item> scheduled = m_settings.scheduledOrganizations(organizations);
    const QHash<QUuid, int> intervals = scheduledIntervals(m_settings, scheduled);
    QSet<QUuid> ids;
    ids.reserve(scheduled.size());
    for (const Item& item : scheduled)
        ids.insert(item.id);
    // Drops organizations that are no longer scheduled; one that returns later waits a full
    // interval instead of being due by an old time.
    NextRunMap& next = m_state->nextRunByOrgID;
    for (auto it = next.begin(); it != next.end();) {
        if (ids.contains(it.key()))
            ++it;
        else
            it = next.erase(it);
    }
    struct Due {
        QDateTime at;
        Item organization;
    };
    QList<Due> due;
    for (const Item& item : scheduled) {
        const auto interval = intervals.constFind(item.id);
        if (interval == intervals.constEnd())
            continue;
        const auto found = next.constFind(item.id);
        const QDateTime at = found != next.constEnd() ? *found : now.addSecs(*interval);
        next.insert(item.id, at);
        if (at <= now)
            due.append({at, item});
    }
    // Oldest due first (store order among equals), so that limited admissions reach every organization in
    // turn instead of serving the first ones of the store again and again.
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    QList<Item> result;
    result.reserve(due.size());
    for (Due& d : due)
        result.append(std::move(d.organization));
    return result;
}

// Admits in the order given, counting per profile and not per organization: with a limit of 2, the
// third due organization of that profile is deferred. Deferred ones keep their past due time, so
// they come up again on the next tick, ahead of those that fell due later.
QList<Item> AutoRefreshScheduler::applyTenantGuardrails(const QList<Item>& due) {
    // Indexed by the profile's enum value, so its size must cover the whole enum.
    std::array<int, 3> counts{0, 0, 0};
    QList<Item> admitted;
    QStringList deferred;
    const auto profiles = m_settings.guardrailProfilesByOrganization();
    for (const Item& item : due) {
        const TenantGuardrailProfile profile =
            profiles.value(item.id, AutoRefreshSettings::defaultGuardrailProfile(item.type));
        int& count = counts[size_t(profile)];
        if (count < admissionLimit(profile)) {
            admitted.append(item);
            ++count;
        } else {
            deferred.append(item.name);
        }
    }
    if (!deferred.isEmpty())
        writeAuditEvent(*m_context.store, *m_context.settings, *m_context.clock,
                        makeAuditEvent(std::nullopt, QString(), QStringLiteral("autoRefreshDeferredGuardrail"),
                                       QStringLiteral("info"),
                                       QStringLiteral("Deferred ") + QString::number(deferred.size()) +
                                           QStringLiteral(" org(s) due to tenant guardrail profile limits."),
                                       deferred.join(QStringLiteral(", "))));
    return admitted;
}

// Reads the settings anew, as they may have changed during the run. The loop passes the time at
// which the run ended: a run from 12:15 to 12:17 with a 900 second interval leads to 12:32.
void AutoRefreshScheduler::scheduleNextAutoRefresh(const QList<Item>& organizations, const QDateTime& from) {
    const QHash<QUuid, int> intervals =
        scheduledIntervals(m_settings, m_settings.scheduledOrganizations(m_organizations()));
    for (const Item& item : organizations) {
        const auto interval = intervals.constFind(item.id);
        if (interval == intervals.constEnd())
            m_state->nextRunByOrgID.remove(item.id);
        else
            m_state->nextRunByOrgID.insert(item.id, from.addSecs(*interval));
    }
}

QCoro::Task<> AutoRefreshScheduler::runAutoRefreshLoop(std::shared_ptr<Loop> loop) {
    // This object may be destroyed during any wait, so `self` is tested after a wait before
    // members are touched again. The context copy lives in the coroutine's own frame.
    QPointer<AutoRefreshScheduler> self(this);
    const AppContext ctx = m_context;
    if (m_settings.scheduledOrganizations(m_organizations()).isEmpty()) {
        m_state->lastStatusText.reset();
        emit statusTextChanged();
        // A slot of the signal above may have put another loop in place, which must not be cleared
        // here.
        if (m_loop == loop)
            m_loop.reset();
        co_return;
    }
    // With no times stored, the first tick only enters them and refreshes nothing.
    m_state->nextRunByOrgID.clear();
    while (!loop->cancelled) {
        const QList<Item> due = dueAutoRefreshOrganizations(ctx.clock->now());
        const QList<Item> admitted = applyTenantGuardrails(due);
        if (!admitted.isEmpty() && m_run) {
            // Tells `cancelLoop` to leave the forced flush to this loop, unless the window is
            // closing, so that the digest goes out after the run's results are in.
            loop->inRun = true;
            QPointer<RefreshRun> run = m_run;
            co_await run->refreshOrganizations(admitted, false, true, loop->pauses);
            if (!self)
                co_return;
            loop->inRun = false;
            scheduleNextAutoRefresh(admitted, ctx.clock->now());
        }
        if (m_notifier) {
            QPointer<RefreshNotifier> notifier = m_notifier;
            co_await notifier->flushDigestIfNeeded(false);
            if (!self)
                co_return;
        }
        emit tickFinished();
        if (loop->cancelled)
            break; // cancelled during the run: the wait would end at once
        co_await ctx.sleeper->sleepUnlessCut(kSchedulerTick, loop->pauses);
        if (!self || loop->cancelled)
            co_return; // ended while waiting: whoever cancelled has flushed
    }
    // Cancelled while inside a run: the flush that a waiting loop gets at once comes now.
    if (m_notifier)
        co_await m_notifier->flushDigestIfNeeded(true);
}
