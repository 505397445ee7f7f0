/*
 * Drives whole sync runs through a DashboardView against the fake server and compares what they
 * leave in the view, the cache, the index, the metrics and the audit trail. A test sets devices
 * and servers or scripts single replies, shows an organization and waits for the run to end.
 * Replies that are held back stop a run halfway, so that the organization can be switched or
 * deleted before the answer arrives. The store outlives a view, so what one run wrote is still
 * there for the next, and several tests build on that.
 */
#include "DashboardFixture.h"

#include "common/WorkTracker.h"
#include "store/AuditTrail.h"

#include <functional>

TEST_F(DashboardFixture, SyncLoadsDevicesAndKeepsCacheIndexMetricsAndAuditInStep) {
    // Pages of two devices, so three devices need two requests. Only D1 can be cached: S2's name
    // is a dash and D3 is unassigned.
    server.setDevices({device("D1", "SER1", "S1"), device("D2", "SER2", "S2"), device("D3", "SER3", {}, false)}, 2);
    server.setServers(servers({{"S1", "Main MDM"}, {"S2", "-"}}));
    makeView();
    // Time is virtual and the pauses of the run move it, so the duration and the time of the run
    // can be compared exactly.
    const QDateTime start = clock.now();
    showAndWait(orgA);

    EXPECT_EQ(progress,
              (QStringList{"Connecting to Apple...", "Fetching page 1...", "Fetching page 2...", "Finished loading."}));
    EXPECT_EQ(view->sync().syncStatusText(), QStringLiteral("Finished loading."));
    EXPECT_FALSE(view->isLoading());
    EXPECT_FALSE(view->showError()) << view->errorAlertMessage().toStdString();
    EXPECT_EQ(serials(view->deviceList().devices()), (QStringList{"SER1", "SER2", "SER3"}));
    EXPECT_EQ(view->deviceList().devices()[0].liveDMS, QStringLiteral("Main MDM"));
    EXPECT_EQ(view->deviceList().devices()[1].liveDMS, QStringLiteral("-")); // shown, never cached
    EXPECT_EQ(view->deviceList().devices()[2].liveDMS, std::nullopt);
    EXPECT_EQ(view->deviceList().dmsList().size(), 2);

    EXPECT_EQ(auditTrail(orgA.id), (QStringList{"dashboardSyncStarted: Dashboard sync started.",
                                                "dashboardSyncCompleted: Dashboard sync completed."}));
    const OrganizationSyncMetrics m = metrics(orgA.id);
    EXPECT_TRUE(m.lastRunSucceeded);
    EXPECT_DOUBLE_EQ(m.lastRunDurationSeconds, 2.0); // the two one-second page pauses, in virtual time
    EXPECT_EQ(m.lastRunAt, start.addSecs(2));
    EXPECT_EQ(m.lookupCount, 0);

    const auto cache = store->dmsCacheEntries(orgA.id).value();
    ASSERT_EQ(cache.size(), 1);
    EXPECT_EQ(cache[0].deviceAPIID, QStringLiteral("D1"));
    EXPECT_EQ(cache[0].resolutionSource, QStringLiteral("mapping"));
    const auto rows = indexRows(orgA.id);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows["D1"].assignedServerName, QStringLiteral("Main MDM"));
    // For a device without a name the row gets the dash, while its liveDMS in the list stays
    // unset.
    EXPECT_EQ(rows["D3"].assignedServerName, QStringLiteral("-"));
    EXPECT_EQ(rows["D1"].organizationName, orgA.name);
    EXPECT_EQ(rows["D1"].lastSyncedAt, start.addSecs(2));
}

