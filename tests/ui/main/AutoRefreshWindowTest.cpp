// The auto-refresh as the main window hosts it: the menu, the sidebar status row, "Refresh All Orgs" with
// its summary alert, and "Run Auto Refresh Now", against the fake API peer.
#include "common/Clock.h"
#include "refresh/AutoRefreshScheduler.h"
#include "refresh/AutoRefreshSummary.h"
#include "refresh/RefreshFixture.h"
#include "refresh/RefreshNotifier.h"
#include "refresh/RefreshRun.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestApp.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/main/MainWindow.h"
#include "ui/main/RefreshStatusRow.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

const TestKeyPair& key() {
    static const TestKeyPair k = generateP256Key();
    return k;
}

// The actions of a menu by text, following "Submenu/Entry" paths.
QAction* findAction(QMenu* menu, const QString& path) {
    const QStringList parts = path.split('/');
    QMenu* current = menu;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QAction* found = nullptr;
        for (QAction* a : current->actions())
            if (a->text() == parts[i])
                found = a;
        if (!found)
            return nullptr;
        if (i + 1 == parts.size())
            return found;
        current = found->menu();
        if (!current)
            return nullptr;
    }
    return nullptr;
}

QStringList texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

// Pictures of top-level widgets laid over the window, each at a point in window coordinates (where it
// stands on screen when no point is given), saved as one image. The offscreen screen is small, so the
// platform would fold cascading menus back over each other.
void saveComposite(QWidget* window, const QList<QPair<QWidget*, QPoint>>& overlays, const QString& name) {
    QRect bounds(QPoint(0, 0), window->size());
    QList<QPoint> at;
    for (const auto& [o, point] : overlays) {
        at << (point.isNull() ? window->mapFromGlobal(o->mapToGlobal(QPoint(0, 0))) : point);
        bounds |= QRect(at.last(), o->size());
    }
    QPixmap canvas(bounds.size());
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    p.drawPixmap(-bounds.topLeft(), window->grab());
    for (qsizetype i = 0; i < overlays.size(); ++i)
        p.drawPixmap(at[i] - bounds.topLeft(), overlays[i].first->grab());
    p.end();
    QLabel label;
    label.setPixmap(canvas);
    label.resize(canvas.size());
    saveScreenshot(&label, name);
}

// The scheduler's waits never end on their own here: its loop would otherwise race through virtual time.
class AutoRefreshWindowTest : public ::testing::Test, public TestApp<TickSleeper> {
protected:
    AutoRefreshWindowTest() : TestApp(QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::LocalTime)) {}
    void SetUp() override {
        server.start();
        server.setDeviceShape(FakeApiServer::DeviceShape::RelationshipData);
        server.addClient({"BUSINESSAPI.client-1", "team-1", "key-1", key().publicPem.toStdString()});
        server.setDevices(
            {FakeApiServer::deviceResource("D1", "SER1", "S1"), FakeApiServer::deviceResource("D2", "SER2")});
        server.setServers(
            R"([{"type":"mdmServers","id":"S1","attributes":{"serverName":"Main MDM","serverType":"MDM"}}])");
        context = makeContext();
    }
    void TearDown() override {
        for (const QPointer<MainWindow>& w : windows)
            delete w.data();
        sleeper.releaseEndedLoops();
        // A dashboard sync started by a selection outlives its window; it ends while the clock still exists.
        drainWorkInFlight();
        server.stop();
    }
    Item addOrganization(const QString& name, OrgType type = OrgType::Business, bool withKey = true) {
        Item it;
        it.id = QUuid::createUuid();
        it.name = name;
        it.type = type;
        it.clientID = QStringLiteral("BUSINESSAPI.client-1");
        it.teamID = QStringLiteral("team-1");
        it.keyID = QStringLiteral("key-1");
        it.addedDate = clock.now();
        EXPECT_TRUE(store->insertItem(it));
        if (withKey)
            secrets.put(OrganizationCredentialStore::accountName(it.id), key().pkcs8Pem);
        return it;
    }
    MainWindow* openWindow() {
        auto* w = new MainWindow(context);
        windows.append(w);
        QSignalSpy started(w, &MainWindow::startupFinished);
        w->show();
        EXPECT_TRUE(waitUntil([&] { return started.count() > 0; }));
        processEvents();
        return w;
    }
    QString statusRowText(MainWindow* w) const {
        return w->refreshStatusRow()->isVisibleTo(w) ? w->refreshStatusRow()->text() : QString();
    }

    AppContext context;
    QList<QPointer<MainWindow>> windows;
};
} // namespace

