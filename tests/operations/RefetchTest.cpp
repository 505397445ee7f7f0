/*
 * Checks how devices are read again after an assignment, comparing the view's device list with the
 * cache and index rows in the store. The refetch runs either on its own or through
 * assignSelectedDevices, which posts the activity, writes its local result, pauses four seconds
 * and then reads the devices. Devices are loaded with showAndWait first, and the server's answers
 * are scripted before the operation starts. Time is virtual, so the pause appears in the sleeper's
 * list and in row timestamps without a real wait.
 */
#include "OperationsFixture.h"

#include "operations/DeviceAssignment.h"
#include "operations/RefetchAfterAssignment.h"

class RefetchTest : public OperationsFixture {
protected:
    void SetUp() override {
        OperationsFixture::SetUp();
        // Made after the base set-up, which installs the operations' sleeper and gives the server
        // S1, S2 and S3, the names that server ids resolve to below.
        makeOperationsView();
    }
};

TEST_F(RefetchTest, EachAnswerIsFoldedInAndOnlyASuccessfulReadChangesADevice) {
    // Every device starts assigned to S1 with a cached name; D7 is not in the list.
    std::vector<std::string> list;
    for (int i = 1; i <= 6; ++i)
        list.push_back(device("D" + std::to_string(i), "SER" + std::to_string(i), "S1"));
    server.setDevices(list);
    showAndWait(orgA);
    ASSERT_EQ(cacheRows(orgA.id).size(), 6);
    const QMap<QString, DeviceDMSCacheEntry> rowsBefore = cacheRows(orgA.id);
    const QList<MSPDevice> devicesBefore = view->deviceList().devices();
    // Puts an hour between the loaded rows and the refetch, so a rewritten row cannot carry the
    // same resolvedAt as the old one.
    clock.advance(std::chrono::hours(1));

    struct Case {
        const char* id;
        FakeApiServer::Reply reply;
        QString status;
        std::optional<QString> server;
        std::optional<QString> name;
        QString storage;
        std::optional<QString> cachedName; // none: no row
    };
    // S9 is not among the server's MDM servers, so D2 loses its name and its row, while D1 takes
    // Lab MDM from S2. D3 becomes unassigned: name and row go although the answer still carries
    // S1. D5's blank capacity counts as none, so 128GB stays. D6's capacity arrives with a leading
    // space and, through the JSON escape, a trailing line break, and is trimmed to 1TB.
    const QList<Case> cases = {
        {"D1", answer(200, attributesBody("D1", "ASSIGNED", "S2", "256GB")), "ASSIGNED", "S2", "Lab MDM", "256GB",
         "Lab MDM"},
        {"D2", answer(200, attributesBody("D2", "ASSIGNED", "S9", "")), "ASSIGNED", "S9", std::nullopt, "128GB",
         std::nullopt},
        {"D3", answer(200, attributesBody("D3", "UNASSIGNED", "S1", "")), "UNASSIGNED", "S1", std::nullopt, "128GB",
         std::nullopt},
        {"D4", answer(500, "{}"), "ASSIGNED", "S1", "Main MDM", "128GB", "Main MDM"},
        {"D5", answer(200, attributesBody("D5", "ASSIGNED", "S1", "   ")), "ASSIGNED", "S1", "Main MDM", "128GB",
         "Main MDM"},
        {"D6", answer(200, attributesBody("D6", "ASSIGNED", "S3", " 1TB\\n")), "ASSIGNED", "S3", "-", "1TB",
         "Main MDM"},
    };
    QStringList ids;
    for (const Case& c : cases) {
        server.script("GET", std::string("/v1/orgDevices/") + c.id, c.reply);
        ids << c.id;
    }
    // The unlisted id sits in the middle, giving D1, D2, D7, D3 and so on, to show that the ids
    // after it are still read and folded in.
    ids.insert(2, "D7");
    server.clearLog();
    const qsizetype from = opSleeper.sleeps().size();
    runTask(refreshDevicesAfterAssignment(view.get(), ids, 4));

    // The argument 4 is in seconds and the sleeper counts milliseconds. Seven ids share one pause;
    // there is none per device.
    EXPECT_EQ(sleepsSince(from), QList<qint64>{4000});
    EXPECT_EQ(deviceReads(), (QStringList{"D1", "D2", "D7", "D3", "D4", "D5", "D6"}));
    const QMap<QString, DeviceDMSCacheEntry> rows = cacheRows(orgA.id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The serial is built from the id's digits: D4 gives SER4.
        const MSPDevice* d = find(QStringLiteral("SER") + QString(c.id).mid(1));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->mdmStatus, c.status);
        EXPECT_EQ(d->assignedServerId, c.server);
        EXPECT_EQ(d->liveDMS, c.name);
        EXPECT_EQ(d->storage, c.storage);
        // Asks contains first, because value() on a missing row returns a default entry that would
        // look like a row with an empty name.
        EXPECT_EQ(rows.contains(c.id) ? std::optional(rows.value(c.id).assignedServerName) : std::nullopt,
                  c.cachedName);
        EXPECT_EQ(indexRows(orgA.id).value(c.id).mdmStatus, c.status);
    }
    // A failed read leaves the device and its row exactly as they were; an answered "-" server keeps the row.
    EXPECT_EQ(*find("SER4"), devicesBefore.at(3));
    EXPECT_EQ(rows.value("D4"), rowsBefore.value("D4"));
    EXPECT_EQ(rows.value("D6"), rowsBefore.value("D6"));
    // A fresh mapping row for the device the API moved.
    EXPECT_EQ(rows.value("D1").resolutionSource, "mapping");
    // The row is stamped after the pause. A time taken when the refetch was called would be four
    // seconds behind the clock.
    EXPECT_EQ(rows.value("D1").resolvedAt, clock.now());
    EXPECT_EQ(view->deviceList().devices().size(), 6); // D7 was read and discarded, never added
}

