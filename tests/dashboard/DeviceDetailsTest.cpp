/*
 * Checks what selecting a device does: a load fills the inspector texts, looks up the assigned
 * server, counts the outcome in the organization's metrics and writes a found name into the device
 * list, the cache and the index. The tests script replies on the fake server, build the view, wait
 * for a first sync, then select serials and wait for settled(). Held replies fix the order in
 * which overlapping loads and syncs finish, so those cases do not hang on timing. The last test
 * compares date texts across locales.
 */
#include "DashboardFixture.h"
#include "common/WorkTracker.h"

namespace {
// A load counts as done when the assignment date has left both placeholders; "N/A" is a settled
// value. Selecting a device must put a placeholder back at once, or a wait started right after it
// would pass on the previous load's date. Callers read the other inspector texts straight
// afterwards, so those must be written no later than the date.
bool settled(const DashboardView* view) {
    const QString& date = view->inspector().realAssignmentDate();
    return date != kInspectorChecking && date != kInspectorLoading;
}
} // namespace

TEST_F(DashboardFixture, InspectorOutcomesSetTextsMetricsAndWriteBack) {
    struct Case {
        const char* name;
        std::optional<FakeApiServer::Reply> lookupReply; // none: the peer names server S7
        QString dmsText;
        qint64 success, rateLimited, unavailable, failed;
        bool cached;
    };
    // The status says 200 but the answer is cut short, so the client meets a transport failure
    // rather than an HTTP error.
    FakeApiServer::Reply truncated{200, "{}"};
    truncated.truncated = true;
    // A 429 adds to two counters, rate limited and failed, while a 404 counts as unavailable and
    // not as failed. The three unsuccessful lookups show a dash and leave no cache row.
    const QList<Case> cases = {
        {"200", std::nullopt, "Live MDM", 1, 0, 0, 0, true},
        {"429", FakeApiServer::Reply{429, "{}", {{"Retry-After", "30"}}}, "-", 0, 1, 0, 1, false},
        {"404", FakeApiServer::Reply{404, "{}"}, "-", 0, 0, 1, 0, false},
        {"transport failure", truncated, "-", 0, 0, 0, 1, false},
    };
    server.setDevices({device("D1", "SER1")});
    server.setAssignedServer("D1", "S7", "Live MDM");
    makeView();
    showAndWait(orgA);
    // The baseline: the sync alone sets no live name, so the one found after the loop comes from
    // an inspector lookup.
    ASSERT_EQ(view->deviceList().devices()[0].liveDMS, std::nullopt);

    qint64 lookups = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the row written in the 200 round would still be there in the 429 round, and
        // the entry count would be 1 instead of 0.
        store->deleteDmsCacheEntry(orgA.id, QStringLiteral("D1"));
        // The counters add up over the rounds, so differences are compared: in the 404 round
        // lookupCount goes from 2 to 3.
        const OrganizationSyncMetrics before = metrics(orgA.id);
        if (c.lookupReply)
            server.script("GET", "/v1/orgDevices/D1/assignedServer", *c.lookupReply);
        // The same serial is used in each round; emptying the selection first makes picking it a
        // real change that starts a new load.
        view->setSelectedDeviceIDs({});
        view->setSelectedDeviceIDs({QStringLiteral("SER1")});
        // Read without waiting, so the placeholders must be set within the selection call itself.
        EXPECT_EQ(view->inspector().realActivationLock(), kInspectorChecking);
        EXPECT_EQ(view->inspector().realAppleCare(), kInspectorChecking);
        ASSERT_TRUE(waitUntil([&] { return settled(view.get()); }));

        const OrganizationSyncMetrics m = metrics(orgA.id);
        EXPECT_EQ(m.lookupCount, before.lookupCount + 1);
        EXPECT_EQ(m.lookupSuccessCount - before.lookupSuccessCount, c.success);
        EXPECT_EQ(m.rateLimit429Count - before.rateLimit429Count, c.rateLimited);
        EXPECT_EQ(m.lookupUnavailableCount - before.lookupUnavailableCount, c.unavailable);
        EXPECT_EQ(m.lookupFailedCount - before.lookupFailedCount, c.failed);
        EXPECT_EQ(view->inspector().realAssignedDMS(), c.dmsText);
        // These three texts are the same in all four rounds: a failed server lookup must not spoil
        // the other rows.
        EXPECT_EQ(view->inspector().realActivationLock(), QStringLiteral("OFF"));
        EXPECT_EQ(view->inspector().realAppleCare(), QStringLiteral("Unavailable"));
        EXPECT_EQ(view->inspector().realAssignmentDate(), QStringLiteral("N/A"));
        EXPECT_EQ(store->dmsCacheEntries(orgA.id)->size(), c.cached ? 1 : 0);
        ++lookups;
    }
    // The success wrote the name into the list, the cache (live lookup) and the index; later failures kept it.
    EXPECT_EQ(view->deviceList().devices()[0].liveDMS, QStringLiteral("Live MDM"));
    EXPECT_EQ(view->deviceList().devices()[0].assignedServerId, QStringLiteral("S7"));
    EXPECT_EQ(indexRows(orgA.id)["D1"].assignedServerName, QStringLiteral("Live MDM"));
    EXPECT_EQ(view->deviceList().devices()[0].storage, QStringLiteral("128GB"));
    // The total is 4, one per round, so neither the first sync nor a retry after the 429 added a
    // lookup.
    EXPECT_EQ(metrics(orgA.id).lookupCount, lookups);
}