TEST(AutoRefreshSummaryTest, SummaryLineTable) {
    Settings settings(QDir(makeScratchFolder()).filePath("settings.conf"));
    AutoRefreshSettings ar(settings);
    QList<Item> items;
    for (const auto& [name, type] :
         {std::pair{"A", OrgType::School}, {"B", OrgType::Business}, {"C", OrgType::Business}}) {
        Item it;
        it.id = QUuid::createUuid();
        it.name = QString::fromLatin1(name);
        it.type = type;
        items << it;
    }
    const QDateTime now(QDate(2026, 3, 2), QTime(12, 0), Qt::UTC);
    AutoRefreshWindowState state;
    EXPECT_EQ(autoRefreshSummary(ar, items, state, now), std::nullopt); // cadence off: nothing scheduled

    ar.setCadence(AutoRefreshCadence::Every15m);
    EXPECT_EQ(autoRefreshSummary(ar, items, state, now),
              QString("Auto-refresh every 15 min \u2022 3 org(s) \u2022 Last run pending first run \u2022 Guardrails "
                      "C:1 S:2 A:0"));

    state.lastRunAt = now.addSecs(-5 * 60 - 10);
    state.lastStatusText = QString(kPermissionDeniedText);
    ar.setDigestEnabled(true);
    ar.setQuietHoursEnabled(true);
    settings.setValue(kAutoRefreshQuietStartHourKey, -1); // stored out of range: shown reduced into the day
    ar.setQuietEndHour(31);
    EXPECT_EQ(
        autoRefreshSummary(ar, items, state, now),
        QString("Auto-refresh every 15 min \u2022 3 org(s) \u2022 Last run 5 min. ago \u2022 Digest on \u2022 "
                "Quiet 23:00-07:00 \u2022 Guardrails C:1 S:2 A:0 \u2022 Notifications disabled (permission denied)"));

    // An override schedules one organization while the global cadence is off.
    ar.setCadence(AutoRefreshCadence::Off);
    ar.setCadenceOverride(OrganizationCadenceOverride::Every5m, items[1].id, items);
    state = {};
    ar.setDigestEnabled(false);
    ar.setQuietHoursEnabled(false);
    EXPECT_EQ(
        autoRefreshSummary(ar, items, state, now),
        QString("Auto-refresh off \u2022 1 org(s) \u2022 Last run pending first run \u2022 Guardrails C:0 S:1 A:0"));
}