TEST_F(RefetchTest, AnEmptyListReturnsAtOnceAndIdsGoOutPercentEncoded) {
    server.setDevices({unassigned("D 7?#%/x", "SER 7")});
    showAndWait(orgA);
    server.clearLog();
    const qsizetype from = opSleeper.sleeps().size();
    // With no ids the refetch ends before its pause as well as before any request.
    runTask(refreshDevicesAfterAssignment(view.get(), {}, 4));
    EXPECT_TRUE(sleepsSince(from).isEmpty());
    EXPECT_TRUE(server.requests().empty());

    select({"SER 7", "not listed"}); // two ids: the inspector reads nothing
    // The assignment runs the refetch itself, so this one call produces both the activity and the
    // device read checked below.
    runTask(assignSelectedDevices(view.get(), MDMServer{"S1", "Main MDM"}));
    EXPECT_EQ(activities(), (QList<Activity>{{"ASSIGN_DEVICES", "S1", {"D 7?#%/x"}}}));
    // deviceReads() would miss this id: it accepts paths with three slashes, and the slash inside
    // the id makes four. The path is matched decoded, while target keeps the form that was sent.
    const auto reads = server.requests("GET", "/v1/orgDevices/D 7?#%/x");
    ASSERT_EQ(reads.size(), 1u);
    // Left unencoded, the question mark would start a query, the hash a fragment and the slash
    // another path segment.
    EXPECT_EQ(reads.front().target, "/v1/orgDevices/D%207%3F%23%25%2Fx");
}