TEST_F(DashboardFixture, MissingKeyMakesNoRequestAndReportsTheExactTexts) {
    const Item keyless = addOrganization(QStringLiteral("Keyless Org"), false);
    makeView();
    showAndWait(keyless);

    // The key is checked before the token request, so not even that goes out.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(view->showError());
    EXPECT_EQ(
        view->errorAlertMessage(),
        QStringLiteral("Missing private key for Keyless Org. Open organization settings and re-enter credentials."));
    EXPECT_FALSE(view->isLoading());
    EXPECT_EQ(auditTrail(keyless.id),
              (QStringList{"dashboardSyncStarted: Dashboard sync started.",
                           "dashboardSyncFailed: Dashboard sync failed: missing credentials."}));
    EXPECT_FALSE(metrics(keyless.id).lastRunSucceeded);
    // The time shows that the failed run was recorded, since a false result alone could come from
    // empty metrics.
    EXPECT_TRUE(metrics(keyless.id).lastRunAt.has_value());
}

// A device list that fails, whether the peer refuses it or sends a page that is not to be read (a text too
// long to show, a raw control character inside a string), leaves the lists shown before in place.
TEST_F(DashboardFixture, DeviceListFailureAfterASuccessKeepsTheOldLists) {
    const std::string good = device("D1", "SER1", "S1");
    std::string oversized = device("D2", "SER2", "S1");
    // 27 is the length of the model text being replaced; 4097 characters are one over the limit of
    // 4096 named in the alert.
    oversized.replace(oversized.find("iPad Air 11-inch (M2) Wi-Fi"), 27, std::string(4097, 'M'));
    std::string withNul = device("D2", "SER2", "S1");
    // The length 6 is needed: a quote, D, three NULs and a quote. Without it the string would end
    // at the first NUL.
    withNul.replace(withNul.find("\"D2\""), 4, std::string("\"D\0\0\0\"", 6));
    // In the last case the expected offset is worked out from the page itself: it is the place of
    // the first NUL, which lies behind the whole of the good device.
    const struct {
        const char* name;
        std::optional<FakeApiServer::Reply> reply; // none: the peer serves `page`
        std::vector<std::string> page;
        QString alert;
    } cases[] = {
        {"HTTP 503",
         FakeApiServer::Reply{503, "{}"},
         {},
         QStringLiteral("Failed to load devices: API Error: HTTP 503")},
        {"a text of 4,097 characters",
         std::nullopt,
         {good, oversized},
         QStringLiteral("Failed to load devices: The server's answer could not be read: a device's \"deviceModel\" is "
                        "longer than 4096 characters.")},
        {"a raw NUL in a device id",
         FakeApiServer::Reply{200, page({good, withNul})},
         {},
         QStringLiteral("Failed to load devices: The server's answer could not be read: invalid JSON at offset %1.")
             .arg(page({good, withNul}).find('\0'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one organization and its store, so the old view and its work must be
        // gone before the server data changes. Each case starts with a good run, which gives the
        // lists that the failure must leave alone.
        view.reset();
        drainWorkInFlight();
        server.setDevices({good});
        server.setServers(servers({{"S1", "Main MDM"}}));
        makeView();
        showAndWait(orgA);
        ASSERT_EQ(view->deviceList().devices().size(), 1);
        const qsizetype indexed = indexRows(orgA.id).size();

        // A scripted reply answers one request, after which the server goes back to its own
        // devices; the good run of the next case depends on that.
        if (c.reply)
            server.script("GET", "/v1/orgDevices", *c.reply);
        else
            server.setDevices(c.page);
        syncAndWait();

        EXPECT_EQ(serials(view->deviceList().devices()), QStringList{"SER1"});
        EXPECT_EQ(view->deviceList().dmsList().size(), 1);
        EXPECT_TRUE(view->showError());
        EXPECT_EQ(view->errorAlertMessage(), c.alert);
        EXPECT_FALSE(metrics(orgA.id).lastRunSucceeded);
        EXPECT_EQ(auditTrail(orgA.id).last(),
                  QStringLiteral("dashboardSyncFailed: Dashboard sync failed while loading devices."));
        EXPECT_EQ(indexRows(orgA.id).size(), indexed); // the failed run touched no index row
        EXPECT_EQ(store->dmsCacheEntries(orgA.id)->size(), 1);
    }
}

TEST_F(DashboardFixture, ServerListFailureAlertsOnlyWhenNoServerListIsKnown) {
    server.setDevices({device("D1", "SER1", "S1")});
    server.setServers(servers({{"S1", "Main MDM"}}));
    makeView();

    // First run: the server list fails and none is known yet.
    server.script("GET", "/v1/mdmServers", FakeApiServer::Reply{500, "{}"});
    // The 500 is used up by this run, so the next one loads the list without further setup.
    showAndWait(orgA);
    EXPECT_TRUE(view->showError());
    EXPECT_EQ(view->errorAlertMessage(), QStringLiteral("Devices loaded, but server list failed: API Error: HTTP 500"));
    EXPECT_EQ(view->deviceList().devices().size(), 1);
    // A run succeeds when its devices were loaded; a missing server list raises the alert but does
    // not change the result in the metrics or the audit trail.
    EXPECT_TRUE(metrics(orgA.id).lastRunSucceeded);
    EXPECT_EQ(auditTrail(orgA.id).last(), QStringLiteral("dashboardSyncCompleted: Dashboard sync completed."));
    view->dismissError();

    // A run that loads the list, then a later failure: silent, the old list stays and still names devices.
    syncAndWait();
    ASSERT_EQ(view->deviceList().dmsList().size(), 1);
    server.script("GET", "/v1/mdmServers", FakeApiServer::Reply{500, "{}"});
    syncAndWait();
    EXPECT_FALSE(view->showError());
    EXPECT_EQ(view->errorMessage(), std::nullopt);
    EXPECT_EQ(view->deviceList().dmsList().size(), 1);
    EXPECT_EQ(view->deviceList().devices()[0].liveDMS, QStringLiteral("Main MDM"));
    EXPECT_TRUE(metrics(orgA.id).lastRunSucceeded);
}

TEST_F(DashboardFixture, FocusRequestIsAppliedOnceAndWaitsForAnExactSerial) {
    server.setDevices({device("D1", "SER1"), device("D2", "abc2")});
    makeView();
    showAndWait(orgA);

    // Found: tab, search text and selection follow; the same id again changes nothing.
    const QUuid found = QUuid::createUuid();
    view->setSelectedTab(1);
    view->applyFocusRequest(found, QStringLiteral("SER1"));
    EXPECT_EQ(view->selectedTab(), 0);
    EXPECT_EQ(view->searchText(), QStringLiteral("SER1"));
    EXPECT_EQ(view->selectedDeviceIDs(), QSet<QString>{"SER1"});
    EXPECT_EQ(view->lastAppliedFocusRequestID(), found);
    // Emptied so that a second application would show: it would select SER1 again.
    view->setSelectedDeviceIDs({});
    view->applyFocusRequest(found, QStringLiteral("SER1"));
    EXPECT_TRUE(view->selectedDeviceIDs().isEmpty());

    // Differs only in case: pending, tried again after each completed run until listed.
    const QUuid pending = QUuid::createUuid();
    view->applyFocusRequest(pending, QStringLiteral("ABC2"));
    EXPECT_EQ(view->lastAppliedFocusRequestID(), found);
    syncAndWait();
    EXPECT_EQ(view->lastAppliedFocusRequestID(), found);
    server.setDevices({device("D1", "SER1"), device("D2", "abc2"), device("D3", "ABC2")});
    syncAndWait();
    EXPECT_EQ(view->lastAppliedFocusRequestID(), pending);
    EXPECT_EQ(view->selectedDeviceIDs(), QSet<QString>{"ABC2"});
}

TEST_F(DashboardFixture, RefreshRequestStartsOneRunPerIdentity) {
    server.setDevices({device("D1", "SER1")});
    makeView();
    showAndWait(orgA);
    const QUuid id = QUuid::createUuid();
    // The first run came from showing the organization. Two requests with one id add a single run,
    // giving 2; a new id adds the third.
    view->applyRefreshRequest(id);
    view->applyRefreshRequest(id);
    ASSERT_TRUE(waitUntil([&] { return completedRuns(orgA.id) == 2; }));
    // Gives a wrongly started third run the chance to appear before the count is taken again.
    processEvents(20);
    EXPECT_EQ(completedRuns(orgA.id), 2);
    view->applyRefreshRequest(QUuid::createUuid());
    ASSERT_TRUE(waitUntil([&] { return completedRuns(orgA.id) == 3; }));
    EXPECT_EQ(server.count("GET", "/v1/mdmServers"), 3);
}

TEST_F(DashboardFixture, SwitchingOrganizationWhileAPageIsHeldBackKeepsEachRunToItsOwnOrganization) {
    server.setServers(servers({{"S1", "Main MDM"}}));
    // Each organization's run gets its own scripted page, in request order; A's answer is held back.
    FakeApiServer::Reply heldA{200, page({device("A1", "ASER1", "S1"), device("A2", "ASER2", "S1")})};
    heldA.held = true;
    server.script("GET", "/v1/orgDevices",
                  std::vector<FakeApiServer::Reply>{heldA, {200, page({device("B1", "BSER1", "S1")})}});
    // B asks for its servers first (A is held back) and gets them; A's later request fails.
    server.script(
        "GET", "/v1/mdmServers",
        std::vector<FakeApiServer::Reply>{{200, R"({"data":)" + servers({{"S9", "Bravo MDM"}}) + "}"}, {500, "{}"}});
    makeView();
    view->setOrganization(orgA);
    // Replies are handed out in request order, so B may not be shown until A's request has
    // arrived; otherwise B could be given the held page.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices") == 1; }));

    // Kept as a running flag, since an alert that was raised and dismissed again would not be seen
    // in the final state.
    bool alerted = false;
    QObject::connect(view.get(), &DashboardView::errorChanged, [&] { alerted = alerted || view->showError(); });
    view->setOrganization(orgB);
    ASSERT_TRUE(waitUntil([&] { return completedRuns(orgB.id) == 1; }));
    EXPECT_EQ(completedRuns(orgA.id), 0);
    EXPECT_FALSE(view->isLoading()); // A's superseded run does not keep B's view loading
    // A's run goes on from here with B on the screen: it asks for its servers, gets the 500 and
    // still has to finish its own rows, metrics and audit entry.
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return completedRuns(orgA.id) == 1; }));
    processEvents(10);

    // Nothing of A's run reached the view of B, and A's server failure raised no alert.
    EXPECT_EQ(view->item().id, orgB.id);
    EXPECT_EQ(serials(view->deviceList().devices()), QStringList{"BSER1"});
    EXPECT_FALSE(alerted);
    EXPECT_FALSE(view->isLoading());
    // Both organizations' rows are their own.
    EXPECT_EQ(indexRows(orgA.id).keys(), (QStringList{"A1", "A2"}));
    EXPECT_EQ(indexRows(orgB.id).keys(), QStringList{"B1"});
    EXPECT_EQ(indexRows(orgA.id)["A1"].organizationName, orgA.name);
    EXPECT_EQ(view->deviceList().dmsList().size(), 1);
    EXPECT_EQ(view->deviceList().dmsList()[0].name, QStringLiteral("Bravo MDM"));
    // A's server list failed and it never had one: its devices are indexed without a name.
    EXPECT_EQ(indexRows(orgA.id)["A1"].assignedServerName, QStringLiteral("-"));
    EXPECT_EQ(auditTrail(orgA.id).last(), QStringLiteral("dashboardSyncCompleted: Dashboard sync completed."));
    EXPECT_TRUE(metrics(orgA.id).lastRunSucceeded);
}