TEST_F(AutoRefreshWindowTest, MenuContentFollowsTheOrganizationsAndTheSchedule) {
    MainWindow* w = openWindow();
    w->rebuildAutoRefreshMenu();
    QMenu* menu = w->autoRefreshMenu();
    EXPECT_EQ(texts(menu),
              (QStringList{"Cadence", "Notify On Completion", "Digest Notifications", "Quiet Hours",
                           "Scheduled Organizations", "Organization Cadence Overrides", "Tenant Guardrail Profiles"}));
    for (const char* sub : {"Scheduled Organizations", "Organization Cadence Overrides", "Tenant Guardrail Profiles"})
        EXPECT_EQ(texts(findAction(menu, sub)->menu()), QStringList{"No organizations"});
    EXPECT_EQ(w->autoRefreshSymbol(), "clock.badge.xmark");
    EXPECT_FALSE(findAction(menu, "Digest Notifications")->isEnabled());
    EXPECT_EQ(texts(findAction(menu, "Quiet Hours/Start Hour")->menu()).first(), "00:00");
    EXPECT_TRUE(findAction(menu, "Quiet Hours/Start Hour/22:00")->isChecked());
    EXPECT_TRUE(findAction(menu, "Quiet Hours/End Hour/07:00")->isChecked());
    EXPECT_TRUE(statusRowText(w).isEmpty());

    addOrganization("Smith & Jones", OrgType::School);
    addOrganization("Bravo");
    processEvents();
    // Names keep their ampersand instead of marking a shortcut letter.
    w->rebuildAutoRefreshMenu();
    EXPECT_NE(findAction(menu, "Tenant Guardrail Profiles/Smith && Jones/Conservative"), nullptr);
    EXPECT_EQ(findAction(menu, "Tenant Guardrail Profiles/Smith && Jones/Conservative")->icon().cacheKey() ==
                  findAction(menu, "Tenant Guardrail Profiles/Smith && Jones/Standard")->icon().cacheKey(),
              false);
    // Nothing scheduled yet: no run command, no row.
    EXPECT_EQ(findAction(menu, "Run Auto Refresh Now"), nullptr);
    findAction(menu, "Cadence/Every 15 min")->trigger();
    processEvents();
    EXPECT_EQ(w->autoRefreshSymbol(), "clock.arrow.circlepath");
    EXPECT_TRUE(w->autoRefreshScheduler()->isLoopRunning());
    EXPECT_EQ(
        statusRowText(w),
        "Auto-refresh every 15 min \u2022 2 org(s) \u2022 Last run pending first run \u2022 Guardrails C:1 S:1 A:0");
    w->rebuildAutoRefreshMenu();
    EXPECT_EQ(texts(menu).mid(7), (QStringList{"---", "Run Auto Refresh Now"}));
    EXPECT_EQ(texts(findAction(menu, "Scheduled Organizations")->menu()),
              (QStringList{"Select All", "Select None", "---", "Smith && Jones", "Bravo"}));
    EXPECT_EQ(texts(findAction(menu, "Organization Cadence Overrides/Bravo")->menu()),
              (QStringList{"Inherit Global", "Off", "Every 5 min", "Every 15 min", "Every 30 min", "Every 60 min"}));

    // Turning notifications on with no notification service on the bus turns them off again, and says so.
    findAction(menu, "Notify On Completion")->trigger();
    ASSERT_TRUE(waitUntil([&] { return statusRowText(w).endsWith("Notifications disabled (permission denied)"); }));
    EXPECT_FALSE(AutoRefreshSettings(settings).notificationsEnabled());

    // The menu open with the guardrail submenu, for the eye.
    w->rebuildAutoRefreshMenu();
    QToolButton* button = w->autoRefreshButton();
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    processEvents();
    QAction* profiles = findAction(menu, "Tenant Guardrail Profiles");
    menu->setActiveAction(profiles);
    QMenu* sub = profiles->menu();
    sub->popup(menu->mapToGlobal(menu->actionGeometry(profiles).topRight()));
    processEvents();
    QAction* perOrg = sub->actions().first();
    sub->setActiveAction(perOrg);
    perOrg->menu()->popup(sub->mapToGlobal(sub->actionGeometry(perOrg).topRight()));
    processEvents();
    const QPoint menuAt = button->mapTo(w, QPoint(0, button->height()));
    const QPoint subAt = menuAt + menu->actionGeometry(profiles).topRight() + QPoint(-2, -4);
    const QPoint perOrgAt = subAt + sub->actionGeometry(perOrg).topRight() + QPoint(-2, -4);
    saveComposite(w, {{menu, menuAt}, {sub, subAt}, {perOrg->menu(), perOrgAt}}, "auto_refresh_menu");
    perOrg->menu()->close();
    sub->close();
    menu->close();
}