TEST_F(RefetchTest, BulkCompletionRefetchesInATaskOfItsOwn) {
    server.setDevices({unassigned("D1", "SER1"), unassigned("D2", "SER2")});
    showAndWait(orgA);
    server.clearLog();
    // The list has D2 unassigned, so the name awaited below can only come from this answer's S2.
    server.script("GET", "/v1/orgDevices/D2", answer(200, attributesBody("D2", "ASSIGNED", "S2", "")));
    refreshDevicesAfterAssignment(view.get(), {"D2"}, 4); // returns at once
    EXPECT_TRUE(deviceReads().isEmpty());
    // The refetch is not awaited, so the test waits for its effect on the device instead.
    ASSERT_TRUE(waitUntil([&] { return find("SER2")->liveDMS == QStringLiteral("Lab MDM"); }));
    EXPECT_EQ(deviceReads(), QStringList{"D2"});
    EXPECT_EQ(cacheRows(orgA.id).value("D2").assignedServerID, "S2");
}

TEST_F(RefetchTest, AnAssignmentFinishingForAnotherOrganizationWritesOnlyItsOwnRows) {
    server.setDevices({unassigned("D1", "SER1"), unassigned("D2", "SER2")});
    // Both organizations are served by this one server. Its devices stay unassigned, so an
    // ASSIGNED under orgB could only have leaked from orgA's operation.
    server.setApplyActivities(false);
    showAndWait(orgA);
    select({"SER1", "SER2"});
    FakeApiServer::Reply slow = answer(201, R"({"data":{"type":"orgDeviceActivities","id":"A1"}})");
    // The held reply keeps the operation waiting in its POST while the view changes organization.
    slow.held = true;
    server.script("POST", "/v1/orgDeviceActivities", slow);
    // The API has applied it by the time the refetch reads.
    server.script("GET", "/v1/orgDevices/D1", answer(200, attributesBody("D1", "ASSIGNED", "S2", "")));
    server.script("GET", "/v1/orgDevices/D2", answer(200, attributesBody("D2", "ASSIGNED", "S2", "")));

    QCoro::Task<> task = assignSelectedDevices(view.get(), MDMServer{"S2", "Lab MDM"});
    // The request must be out before the switch, or the operation would not be caught halfway.
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/v1/orgDeviceActivities") == 1; }));
    view->setOrganization(orgB); // the other organization's sync starts meanwhile
    server.releaseHeld();
    runTask(std::move(task));
    // Waits for orgB's sync to finish, since its devices and index rows are only meaningful to
    // check after that.
    ASSERT_TRUE(waitUntil([&] { return completedRuns(orgB.id) > 0 && !view->isLoading(); }));

    // Its own organization's rows, from the request and the refetch.
    EXPECT_EQ(cacheRows(orgA.id).value("D1").assignedServerName, "Lab MDM");
    EXPECT_EQ(cacheRows(orgA.id).value("D2").assignedServerName, "Lab MDM");
    EXPECT_EQ(indexRows(orgA.id).value("D1").mdmStatus, "ASSIGNED");
    EXPECT_EQ(deviceReads(), (QStringList{"D1", "D2"}));
    // Nothing in the other organization's view or rows.
    EXPECT_EQ(view->item().id, orgB.id);
    for (const MSPDevice& d : view->deviceList().devices())
        EXPECT_EQ(d.mdmStatus, "UNASSIGNED") << d.serialNumber.toStdString();
    EXPECT_TRUE(cacheRows(orgB.id).isEmpty());
    EXPECT_EQ(indexRows(orgB.id).value("D1").mdmStatus, "UNASSIGNED");
    EXPECT_FALSE(view->showError());
}

