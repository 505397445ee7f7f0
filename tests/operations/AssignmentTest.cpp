/*
 * Runs assigning and unassigning of the view's selected devices against a fake server, and checks
 * the requests sent, the pauses taken and the local state. Both operations send their activities,
 * update the local data, pause 4000 ms and then read the touched devices again. The tests hook
 * into that pause through opSleeper.onSleep, since the refetch afterwards may overwrite what the
 * operation wrote locally. Each test picks devices by serial number, while requests, cache rows
 * and index rows go by device id. The request log is cleared after loading, so the counts belong
 * to the operation.
 */
#include "OperationsFixture.h"

#include "operations/DeviceAssignment.h"

class AssignmentTest : public OperationsFixture {
protected:
    // D1..D5: D1, D2 unassigned; D3 on S1; D4 assigned with no server id (its lookup answers S2); D5 unassigned.
    void SetUp() override {
        // The devices and D4's lookup answer must be in place before the organization is shown,
        // since that loads the list and fills the cache. Clearing the log last keeps those loading
        // requests out of activities() and deviceReads().
        OperationsFixture::SetUp();
        server.setDevices({unassigned("D1", "SER1"), unassigned("D2", "SER2"), device("D3", "SER3", "S1"),
                           device("D4", "SER4"), unassigned("D5", "SER5")});
        server.setAssignedServer("D4", "S2", "Lab MDM");
        makeOperationsView();
        showAndWait(orgA);
        server.clearLog();
    }
    // The three places an operation changes: the view's list, the cache rows and the index rows,
    // the maps keyed by device id. The defaulted comparison covers all of them, so one EXPECT_EQ
    // can prove that nothing moved.
    struct Snapshot {
        QList<MSPDevice> devices;
        QMap<QString, DeviceDMSCacheEntry> cache;
        QMap<QString, GlobalDeviceIndexEntry> index;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() const { return {view->deviceList().devices(), cacheRows(orgA.id), indexRows(orgA.id)}; }
};

TEST_F(AssignmentTest, AssignSendsOneRequestAndUpdatesEverythingBeforeTheRefetch) {
    // A live-lookup row for D2 becomes a mapping row; D4 is hidden by the search and still assigned.
    DeviceDMSCacheEntry old{
        0,   orgA.id, "D2", "SER2", QStringLiteral("S9"), "Old MDM", clock.now().addDays(-3), kResolutionLiveLookup,
        true};
    // The old row differs from the expected one in server, name, source and time, so the checks on
    // D2 below prove that the row was overwritten and not merely kept.
    ASSERT_TRUE(store->upsertDmsCacheEntry(old));
    view->setSearchText(QStringLiteral("SER"));
    select({"SER1", "SER2", "SER4"});
    // Narrowing the search after selecting hides SER2 and SER4 but leaves them selected. The
    // request must follow the selection, not the visible rows.
    view->setSearchText(QStringLiteral("SER1"));

    std::optional<Snapshot> beforeRefetch;
    QStringList readsBeforeRefetch;
    // The hook runs inside the pause, after the local update and before the first read. Taking the
    // snapshot once keeps a later pause from replacing it.
    opSleeper.onSleep = [&](qint64 ms) {
        if (ms == 4000 && !beforeRefetch) {
            beforeRefetch = snapshot();
            readsBeforeRefetch = deviceReads();
        }
    };
    const qsizetype from = opSleeper.sleeps().size();
    // The rows must carry exactly this time, so the test clock has to stand still between here and
    // the moment they are written.
    const QDateTime assignedAt = clock.now();
    runTask(assignSelectedDevices(view.get(), MDMServer{"S2", "Lab MDM"}));

    // One request carries all three devices. D4 is already on S2 according to the peer and is sent
    // all the same.
    EXPECT_EQ(activities(), (QList<Activity>{{"ASSIGN_DEVICES", "S2", {"D1", "D2", "D4"}}}));
    EXPECT_EQ(sleepsSince(from), QList<qint64>{4000});
    ASSERT_TRUE(beforeRefetch);
    EXPECT_TRUE(readsBeforeRefetch.isEmpty());
    for (const QString id : {"D1", "D2", "D4"}) {
        SCOPED_TRACE(id.toStdString());
        const MSPDevice& d = *std::find_if(beforeRefetch->devices.cbegin(), beforeRefetch->devices.cend(),
                                           [&](const MSPDevice& x) { return x.apiID == id; });
        EXPECT_EQ(d.mdmStatus, "ASSIGNED");
        EXPECT_EQ(d.assignedServerId, "S2");
        EXPECT_EQ(d.liveDMS, "Lab MDM");
        const DeviceDMSCacheEntry& row = beforeRefetch->cache.value(id);
        EXPECT_EQ(row.resolutionSource, "mapping");
        EXPECT_EQ(row.assignedServerID, "S2");
        EXPECT_EQ(row.assignedServerName, "Lab MDM");
        EXPECT_FALSE(row.needsRefresh);
        EXPECT_EQ(row.resolvedAt, assignedAt);
        EXPECT_EQ(beforeRefetch->index.value(id).mdmStatus, "ASSIGNED");
        EXPECT_EQ(beforeRefetch->index.value(id).assignedServerName, "Lab MDM");
    }
    // Untouched: the unselected devices and their rows.
    EXPECT_EQ(beforeRefetch->devices.at(4), snapshot().devices.at(4));
    // D5 has no server and therefore no row, which makes four rows for five devices.
    EXPECT_EQ(beforeRefetch->cache.size(), 4); // D3 (sync) + the three

    // The refetch read each device once, after the pause, and the API's answer stands.
    EXPECT_EQ(deviceReads(), (QStringList{"D1", "D2", "D4"}));
    EXPECT_EQ(find("SER1")->mdmStatus, "ASSIGNED");
    EXPECT_EQ(find("SER1")->liveDMS, "Lab MDM");
    EXPECT_EQ(cacheRows(orgA.id).value("D2").resolutionSource, "mapping");
    EXPECT_FALSE(view->showError());
    EXPECT_EQ(view->selectedDeviceIDs(), (QSet<QString>{"SER1", "SER2", "SER4"}));
}

TEST_F(AssignmentTest, AssignToAServerNamedDashUpdatesDevicesButWritesNoCacheRow) {
    select({"SER1"});
    // The peer accepts the activity without moving the device, so the refetch would bring back the
    // old state. The name is therefore caught during the pause.
    server.setApplyActivities(false);
    std::optional<QString> nameBeforeRefetch;
    opSleeper.onSleep = [&](qint64) { nameBeforeRefetch = find("SER1")->liveDMS; };
    runTask(assignSelectedDevices(view.get(), MDMServer{"S3", "-"}));
    EXPECT_EQ(nameBeforeRefetch, "-");
    EXPECT_FALSE(cacheRows(orgA.id).contains("D1"));
}

TEST_F(AssignmentTest, NoSelectionDoesNothing) {
    runTask(assignSelectedDevices(view.get(), MDMServer{"S1", "Main MDM"}));
    runTask(unassignSelectedDevices(view.get()));
    EXPECT_TRUE(activities().isEmpty());
    EXPECT_FALSE(view->showError());
}

TEST_F(AssignmentTest, RejectedAssignChangesNothingAndReadsNothing) {
    select({"SER1", "SER3"});
    // Taken once and compared after every case, so a change left behind by one refusal would also
    // show in the cases that follow.
    const Snapshot before = snapshot();
    struct Case {
        const char* name;
        FakeApiServer::Reply reply;
        QString text; // the alert's message, or its start for transport failures
        bool prefix;
    };
    const QList<Case> cases = {
        {"400", answer(400, R"({"errors":[{"status":"400"}]})"), "Assign failed: API Error: 400", false},
        {"409", answer(409, R"({"errors":[{"status":"409"}]})"), "Assign failed: API Error: 409", false},
        {"422", answer(422, R"({"errors":[{"status":"422"}]})"), "Assign failed: API Error: 422", false},
        {"429", throttled("5"), "Assign failed: API Error: 429", false},
        {"500 not JSON", answer(500, "<html>oops</html>"), "Assign failed: API Error: 500", false},
        // Cut short, the refusal may come through as its status or as a broken connection: a failure either way.
        {"truncated", {.status = 422, .body = R"({"errors":[{"sta)", .truncated = true}, "Assign failed: ", true},
        {"hang", {.status = 201, .hang = true}, "Assign failed: The request timed out.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the answer that never comes needs a short time-out; no other request may race one.
        view->setTransferTimeout(c.reply.hang ? 400 : 0);
        server.clearLog();
        // One reply is scripted and one POST is expected below: a refused assignment is not sent
        // again, not even after a 429 or a 500.
        server.script("POST", "/v1/orgDeviceActivities", c.reply);
        runTask(assignSelectedDevices(view.get(), MDMServer{"S2", "Lab MDM"}));
        ASSERT_TRUE(view->showError());
        const QString message = view->errorAlertMessage();
        EXPECT_TRUE(c.prefix ? message.startsWith(c.text) : message == c.text) << message.toStdString();
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(deviceReads().isEmpty());
        EXPECT_EQ(server.count("POST", "/v1/orgDeviceActivities"), 1);
        // Without this, the alert of one case would satisfy the showError() check of the next.
        view->dismissError();
    }
}

TEST_F(AssignmentTest, UnassignGroupsByServerPausesAfterEachRequestAndUpdatesBeforeTheRefetch) {
    // Two D3-like devices on S1 and S2 besides the lookup device D4 and the ignored unassigned D5.
    server.setDevices({device("D1", "SER1", "S2"), unassigned("D2", "SER2"), device("D3", "SER3", "S1"),
                       device("D4", "SER4"), unassigned("D5", "SER5"), device("D6", "SER6", "S1")});
    // Replaces the five devices loaded in SetUp with these six. D4's lookup answer from SetUp
    // still stands, so D4 resolves to S2.
    syncAndWait();
    server.clearLog();
    select({"SER1", "SER3", "SER4", "SER5", "SER6"});

    std::optional<Snapshot> beforeRefetch;
    opSleeper.onSleep = [&](qint64 ms) {
        if (ms == 4000)
            beforeRefetch = snapshot();
    };
    const qsizetype from = opSleeper.sleeps().size();
    runTask(unassignSelectedDevices(view.get()));

    // D4 alone lacks a server id while being assigned, so it needs a lookup. With several devices
    // selected the inspector adds no lookup of its own, and the count is exactly one.
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/D4/assignedServer"), 1);
    // The groups come in the order of their first device: D1 puts S2 ahead of S1. D4 joins the S2
    // group once its lookup has answered, and D5 is left out.
    EXPECT_EQ(activities(),
              (QList<Activity>{{"UNASSIGN_DEVICES", "S2", {"D1", "D4"}}, {"UNASSIGN_DEVICES", "S1", {"D3", "D6"}}}));
    // 250 ms follows each of the two requests; the 4000 ms pause comes once, after both.
    EXPECT_EQ(sleepsSince(from), (QList<qint64>{250, 250, 4000}));
    ASSERT_TRUE(beforeRefetch);
    for (const QString id : {"D1", "D3", "D4", "D6"}) {
        SCOPED_TRACE(id.toStdString());
        // Unassigning drops the cache row altogether, whereas the index row stays and changes its
        // status.
        EXPECT_FALSE(beforeRefetch->cache.contains(id));
        EXPECT_EQ(beforeRefetch->index.value(id).mdmStatus, "UNASSIGNED");
    }
    // Unassigned locally, the server and name stay until the refetch replaces the device.
    const MSPDevice d1 = *std::find_if(beforeRefetch->devices.cbegin(), beforeRefetch->devices.cend(),
                                       [](const MSPDevice& x) { return x.apiID == "D1"; });
    EXPECT_EQ(d1.mdmStatus, "UNASSIGNED");
    EXPECT_EQ(d1.assignedServerId, "S2");
    EXPECT_EQ(d1.liveDMS, "Lab MDM");
    EXPECT_EQ(deviceReads(), (QStringList{"D1", "D3", "D4", "D6"}));
    EXPECT_EQ(find("SER1")->assignedServerId, std::nullopt);
    EXPECT_EQ(find("SER1")->liveDMS, std::nullopt);
    EXPECT_FALSE(view->showError());
}

TEST_F(AssignmentTest, UnassignAlertsNameTheFailuresAndTheUnresolvedDevices) {
    server.setDevices(
        {device("D1", "SER1", "S2"), device("D3", "SER3", "S1"), device("D4", "SER4"), device("D7", "SER7")});
    syncAndWait();
    // Scripts as many identical refusals as lookups are expected. With one too few, the last
    // lookup would get the peer's normal answer and the device would resolve after all.
    const auto failLookup = [&](const char* id, int status, int lookups = 1) {
        server.script("GET", std::string("/v1/orgDevices/") + id + "/assignedServer",
                      std::vector<FakeApiServer::Reply>(lookups, answer(status, R"({"errors":[]})")));
    };
    const QString note = QStringLiteral("1 device(s) could not be resolved and were not unassigned: SER4");
    struct Case {
        const char* name;
        QStringList selection;
        std::function<void()> arrange;
        QString alert;          // empty: no alert
        QStringList unassigned; // serials shown "UNASSIGNED" before the refetch
    };
    const QList<Case> cases = {
        // A single selected device is looked up by the inspector too; both lookups are refused.
        {"only an unresolved device",
         {"SER4"},
         [&] { failLookup("D4", 429, 2); },
         "Unassign failed: No selected devices have an assigned server ID.\n\n" + note,
         {}},
        {"one server fails",
         {"SER1", "SER3"},
         [&] {
             // Replies are used up in request order. D1 comes first, so S2 gets the 201 and S1 the
             // 409, which is why the alert names S1 and only SER1 is shown as unassigned.
             server.script("POST", "/v1/orgDeviceActivities", {answer(201), answer(409)});
         },
         "Some devices failed to unassign. First error: Server S1: API Error: 409",
         {"SER1"}},
        {"every server fails",
         {"SER1", "SER3"},
         [&] {
             // S2 is asked first and gets the 500. The alert tells that first error and leaves the
             // 503 out.
             server.script("POST", "/v1/orgDeviceActivities", {answer(500), answer(503)});
         },
         "Unassign failed: Server S2: API Error: 500",
         {}},
        {"success and an unresolved device", {"SER3", "SER4"}, [&] { failLookup("D4", 503); }, note, {"SER3"}},
        {"a failure and an unresolved device",
         {"SER1", "SER4", "SER7"},
         [&] {
             // D4 stays unresolved while D7's lookup gives S1. Two requests remain: S2 with D1 is
             // accepted, S1 with D7 is refused, and the alert joins both kinds of trouble.
             failLookup("D4", 404);
             server.setAssignedServer("D7", "S1", "Main MDM");
             server.script("POST", "/v1/orgDeviceActivities", {answer(201), answer(422)});
         },
         "Some devices failed to unassign. First error: Server S1: API Error: 422\n\n" + note,
         {"SER1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepted activities leave the peer's devices as they were, so the sync that follows
        // gives every case the same assigned devices to start from.
        server.setApplyActivities(false);
        syncAndWait();
        // The replies must be scripted before the selection, because selecting a single device
        // starts the inspector's own lookup, which uses up the first one.
        c.arrange();
        select(c.selection);
        if (c.selection.size() == 1) {
            // The inspector's reads end first, so the lookups take their answers in a known order.
            ASSERT_TRUE(waitUntil([&] {
                const QString& date = view->inspector().realAssignmentDate();
                return date != kInspectorChecking && date != kInspectorLoading;
            }));
        }
        QStringList shownUnassigned;
        // All devices start out assigned, so a status of "UNASSIGNED" during the pause can only
        // come from this operation. If no such pause takes place, the list stays empty, as the
        // cases without a success expect.
        opSleeper.onSleep = [&](qint64 ms) {
            if (ms != 4000)
                return;
            for (const MSPDevice& d : view->deviceList().devices())
                if (d.mdmStatus == "UNASSIGNED")
                    shownUnassigned << d.serialNumber;
        };
        runTask(unassignSelectedDevices(view.get()));
        EXPECT_EQ(view->showError(), !c.alert.isEmpty());
        if (!c.alert.isEmpty()) {
            EXPECT_EQ(view->errorAlertMessage(), c.alert);
        }
        EXPECT_EQ(shownUnassigned, c.unassigned);
        view->dismissError();
    }
    // At most five serials are named and the rest are counted: 7 - 5 gives "2 more".
    EXPECT_EQ(unresolvedDevicesText({"A", "B", "C", "D", "E", "F", "G"}),
              "7 device(s) could not be resolved and were not unassigned: A, B, C, D, E and 2 more");
}