TEST_F(AutoRefreshWindowTest, RefreshAllOrgsRewritesTheIndexAndShowsTheSummary) {
    const Item a = addOrganization("Alpha");
    addOrganization("Charlie & Co", OrgType::Business, false); // no key: fails
    const Item b = addOrganization("Bravo");
    MainWindow* w = openWindow();
    ASSERT_TRUE(w->refreshAllAction()->isEnabled());
    bool disabledDuringRun = false;
    QObject::connect(w->refreshRun(), &RefreshRun::runningChanged, [&](bool running) {
        if (running)
            disabledDuringRun = !w->refreshAllAction()->isEnabled() && !w->refreshCurrentAction()->isEnabled();
    });
    w->refreshAllAction()->trigger();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = visibleMessageBox(w, "Refresh Summary")) != nullptr; }));
    EXPECT_TRUE(disabledDuringRun);
    EXPECT_EQ(box->informativeText(), "Refreshed 2 of 3 organization indexes. Failed: 1 (Charlie & Co).");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(w->state().refreshAllStatusText, box->informativeText());
    EXPECT_TRUE(w->refreshAllAction()->isEnabled());
    for (const Item& org : {a, b}) {
        const auto rows = store->indexEntries(org.id).value_or(QList<GlobalDeviceIndexEntry>());
        ASSERT_EQ(rows.size(), 2);
        for (const auto& r : rows)
            EXPECT_EQ(r.assignedServerName, r.deviceAPIID == "D1" ? "Main MDM" : "-");
    }
    // A manual run writes no status of the automatic runs and sends nothing.
    EXPECT_FALSE(w->state().autoRefresh.lastRunAt.has_value());
    saveComposite(w, {{box, QPoint((w->width() - box->width()) / 2, 80)}}, "refresh_summary_alert");
    messageBoxButton(box, "OK")->click();
    processEvents();
    EXPECT_FALSE(w->state().showRefreshAllStatus);
}

TEST_F(AutoRefreshWindowTest, RunAutoRefreshNowShowsItsOutcomeInTheStatusRow) {
    addOrganization("Alpha");
    addOrganization("Bravo School", OrgType::School, false);
    AutoRefreshSettings(settings).setCadence(AutoRefreshCadence::Every30m);
    MainWindow* w = openWindow();
    w->resize(900, 560);
    w->rebuildAutoRefreshMenu();
    QAction* runNow = findAction(w->autoRefreshMenu(), "Run Auto Refresh Now");
    ASSERT_NE(runNow, nullptr);
    runNow->trigger();
    ASSERT_TRUE(waitUntil([&] { return !w->refreshRun()->isRefreshingAllOrgs() && w->state().autoRefresh.lastRunAt; }));
    clock.advance(std::chrono::minutes(5));
    w->updateStatusRow();
    EXPECT_EQ(statusRowText(w),
              "Auto-refresh every 30 min \u2022 2 org(s) \u2022 Last run 5 min. ago \u2022 Guardrails "
              "C:1 S:1 A:0 \u2022 Refreshed 1 of 2 organization indexes. Failed: 1 (Bravo School).");
    EXPECT_EQ(visibleMessageBox(w, "Refresh Summary"), nullptr);
    // The row shows two lines of the summary, the rest in its tooltip.
    EXPECT_EQ(w->refreshStatusRow()->findChild<QLabel*>("refreshStatusText")->text().count('\n'), 1);
    saveScreenshot(w, "sidebar_status_row");
}

TEST_F(AutoRefreshWindowTest, ClosingTheWindowEndsItsScheduleWithTheDigestFlushed) {
    addOrganization("Alpha");
    AutoRefreshSettings ar(settings);
    ar.setCadence(AutoRefreshCadence::Every5m);
    MainWindow* w = openWindow();
    auto notifications = std::make_shared<FakeNotifications>();
    w->refreshNotifier()->setService(notifications);
    ar.setNotificationsEnabled(true);
    ar.setDigestEnabled(true);
    processEvents();
    ASSERT_TRUE(w->autoRefreshScheduler()->isLoopRunning());
    w->refreshNotifier()->shared()->pendingDigestMessages = {"Refreshed 1 of 1 organization indexes.", "second"};
    w->refreshNotifier()->shared()->lastDigestSentAt = clock.now(); // not due on its own
    w->close();                                                     // deletes itself
    ASSERT_TRUE(waitUntil([&] { return windows.first().isNull(); }));
    processEvents();
    ASSERT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(notifications->delivered[0].second, "Refreshed 1 of 1 organization indexes.\nsecond");
    const auto events = store->auditEvents().value_or(QList<SyncAuditEvent>());
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.first().message, "Digest sent with 2 entries.");
}

// The fixture's sleeper lives in refresh/, outside this program's own files.
#include "refresh/moc_RefreshFixture.cpp"