TEST_F(RefetchTest, OperationsGoOnForTheirOrganizationAfterTheDashboardCloses) {
    server.setDevices({unassigned("D1", "SER1"), device("D2", "SER2", "S1")});
    showAndWait(orgA);
    select({"SER1", "SER2"});
    FakeApiServer::Reply slow = answer(201, "{}");
    slow.held = true;
    server.script("POST", "/v1/orgDeviceActivities", slow);
    for (const char* id : {"D1", "D2"})
        server.script("GET", std::string("/v1/orgDevices/") + id,
                      answer(200, attributesBody(id, "ASSIGNED", "S2", "")));
    server.clearLog();

    QCoro::Task<> task = assignSelectedDevices(view.get(), MDMServer{"S2", "Lab MDM"});
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/v1/orgDeviceActivities") == 1; }));
    // Destroys the view the operation was given while its POST is still unanswered, so everything
    // after this has to work without it.
    view.reset();
    QString localRow;
    // The hook runs as a sleep begins, before time moves on. The 4000 ms pause is the refetch's,
    // so the rows seen here are those written by the assignment alone. It is set before the reply
    // is released so that the pause cannot be missed.
    opSleeper.onSleep = [&](qint64 ms) {
        if (ms == 4000)
            localRow =
                cacheRows(orgA.id).value("D1").assignedServerName + "/" + indexRows(orgA.id).value("D1").mdmStatus;
    };
    server.releaseHeld();
    runTask(std::move(task));
    EXPECT_EQ(localRow, "Lab MDM/ASSIGNED"); // the local update, before the second read

    // The request was accepted: the rows are written, the devices read again and the API's answer stored.
    EXPECT_EQ(deviceReads(), (QStringList{"D1", "D2"}));
    for (const QString id : {"D1", "D2"}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(cacheRows(orgA.id).value(id).assignedServerName, "Lab MDM");
        EXPECT_EQ(indexRows(orgA.id).value(id).assignedServerName, "Lab MDM");
        EXPECT_EQ(indexRows(orgA.id).value(id).mdmStatus, "ASSIGNED");
    }
}