TEST_F(DashboardFixture, AnEmptyDeviceListPrunesTheOrganizationsIndexRowsOnly) {
    server.setDevices({device("D1", "SER1"), device("D2", "SER2")});
    makeView();
    // Both organizations get the same two devices, so their rows have equal device ids and differ
    // by organization. Acme is shown last, which makes it the one that syncAndWait runs for.
    showAndWait(orgB);
    showAndWait(orgA);
    ASSERT_EQ(indexRows(orgA.id).size(), 2);
    ASSERT_EQ(indexRows(orgB.id).size(), 2);

    server.setDevices({});
    syncAndWait();
    EXPECT_TRUE(view->deviceList().devices().isEmpty());
    EXPECT_TRUE(indexRows(orgA.id).isEmpty());
    EXPECT_EQ(indexRows(orgB.id).size(), 2);
}

TEST_F(DashboardFixture, AFocusRequestIsDroppedWhenAnotherOrganizationIsShown) {
    // Acme does not list SERX yet, so the request waits; Bravo lists a device of that serial.
    server.setDevices({device("D1", "SER1")});
    makeView();
    showAndWait(orgA);
    const QUuid request = QUuid::createUuid();
    view->applyFocusRequest(request, QStringLiteral("SERX"));
    ASSERT_EQ(view->lastAppliedFocusRequestID(), std::nullopt);

    // The server does not tell the two organizations apart, so Bravo's list now has the awaited
    // serial: a request still waiting would be applied here.
    server.setDevices({device("D1", "SER1"), device("D9", "SERX")});
    showAndWait(orgB);
    EXPECT_EQ(view->lastAppliedFocusRequestID(), std::nullopt);
    EXPECT_EQ(view->searchText(), QString());
    EXPECT_TRUE(view->selectedDeviceIDs().isEmpty());
    // Dropped, not just waiting: otherwise it would be applied once Acme's list has SERX.
    EXPECT_EQ(view->focusRequestID(), std::nullopt);

    // Asked again for the organization it names, it applies there.
    showAndWait(orgA);
    // The same id is accepted since it was not recorded as applied; a recorded one would be
    // ignored. SERX is already listed, so it applies at once.
    view->applyFocusRequest(request, QStringLiteral("SERX"));
    EXPECT_EQ(view->lastAppliedFocusRequestID(), request);
    EXPECT_EQ(view->selectedDeviceIDs(), QSet<QString>{"SERX"});
}

