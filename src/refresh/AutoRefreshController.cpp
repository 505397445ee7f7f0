/*
 * Builds the notifier, the refresh run and the scheduler of one window around the same state
 * object and passes requests on to them. Manual refreshes and the immediate automatic run go
 * straight to the run, while timed refreshes go through the scheduler, which drives that same run
 * object. Signals travel the other way, relayed from the three children as this object's own.
 */
#include "refresh/AutoRefreshController.h"

#include "common/Clock.h"
#include "refresh/AutoRefreshScheduler.h"
#include "refresh/AutoRefreshSummary.h"
#include "refresh/NotificationService.h"
#include "refresh/RefreshNotifier.h"
#include "refresh/RefreshRun.h"

#include <memory>

AutoRefreshController::AutoRefreshController(const AppContext& context, AutoRefreshWindowState* state,
                                             Organizations organizations, QObject* parent)
    : QObject(parent), m_context(context), m_settings(*context.settings), m_state(state),
      m_organizations(std::move(organizations)) {
    // The order follows the dependencies: the run takes the notifier and the scheduler takes both,
    // so building them in another order would hand over pointers that are still null.
    m_notifier = new RefreshNotifier(m_context, m_state, std::make_shared<DBusNotificationService>(), this);
    m_run = new RefreshRun(m_context, m_state, m_notifier, this);
    m_scheduler = new AutoRefreshScheduler(m_context, m_state, m_organizations, m_run, m_notifier, this);

    connect(m_run, &RefreshRun::runningChanged, this, &AutoRefreshController::runningChanged);
    connect(m_run, &RefreshRun::summaryPresented, this, &AutoRefreshController::summaryPresented);
    connect(m_run, &RefreshRun::autoRefreshStatusChanged, this, &AutoRefreshController::autoRefreshStatusChanged);
    connect(m_notifier, &RefreshNotifier::statusTextChanged, this, &AutoRefreshController::statusTextChanged);
    connect(m_scheduler, &AutoRefreshScheduler::statusTextChanged, this, &AutoRefreshController::statusTextChanged);
}

bool AutoRefreshController::isRefreshingAllOrgs() const {
    return m_run->isRefreshingAllOrgs();
}

std::optional<QString> AutoRefreshController::refreshAllStatusText() const {
    return m_run->refreshAllStatusText();
}

std::optional<QString> AutoRefreshController::statusSummary() const {
    return autoRefreshSummary(m_settings, m_organizations(), *m_state, m_context.clock->now());
}

void AutoRefreshController::start() {
    m_scheduler->start();
}

void AutoRefreshController::organizationsChanged() {
    m_scheduler->organizationsChanged();
}

void AutoRefreshController::shutdown() {
    m_scheduler->shutdown();
}

void AutoRefreshController::refreshAll(QList<Item> organizations) {
    m_run->refreshOrganizations(std::move(organizations), true, false);
}

void AutoRefreshController::runNow() {
    // Passes the whole scheduled list, so neither the due times nor the guardrail limits that the
    // scheduler applies on a tick hold anything back here.
    m_run->refreshOrganizations(m_settings.scheduledOrganizations(m_organizations()), false, true);
}