TEST_F(RefetchTest, AnAssignedAnswerWithoutAServerIdLearnsItFromTheRelationshipOrKeepsWhatItHad) {
    // Apple's device reads name the server only as a link.
    server.setDeviceShape(FakeApiServer::DeviceShape::Apple);
    std::vector<std::string> list;
    for (int i = 1; i <= 6; ++i)
        list.push_back(unassigned("D" + std::to_string(i), "SER" + std::to_string(i)));
    server.setDevices(list);
    showAndWait(orgA);
    select({"SER1", "SER2", "SER3", "SER4", "SER5", "SER6"});

    const auto relationship = [](const std::string& id) {
        return "/v1/orgDevices/" + id + "/relationships/assignedServer";
    };
    struct Case {
        const char* id;
        std::vector<std::pair<std::string, FakeApiServer::Reply>> scripts;
        QString status;
        std::optional<QString> server;
        std::optional<QString> name;
        std::optional<QString> cached; // "server/name/source", none: no row
        int relationshipReads;
    };
    // D1 runs on the server's own answers and learns S2 from the relationship. For D2 the
    // relationship read fails and for D3 it names no server, so both keep the S2 just assigned.
    // D5's relationship says S1, which wins over the requested S2. D4 is unassigned and D6's
    // answer already has a server id, so neither needs the relationship read.
    const QList<Case> cases = {
        {"D1", {}, "ASSIGNED", "S2", "Lab MDM", "S2/Lab MDM/mapping", 1},
        {"D2", {{relationship("D2"), answer(500)}}, "ASSIGNED", "S2", "Lab MDM", "S2/Lab MDM/mapping", 1},
        {"D3",
         {{relationship("D3"), answer(200, R"({"data":null})")}},
         "ASSIGNED",
         "S2",
         "Lab MDM",
         "S2/Lab MDM/mapping",
         1},
        {"D4",
         {{"/v1/orgDevices/D4", answer(200, attributesBody("D4", "UNASSIGNED", "", ""))}},
         "UNASSIGNED",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         0},
        {"D5",
         {{relationship("D5"), answer(200, R"({"data":{"type":"mdmServers","id":"S1"}})")}},
         "ASSIGNED",
         "S1",
         "Main MDM",
         "S1/Main MDM/mapping",
         1},
        {"D6",
         {{"/v1/orgDevices/D6", answer(200, attributesBody("D6", "ASSIGNED", "S2", ""))}},
         "ASSIGNED",
         "S2",
         "Lab MDM",
         "S2/Lab MDM/mapping",
         0},
    };
    for (const Case& c : cases)
        for (const auto& [path, reply] : c.scripts)
            server.script("GET", path, reply);
    server.clearLog();
    const QDateTime assignedAt = clock.now();
    runTask(assignSelectedDevices(view.get(), MDMServer{"S2", "Lab MDM"}));
    // The four seconds tell the two writers apart: a row from the assignment carries assignedAt, a
    // row from the refetch the time now.
    ASSERT_EQ(clock.now(), assignedAt.addSecs(4));

    // Relationship reads do not appear here, because their longer paths have more than three
    // slashes.
    EXPECT_EQ(deviceReads(), (QStringList{"D1", "D2", "D3", "D4", "D5", "D6"}));
    const QMap<QString, DeviceDMSCacheEntry> rows = cacheRows(orgA.id);
    const QMap<QString, GlobalDeviceIndexEntry> index = indexRows(orgA.id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const MSPDevice* d = find(QStringLiteral("SER") + QString(c.id).mid(1));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->mdmStatus, c.status);
        EXPECT_EQ(d->assignedServerId, c.server);
        EXPECT_EQ(d->liveDMS, c.name);
        const DeviceDMSCacheEntry row = rows.value(c.id);
        EXPECT_EQ(rows.contains(c.id) ? std::optional(row.assignedServerID.value_or(QString()) + "/" +
                                                      row.assignedServerName + "/" + row.resolutionSource)
                                      : std::nullopt,
                  c.cached);
        // A device without a name is indexed as "-", as D4 is here, while its cache row is gone
        // altogether.
        EXPECT_EQ(index.value(c.id).assignedServerName, c.name.value_or("-"));
        EXPECT_EQ(index.value(c.id).mdmStatus, c.status);
        EXPECT_EQ(server.count("GET", relationship(c.id)), c.relationshipReads);
    }
    // A server learnt anew writes a fresh row; a device whose server could not be learnt keeps the
    // assignment's row as it was.
    EXPECT_EQ(rows.value("D1").resolvedAt, clock.now());
    EXPECT_EQ(rows.value("D2").resolvedAt, assignedAt);
    EXPECT_EQ(rows.value("D3").resolvedAt, assignedAt);

    // A device the dashboard does not list is read, but its server is not asked for.
    server.script("GET", "/v1/orgDevices/D9", answer(200, attributesBody("D9", "ASSIGNED", "", "")));
    runTask(refreshDevicesAfterAssignment(view.get(), {"D9"}, 4));
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/D9"), 1);
    EXPECT_EQ(server.count("GET", relationship("D9")), 0);
}

TEST_F(RefetchTest, AMissingKeyIsReportedAtOnceNotAfterThePause) {
    server.setDevices({device("D1", "SER1", "S1")});
    showAndWait(orgA);
    // The key is removed only after the devices have loaded, so the refetch is the first to miss
    // it.
    runTask(secrets.remove(OrganizationCredentialStore::accountName(orgA.id)));
    server.clearLog();
    const qsizetype from = opSleeper.sleeps().size();
    refreshDevicesAfterAssignment(view.get(), {"D1"}, 4);
    // The refetch is not awaited here either; the alert is the sign that it has got as far as
    // looking for the key.
    ASSERT_TRUE(waitUntil([&] { return view->showError(); }));
    EXPECT_EQ(view->errorAlertMessage(),
              "Missing private key for Acme Schools. Open organization settings and re-enter credentials.");
    EXPECT_TRUE(sleepsSince(from).isEmpty()); // no pause before the alert, and none after it
    EXPECT_TRUE(deviceReads().isEmpty());
}