TEST_F(DashboardFixture, ASupersededInspectorLoadWritesNothingMore) {
    server.setDevices({device("D1", "SER1"), device("D2", "SER2")});
    server.setAssignedServer("D1", "S1", "First MDM");
    server.setAssignedServer("D2", "S2", "Second MDM");
    makeView();
    showAndWait(orgA);

    FakeApiServer::Reply slow{200, R"({"data":)" + device("D1", "SER1") + "}"};
    slow.held = true;
    server.script("GET", "/v1/orgDevices/D1", slow);
    view->setSelectedDeviceIDs({QStringLiteral("SER1")});
    // Without this wait the second selection could come before the first request went out, and
    // there would be no held load to supersede.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices/D1") == 1; }));
    view->setSelectedDeviceIDs({QStringLiteral("SER2")});
    ASSERT_TRUE(waitUntil([&] { return settled(view.get()); }));
    // Let the first load's held answer arrive and be dropped: the first load is the only work still
    // running, and it ends once its answer is in.
    EXPECT_FALSE(WorkTracker::viewBound().isIdle());
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([] { return WorkTracker::viewBound().isIdle(); }));

    EXPECT_EQ(view->inspector().realAssignedDMS(), QStringLiteral("Second MDM"));
    // The one lookup is D2's. D1's load stopped at its held answer and did not go on to ask for
    // its server, as the zero count below confirms.
    EXPECT_EQ(metrics(orgA.id).lookupCount, 1);
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/D1/assignedServer"), 0);
    const auto cache = store->dmsCacheEntries(orgA.id).value();
    // Guards the access to cache[0].
    ASSERT_EQ(cache.size(), 1);
    EXPECT_EQ(cache[0].deviceAPIID, QStringLiteral("D2"));

    // Two devices selected: no inspector load, placeholders back.
    view->setSelectedDeviceIDs({QStringLiteral("SER1"), QStringLiteral("SER2")});
    EXPECT_EQ(view->inspector().realAssignedDMS(), kInspectorLoading);
    EXPECT_EQ(view->inspector().realAppleCare(), kInspectorLoading);
}