TEST_F(DashboardFixture, ReplacedDevicesUpdateRowsOptionListsAndServerCountsInStep) {
    server.setDevices({device("D1", "SER1", "S1"), device("D2", "SER2", "S1"), device("D3", "SER3", "S2"),
                       device("D4", "SER4", {}, false)});
    // S1 and S3 share a name on purpose: a device counts for a server by its id or by its live
    // name, so one on S1 counts for both.
    server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Lab MDM"}, {"S3", "Main MDM"}}));
    makeView();
    showAndWait(orgA);

    int listReplaced = 0;
    int optionSignals = 0;
    int countSignals = 0;
    int anyChange = 0;
    QList<QList<qsizetype>> updates;
    QObject::connect(&view->deviceList(), &DeviceListModel::deviceListReplaced, [&] { ++listReplaced; });
    QObject::connect(&view->deviceList(), &DeviceListModel::filterOptionsChanged, [&] { ++optionSignals; });
    QObject::connect(&view->deviceList(), &DeviceListModel::serverCountsChanged, [&] { ++countSignals; });
    QObject::connect(&view->deviceList(), &DeviceListModel::devicesChanged, [&] { ++anyChange; });
    QObject::connect(&view->deviceList(), &DeviceListModel::devicesUpdated,
                     [&](const QList<qsizetype>& p) { updates << p; });

    // Gives a copy, so a case can edit it without touching the list; the name hides the fixture's
    // device, which builds JSON.
    const auto device = [&](const QString& serial) {
        for (const MSPDevice& d : view->deviceList().devices())
            if (d.serialNumber == serial)
                return d;
        return MSPDevice{};
    };
    // Works the options and counts out again from the complete lists and compares them with those
    // the model keeps, so an update that misses a tally shows up after the case that caused it.
    const auto expectTalliesMatchTheList = [&] {
        const FilterOptions full = ::filterOptions(view->deviceList().devices(), view->deviceList().dmsList());
        const FilterOptions& kept = view->deviceList().filterOptions();
        EXPECT_EQ(kept.model, full.model);
        EXPECT_EQ(kept.storage, full.storage);
        EXPECT_EQ(kept.status, full.status);
        EXPECT_EQ(kept.source, full.source);
        EXPECT_EQ(kept.order, full.order);
        EXPECT_EQ(kept.dms, full.dms);
        QList<qsizetype> counted;
        for (const MDMServer& s : view->deviceList().dmsList())
            counted << serverDeviceCount(view->deviceList().devices(), s);
        EXPECT_EQ(view->deviceList().serverDeviceCounts(), counted);
    };
    expectTalliesMatchTheList();

    struct Case {
        const char* name;
        // A function, not a list, because the devices must be read when the case runs: the last
        // case undoes the model that the first one set.
        std::function<QList<MSPDevice>()> changed;
        QList<qsizetype> positions;
        bool options;
        bool counts;
    };
    const QList<Case> cases = {
        {"a new model value and a move to another server",
         [&] {
             // SER1 and SER3 are handed over in reverse, yet positions are expected in list order.
             // SER3 keeps its live name Lab MDM, so S2 still counts it while S1 gains it: the
             // counts go from 2, 1, 2 to 3, 1, 2.
             MSPDevice a = device("SER1");
             a.model = QStringLiteral("Mac Studio");
             MSPDevice c = device("SER3");
             c.assignedServerId = QStringLiteral("S1");
             return QList<MSPDevice>{c, a};
         },
         {0, 2},
         true,
         true},
        {"a live name counted in both rows of that name, and an unlisted serial skipped",
         [&] {
             // SER4 has no server id; the live name alone adds it to S1 and S3, giving 4, 1, 3.
             // SER2 under another serial finds no row, although its API id is listed: rows are
             // matched by serial.
             MSPDevice d = device("SER4");
             d.liveDMS = QStringLiteral("Main MDM");
             MSPDevice stranger = device("SER2");
             stranger.serialNumber = QStringLiteral("NOT-LISTED");
             return QList<MSPDevice>{stranger, d};
         },
         {3},
         false,
         true},
        {"storage only: no option or count change",
         [&] {
             // 1TB is a new storage value, so the option lists change, while the server counts
             // depend on live name and server id only.
             MSPDevice b = device("SER2");
             b.storage = QStringLiteral("1TB");
             MSPDevice b2 = device("SER1");
             b2.storage = QStringLiteral("1TB");
             return QList<MSPDevice>{b, b2};
         },
         {0, 1},
         true,
         false},
        {"the last value of a model goes away",
         [&] {
             // SER1 was the only Mac Studio, so that option has to vanish with it; a tally that
             // only ever grows would fail here.
             MSPDevice a = device("SER1");
             a.model = device("SER2").model;
             MSPDevice same = device("SER3"); // unchanged: no row update
             return QList<MSPDevice>{a, same};
         },
         {0},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updates.clear();
        optionSignals = countSignals = anyChange = 0;
        const QList<MSPDevice> changed = c.changed();
        view->deviceList().replaceDevices(changed);
        ASSERT_EQ(updates.size(), 1);
        EXPECT_EQ(updates.first(), c.positions);
        EXPECT_EQ(anyChange, 1); // existing observers still hear of it
        EXPECT_EQ(optionSignals > 0, c.options);
        EXPECT_EQ(countSignals > 0, c.counts);
        for (qsizetype p : c.positions) {
            const auto it = std::find_if(changed.cbegin(), changed.cend(), [&](const MSPDevice& d) {
                return d.serialNumber == view->deviceList().devices().at(p).serialNumber;
            });
            ASSERT_NE(it, changed.cend());
            EXPECT_EQ(view->deviceList().devices().at(p), *it);
        }
        expectTalliesMatchTheList();
    }
    EXPECT_EQ(serials(view->deviceList().devices()), (QStringList{"SER1", "SER2", "SER3", "SER4"}));
    EXPECT_EQ(view->deviceList().serverDeviceCounts(), (QList<qsizetype>{4, 1, 3}));

    // One device through replaceDevice takes the same path.
    MSPDevice d = device("SER2");
    d.mdmStatus = QStringLiteral("UNASSIGNED");
    updates.clear();
    view->deviceList().replaceDevice(d);
    EXPECT_EQ(updates, (QList<QList<qsizetype>>{{1}}));
    expectTalliesMatchTheList();
    // Counted over all the updates above: none of them fell back to replacing the whole list.
    EXPECT_EQ(listReplaced, 0);
}

// IMEIs sent as the API's lists reach the cross-organization index (and so the search and the export).
TEST_F(DashboardFixture, ImeiListsReachTheDeviceIndex) {
    // Two numbers in one list become one text joined by a comma and a space, in the device list
    // and in the index alike.
    server.setDevices({FakeApiServer::deviceResourceWithImeis("D1", "SER1", {"356789012345678", "356789012345679"})});
    makeView();
    showAndWait(orgA);
    ASSERT_EQ(view->deviceList().devices().size(), 1);
    EXPECT_EQ(view->deviceList().devices().first().imei, QStringLiteral("356789012345678, 356789012345679"));
    EXPECT_EQ(indexRows(orgA.id)["D1"].imei, QStringLiteral("356789012345678, 356789012345679"));
}

// Deleting the organization while its sync runs ends the run there: nothing more goes out with its token,
// whether the deletion comes while a device page or the access token is on its way, and nothing of the run
// is shown or written.
TEST_F(DashboardFixture, NothingIsAskedForAnOrganizationOnceItIsDeleted) {
    server.setDevices({device("D1", "SER1", "S1"), device("D2", "SER2", "S1"), device("D3", "SER3", "S1")}, 1);
    server.setServers(servers({{"S1", "Main MDM"}}));
    const struct {
        const char* name;
        const char* method;
        const char* path;
    } moments[] = {{"a page on its way", "GET", "/v1/orgDevices"},
                   {"the token on its way", "POST", "/auth/oauth2/v2/token"}};
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        const Item doomed = addOrganization(QStringLiteral("Doomed"));
        FakeApiServer::Reply held;
        held.held = true;
        // The held page links to a next one, so a run that carried on after the deletion would
        // have something to ask for.
        if (moment.method == std::string("GET"))
            held.body = R"({"data":[)" + device("D1", "SER1", "S1") + R"(],"links":{"next":")" + server.origin() +
                        R"(/v1/orgDevices?cursor=1"}})";
        server.script(moment.method, moment.path, held);
        makeView();
        bool alerted = false;
        QObject::connect(view.get(), &DashboardView::errorChanged, [&] { alerted = alerted || view->showError(); });
        view->setOrganization(doomed);
        ASSERT_TRUE(waitUntil([&] { return server.count(moment.method, moment.path) == 1; }));

        // Emptied after the awaited request arrived and before the deletion, so whatever is logged
        // from here on was asked for too late. It also restarts the count for the second moment.
        server.clearLog();
        ASSERT_TRUE(store->deleteOrganization(doomed.id));
        server.releaseHeld();
        // completedRuns cannot show the end here, because the deleted organization leaves no audit
        // events; the tracker of running work can.
        ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
        processEvents();

        EXPECT_EQ(server.requestLines(), QStringList());
        EXPECT_FALSE(view->isLoading());
        EXPECT_FALSE(alerted);
        // The started event went with the organization; an entry here would have been written by
        // the run after the deletion.
        EXPECT_TRUE(auditTrail(doomed.id).isEmpty());
        EXPECT_TRUE(indexRows(doomed.id).isEmpty());
    }
}
