// The refreshing of one window without the window: what the controller starts for each request and what it
// reports back.
#include "refresh/AutoRefreshController.h"
#include "refresh/RefreshFixture.h"

#include <QSignalSpy>

namespace {

class AutoRefreshControllerTest : public RefreshFixture {
protected:
    void SetUp() override {
        RefreshFixture::SetUp();
        controller = std::make_unique<AutoRefreshController>(context, &windowState, [this] { return items(); });
        controller->notifier()->setService(notifications);
        // Refreshes are noted, not sent to the peer: what matters here is which run gets which organizations.
        controller->run()->setOrganizationRefresher([this](Item organization) -> QCoro::Task<bool> {
            refreshed.append(organization.name);
            co_return organization.name != QStringLiteral("Bravo");
        });
    }
    void TearDown() override {
        controller.reset();
        RefreshFixture::TearDown();
    }

    AutoRefreshWindowState windowState;
    std::unique_ptr<AutoRefreshController> controller;
    QStringList refreshed;
};

} // namespace

// "Refresh All Orgs" is a manual run of exactly the organizations handed over, ending in the summary alert;
// "Run Auto Refresh Now" is an automatic run of the scheduled ones, ending in the window's status instead.
TEST_F(AutoRefreshControllerTest, EachRequestStartsItsOwnKindOfRun) {
    const Item alpha = addOrganization("Alpha");
    const Item bravo = addOrganization("Bravo");
    addOrganization("Charlie");
    QSignalSpy running(controller.get(), &AutoRefreshController::runningChanged);
    QSignalSpy summaries(controller.get(), &AutoRefreshController::summaryPresented);
    QSignalSpy statusChanges(controller.get(), &AutoRefreshController::autoRefreshStatusChanged);

    controller->refreshAll({alpha, bravo});
    ASSERT_TRUE(waitUntil([&] { return running.size() == 2; }));
    EXPECT_EQ(running.at(0).at(0).toBool(), true);
    EXPECT_EQ(running.at(1).at(0).toBool(), false);
    EXPECT_FALSE(controller->isRefreshingAllOrgs());
    EXPECT_EQ(refreshed, (QStringList{"Alpha", "Bravo"}));
    const QString manual = RefreshRun::summaryText(1, 2, {"Bravo"});
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_EQ(summaries.at(0).at(0).toString(), manual);
    EXPECT_EQ(controller->refreshAllStatusText(), manual);
    EXPECT_EQ(statusChanges.size(), 0);
    EXPECT_FALSE(windowState.lastRunAt.has_value());

    refreshed.clear();
    ar->setCadence(AutoRefreshCadence::Every15m);
    ar->setScheduledOrganizationIDs({alpha.id}, AutoRefreshSettings::idsOf(items()));
    controller->runNow();
    ASSERT_TRUE(waitUntil([&] { return running.size() == 4; }));
    EXPECT_EQ(refreshed, QStringList{"Alpha"});
    EXPECT_EQ(summaries.size(), 1);
    EXPECT_GT(statusChanges.size(), 0);
    EXPECT_EQ(windowState.lastRunAt, clock.now());
    EXPECT_EQ(windowState.lastStatusText, RefreshRun::summaryText(1, 1, {}));
    EXPECT_EQ(controller->refreshAllStatusText(), windowState.lastStatusText);
}

// The status line follows the settings and the window's state; the scheduler runs from start() until
// shutdown(), which sends the digest still queued.
TEST_F(AutoRefreshControllerTest, TheScheduleRunsFromStartToShutdownAndTheStatusFollowsIt) {
    addOrganization("Alpha");
    EXPECT_EQ(controller->statusSummary(), std::nullopt);
    controller->start();
    processEvents();
    EXPECT_FALSE(controller->scheduler()->isLoopRunning()); // nothing scheduled: the loop ended

    ar->setCadence(AutoRefreshCadence::Every5m);
    ar->setNotificationsEnabled(true);
    ar->setDigestEnabled(true);
    processEvents();
    ASSERT_TRUE(controller->scheduler()->isLoopRunning());
    const std::optional<QString> pending = controller->statusSummary();
    ASSERT_TRUE(pending.has_value());
    EXPECT_TRUE(pending->contains(QStringLiteral("pending first run"))) << pending->toStdString();
    windowState.lastRunAt = clock.now();
    EXPECT_NE(controller->statusSummary(), pending);

    controller->notifier()->shared()->pendingDigestMessages = {"first", "second"};
    controller->notifier()->shared()->lastDigestSentAt = clock.now(); // not due on its own
    controller->shutdown();
    EXPECT_FALSE(controller->scheduler()->isLoopRunning());
    ASSERT_TRUE(waitUntil([&] { return notifications->delivered.size() == 1; }));
    EXPECT_EQ(notifications->delivered[0].second, "first\nsecond");
}