TEST_F(DashboardFixture, AnInspectorRefreshDuringTheServerFetchSurvivesTheEndOfTheSync) {
    server.setDevices({device("D1", "SER1")});
    server.setAssignedServer("D1", "S7", "Live MDM");
    makeView();
    showAndWait(orgA);

    // The next run holds its server list back; the device list is already shown while it waits.
    FakeApiServer::Reply heldServers{200, R"({"data":)" + servers({{"S1", "Main MDM"}}) + "}"};
    heldServers.held = true;
    server.script("GET", "/v1/mdmServers", heldServers);
    // showAndWait has already completed a run, so waiting for a count above zero would pass at
    // once.
    const qsizetype runsBefore = completedRuns(orgA.id);
    view->startSync();
    // The first request belonged to showAndWait; the second is the held one, so the run is now
    // waiting at its server fetch.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/mdmServers") == 2; }));
    view->setSelectedDeviceIDs({QStringLiteral("SER1")});
    ASSERT_TRUE(waitUntil([&] { return settled(view.get()); }));
    // Shows that the inspector finished while the run was still open, which is the overlap under
    // test.
    ASSERT_TRUE(view->isLoading());
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return completedRuns(orgA.id) > runsBefore; }));
    processEvents();

    ASSERT_EQ(view->deviceList().devices().size(), 1);
    // The run's server list names just S1, and its devices were fetched before the lookup. Putting
    // that older copy back at the end would lose S7 and its name.
    EXPECT_EQ(view->deviceList().devices()[0].assignedServerId, QStringLiteral("S7"));
    EXPECT_EQ(view->deviceList().devices()[0].liveDMS, QStringLiteral("Live MDM"));
    EXPECT_EQ(indexRows(orgA.id)["D1"].assignedServerName, QStringLiteral("Live MDM"));
}

// The table's Date column and the inspector's assignment date write a date the same way: the locale's own
// abbreviated date, not one order for every language.
TEST_F(DashboardFixture, TableDatesAndInspectorDatesFollowTheLocale) {
    const struct {
        QLocale locale;
        const char* text;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "Mar 1, 2024"},
        {QLocale(QLocale::German, QLocale::Germany), "1. M\u00e4rz 2024"},
        {QLocale(QLocale::French, QLocale::France), "1 mars 2024"},
        {QLocale(QLocale::Japanese, QLocale::Japan), "2024\u5e743\u67081\u65e5"},
    };
    // Pins the day: 10:20:30Z and 12:00:00Z are both 1 March in UTC, but a zone twelve or more
    // hours ahead would move the second to 2 March.
    const TimeZoneScope utc("UTC");
    server.setDevices({device("D1", "SER1")}); // added 2024-03-01T10:20:30Z
    makeView();
    showAndWait(orgA);
    // A default-constructed QLocale takes the default locale of that moment. The destructor puts
    // it back even when a failed ASSERT leaves the test early.
    const struct Restore {
        QLocale saved;
        ~Restore() { QLocale::setDefault(saved); }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(c.locale.name()));
        // Reaches only QLocale objects constructed from here on. A locale or text kept from the
        // first round would still give "Mar 1, 2024" in the German one.
        QLocale::setDefault(c.locale);
        server.script("GET", "/v1/orgDevices/D1/deviceManagementService",
                      FakeApiServer::Reply{200, R"({"data":{"attributes":{"assignedDate":"2024-03-01T12:00:00Z"}}})"});
        // Selecting the device anew makes the inspector load and format its date under the new
        // locale.
        view->setSelectedDeviceIDs({});
        view->setSelectedDeviceIDs({QStringLiteral("SER1")});
        ASSERT_TRUE(waitUntil([&] { return settled(view.get()); }));
        const DeviceListModel& list = view->deviceList();
        EXPECT_EQ(list.index(0, int(DeviceColumn::Date)).data().toString(), QString::fromUtf8(c.text));
        EXPECT_EQ(view->inspector().realAssignmentDate(), QString::fromUtf8(c.text));
    }
}
