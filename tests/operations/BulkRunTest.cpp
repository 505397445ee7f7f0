/*
 * Drives the model behind the bulk assignment sheet through whole runs against a fake server, from
 * entered serial numbers to the closing status text. A run matches the serials with the given
 * devices, cuts the matches into batches of at most 200 and posts them, one request per batch when
 * assigning and one per server when unassigning. The fixture builds the model and records what it
 * reports: status texts, progress, ids handed on for a refetch, and requests to close. Requests
 * are read back from the server's log and pauses from the test sleeper. These records add up over
 * a test, so a test with several runs clears what it wants to count afresh.
 */
#include "dashboard/DashboardFixture.h"

#include "operations/BulkAssignment.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// The serial is always "SER-" plus the id, which lets tests write one from the other. The defaults
// give an assigned device without a server id, the kind that needs a lookup when unassigning.
MSPDevice makeDevice(const QString& id, const QString& status = QStringLiteral("ASSIGNED"),
                     std::optional<QString> server = std::nullopt) {
    MSPDevice d;
    d.apiID = id;
    d.serialNumber = QStringLiteral("SER-") + id;
    d.mdmStatus = status;
    d.assignedServerId = std::move(server);
    return d;
}

QList<MSPDevice> numberedDevices(int n) {
    QList<MSPDevice> list;
    for (int i = 0; i < n; ++i)
        list << makeDevice(QStringLiteral("D%1").arg(i), QStringLiteral("ASSIGNED"), QStringLiteral("S1"));
    return list;
}

// A count of -1 takes everything up to the end, so ids(devices, 400) on 450 devices gives the last
// 50.
QStringList ids(const QList<MSPDevice>& devices, qsizetype from = 0, qsizetype count = -1) {
    QStringList out;
    for (const MSPDevice& d : devices.mid(from, count))
        out << d.apiID;
    return out;
}

// One assignment activity as the peer received it.
struct Activity {
    QString type;
    QString server;
    QStringList devices;
    // The device lists are compared in order, so a batch with the right ids in another sequence is
    // a mismatch.
    bool operator==(const Activity&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Activity. It prints the number of devices and the first 60 characters of their ids, because a
// batch may hold 200.
void PrintTo(const Activity& a, std::ostream* os) {
    *os << a.type.toStdString() << " " << a.server.toStdString() << " [" << a.devices.size() << "] "
        << a.devices.join(QLatin1Char(',')).left(60).toStdString();
}
} // namespace

class BulkRunFixture : public DashboardFixture {
protected:
    // A model of the sheet as the dashboard builds it, with everything it reports recorded.
    std::unique_ptr<BulkAssignmentModel> makeModel(const Item& item, QList<MSPDevice> devices) {
        // The sheet is offered one server, S1. The completion callback writes into the fixture, so
        // a model must not outlive its test.
        auto model = std::make_unique<BulkAssignmentModel>(
            context, item, QList<MDMServer>{{QStringLiteral("S1"), QStringLiteral("Main MDM")}}, std::move(devices),
            [this](QStringList ids) { completions << ids; });
        model->setCoordinator(&coordinator);
        BulkAssignmentModel* m = model.get();
        // The signal says only that something changed. The lambda therefore keeps the last text
        // and progress in its own captures, starting from the model's present values, and records
        // real differences. The initial status is never recorded, and a text repeated without
        // another in between counts once.
        QObject::connect(m, &BulkAssignmentModel::changed,
                         [this, m, text = m->statusMessage(), value = m->progress()]() mutable {
                             if (text != m->statusMessage())
                                 statuses << (text = m->statusMessage());
                             if (value != m->progress())
                                 progressValues << (value = m->progress());
                         });
        // Neither connection has a receiver object, so both last until the model is destroyed.
        QObject::connect(m, &BulkAssignmentModel::dismissRequested, [this] { ++dismissals; });
        return model;
    }
    // Remembers how many pauses were recorded before, so that runSleeps() covers the latest run
    // alone, and returns once the run has ended.
    void run(BulkAssignmentModel& model) {
        sleepsBefore = sleeper.sleeps().size();
        runTask(model.performBulkOperation());
    }
    QList<qint64> runSleeps() const { return sleeper.sleeps().mid(sleepsBefore); }
    // Rebuilds the activities from the bodies the server logged, in the order of arrival. After
    // clearLog() the earlier ones are gone from the result.
    QList<Activity> activities() const {
        QList<Activity> out;
        for (const auto& r : server.requests("POST", "/v1/orgDeviceActivities")) {
            const QJsonObject data =
                QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object()[QStringLiteral("data")].toObject();
            Activity a;
            a.type = data[QStringLiteral("attributes")].toObject()[QStringLiteral("activityType")].toString();
            const QJsonObject rel = data[QStringLiteral("relationships")].toObject();
            a.server = rel[QStringLiteral("mdmServer")]
                           .toObject()[QStringLiteral("data")]
                           .toObject()[QStringLiteral("id")]
                           .toString();
            for (const QJsonValue v : rel[QStringLiteral("devices")].toObject()[QStringLiteral("data")].toArray())
                a.devices << v.toObject()[QStringLiteral("id")].toString();
            out << a;
        }
        return out;
    }

    // One entry for each call of the completion callback, so comparing with a single-entry list
    // also proves that it was called once.
    QList<QStringList> completions;
    QStringList statuses;
    QList<double> progressValues;
    // Counts over all models of a test. In a test with several sheets, an unchanged number means
    // that the later ones stayed open.
    int dismissals = 0;
    qsizetype sleepsBefore = 0;
};

// 450 matched devices go out in batches of 200, 200 and 50 in the order of the device list, with the
// batch pause after each; a clean run hands every matched id to the refetch and closes the sheet.
TEST_F(BulkRunFixture, AssignsInBatchesOfTwoHundred) {
    // Ten more devices than are entered, so sending the whole list instead of the matches would
    // show.
    const QList<MSPDevice> devices = numberedDevices(460);
    auto model = makeModel(orgA, devices);
    QStringList entered;
    // The serials go in backwards, with SER-D10 twice and one unknown entry: 452 lines for 450
    // devices. The expected batches below still run from D0 to D449 without a repeat.
    for (int i = 449; i >= 0; --i)
        entered << QStringLiteral("SER-D%1").arg(i);
    entered << QStringLiteral("SER-D10") << QStringLiteral("NOT-A-DEVICE");
    model->setCsvText(entered.join(QLatin1Char('\n')));
    EXPECT_FALSE(model->canStart()); // no server chosen yet
    model->setSelectedServerID(QStringLiteral("S1"));
    ASSERT_TRUE(model->canStart());

    run(*model);
    const QStringList matched = ids(devices, 0, 450);
    EXPECT_EQ(activities(),
              (QList<Activity>{{QStringLiteral("ASSIGN_DEVICES"), QStringLiteral("S1"), matched.mid(0, 200)},
                               {QStringLiteral("ASSIGN_DEVICES"), QStringLiteral("S1"), matched.mid(200, 200)},
                               {QStringLiteral("ASSIGN_DEVICES"), QStringLiteral("S1"), matched.mid(400)}}));
    EXPECT_EQ(statuses,
              (QStringList{QStringLiteral("Processing batch 1 of 3..."), QStringLiteral("Processing batch 2 of 3..."),
                           QStringLiteral("Processing batch 3 of 3...")}));
    // Fatal, because the next lines index the list. Three values also mean that the start of the
    // run was not reported as a progress change of its own.
    ASSERT_EQ(progressValues.size(), 3);
    EXPECT_DOUBLE_EQ(progressValues[0], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(progressValues[1], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(progressValues[2], 1.0);
    EXPECT_EQ(runSleeps(), (QList<qint64>{500, 500, 500}));
    EXPECT_EQ(completions, QList<QStringList>{matched});
    EXPECT_EQ(dismissals, 1);
    EXPECT_FALSE(model->isProcessing());
}

// A failing batch counts its devices, the others still go out; the sheet stays open with the closing text
// and the refetch gets the ids that went through. When nothing goes through there is no refetch.
TEST_F(BulkRunFixture, FailedBatchesKeepTheSheetOpen) {
    const QList<MSPDevice> devices = numberedDevices(450);
    // Turns D0 into SER-D0 and so on, joined with commas; the first test uses line breaks, and
    // both separate serials.
    const QString text =
        ids(devices).replaceInStrings(QStringLiteral("D"), QStringLiteral("SER-D")).join(QLatin1Char(','));
    const FakeApiServer::Reply accepted{201, R"({"data":{"type":"orgDeviceActivities","id":"a"}})"};
    const FakeApiServer::Reply refused{500, "{}"};

    // One reply per batch in sending order, so the refused batch is the second one, D200 to D399.
    server.script("POST", "/v1/orgDeviceActivities", {accepted, refused, accepted});
    auto model = makeModel(orgA, devices);
    model->setCsvText(text);
    model->setSelectedServerID(QStringLiteral("S1"));
    run(*model);
    EXPECT_EQ(activities().size(), 3);
    // The first 200 ids and the last 50; the refused 200 in the middle are not handed on.
    EXPECT_EQ(completions, QList<QStringList>{ids(devices, 0, 200) + ids(devices, 400)});
    EXPECT_EQ(model->statusMessage(),
              QStringLiteral("Completed with 200 failed device operation(s). Review your credentials, DMS selection, "
                             "and current assignment state, then retry."));
    EXPECT_EQ(dismissals, 0);
    EXPECT_FALSE(model->isProcessing());
    EXPECT_TRUE(model->canStart()); // the user may run again

    completions.clear();
    server.clearLog();
    server.script("POST", "/v1/orgDeviceActivities", {refused, refused, refused});
    run(*model);
    EXPECT_EQ(activities().size(), 3);
    EXPECT_TRUE(completions.isEmpty());
    // 200 + 200 + 50 from this run. The 200 failures of the first run must not be carried over,
    // which would make it 650.
    EXPECT_TRUE(model->statusMessage().startsWith(QStringLiteral("Completed with 450 failed device operation(s).")));
    EXPECT_EQ(dismissals, 0);
}

// Unassign groups each batch by server (a lookup finds the server of an assigned device without one), with
// 300 ms after each group and 500 ms after the batch. Devices whose server nobody can name are reported,
// and a run that had nothing to send is not a success.
TEST_F(BulkRunFixture, UnassignGroupsByServer) {
    server.setAssignedServer("U4", "S2", "Lab MDM");
    const QList<MSPDevice> devices = {
        makeDevice(QStringLiteral("U1"), QStringLiteral("ASSIGNED"), QStringLiteral("S1")),
        makeDevice(QStringLiteral("U2"), QStringLiteral("ASSIGNED"), QStringLiteral("S2")),
        makeDevice(QStringLiteral("U3"), QStringLiteral("UNASSIGNED"), QStringLiteral("S1")),
        makeDevice(QStringLiteral("U4"), QStringLiteral("ASSIGNED")),
        makeDevice(QStringLiteral("U5"), QStringLiteral("UNASSIGNED")),
        makeDevice(QStringLiteral("U6"), QStringLiteral("ASSIGNED"), QStringLiteral("S1")),
    };
    auto model = makeModel(orgA, devices);
    model->setOperation(BulkOperation::Unassign);
    model->setCsvText(QStringLiteral("SER-U1\nSER-U2\nSER-U3\nSER-U4\nSER-U5\nSER-U6"));
    ASSERT_TRUE(model->canStart()); // no server needed to unassign
    run(*model);
    // U3 is marked unassigned but has a server id, and is sent all the same. U4 joins S2 through
    // its lookup, and U5, with neither, is in no request.
    EXPECT_EQ(activities(), (QList<Activity>{{QStringLiteral("UNASSIGN_DEVICES"),
                                              QStringLiteral("S1"),
                                              {QStringLiteral("U1"), QStringLiteral("U3"), QStringLiteral("U6")}},
                                             {QStringLiteral("UNASSIGN_DEVICES"),
                                              QStringLiteral("S2"),
                                              {QStringLiteral("U2"), QStringLiteral("U4")}}}));
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/U4/assignedServer"), 1);
    // A device that is unassigned and has no server id is passed over without asking the peer.
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/U5/assignedServer"), 0);
    EXPECT_EQ(
        statuses,
        (QStringList{QStringLiteral("Processing batch 1 of 1..."), QStringLiteral("Resolving assigned servers..."),
                     QStringLiteral("Unassigning 3 device(s)..."), QStringLiteral("Unassigning 2 device(s)...")}));
    // Two groups with 300 ms after each, then 500 ms for the one batch.
    EXPECT_EQ(runSleeps(), (QList<qint64>{300, 300, 500}));
    // The refetch gets all matched devices of the batch, including U5, for which nothing was sent.
    EXPECT_EQ(completions, QList<QStringList>{ids(devices)});
    EXPECT_EQ(dismissals, 1);

    // An assigned device whose lookup fails is counted and named in the status line; the sheet stays.
    completions.clear();
    server.clearLog();
    QList<MSPDevice> withUnknown = devices;
    withUnknown << makeDevice(QStringLiteral("U7"), QStringLiteral("ASSIGNED")); // the peer answers 404
    auto second = makeModel(orgA, withUnknown);
    second->setOperation(BulkOperation::Unassign);
    second->setCsvText(QStringLiteral("SER-U1,SER-U7"));
    run(*second);
    // The single request is the one for U1; U7 has no server to be grouped under.
    EXPECT_EQ(activities().size(), 1);
    EXPECT_EQ(second->statusMessage(),
              QStringLiteral("Completed. Skipped 1 device(s) whose assigned server could not be resolved."));
    // U7 is handed to the refetch although it was skipped.
    EXPECT_EQ(completions, (QList<QStringList>{{QStringLiteral("U1"), QStringLiteral("U7")}}));
    // Still the one from the first sheet: a run that skipped an unresolved device does not close
    // its own.
    EXPECT_EQ(dismissals, 1);

    // Every batch skipped: the skip text per batch, nothing sent, no refetch, and no success.
    completions.clear();
    statuses.clear();
    server.clearLog();
    QList<MSPDevice> idle;
    QStringList serials;
    // 250 devices make two batches, of 200 and 50. The "Processing batch 2" text comes between the
    // two skip texts, which is why the recorder sees the skip text twice.
    for (int i = 0; i < 250; ++i) {
        idle << makeDevice(QStringLiteral("N%1").arg(i), QStringLiteral("UNASSIGNED"));
        serials << idle.last().serialNumber;
    }
    auto third = makeModel(orgA, idle);
    third->setOperation(BulkOperation::Unassign);
    third->setCsvText(serials.join(QLatin1Char('\n')));
    run(*third);
    EXPECT_TRUE(activities().isEmpty());
    EXPECT_EQ(statuses.count(QStringLiteral("Unassign skipped: No devices in this batch had an assigned server ID.")),
              2);
    EXPECT_EQ(third->statusMessage(),
              QStringLiteral("Nothing was unassigned: none of the matched devices had an assigned server ID."));
    EXPECT_TRUE(completions.isEmpty());
    EXPECT_EQ(dismissals, 1);
    // Skipped batches count towards progress, so the bar still reaches its end.
    EXPECT_DOUBLE_EQ(third->progress(), 1.0);
}

// Runs that stop before sending anything leave the sheet open with the reason.
TEST_F(BulkRunFixture, StopsBeforeAnyRequest) {
    const Item keyless = addOrganization(QStringLiteral("Keyless"), false);
    const QList<MSPDevice> devices = numberedDevices(3);
    struct Case {
        Item item;
        QString serials;
        QString status;
        bool keyringLocked = false;
    };
    // The last case enters a serial beyond the three devices and one that differs from SER-D0 only
    // in case. Neither is found, so the match is case-sensitive.
    const Case cases[] = {
        {keyless, QStringLiteral("SER-D0"),
         QStringLiteral("Missing private key. Re-enter credentials for this organization.")},
        // A locked keyring is not a missing key.
        {orgA, QStringLiteral("SER-D0"), SecretResult::lockedText(), true},
        {orgA, QStringLiteral("SER-D9\nser-d0"),
         QStringLiteral("Error: None of the entered serial numbers were found in your synced list.")},
    };
    for (const Case& c : cases) {
        // Set anew for every case, so the lock of the second is lifted before the third, which has
        // to get past the key to reach the serial check.
        secrets.setLocked(c.keyringLocked);
        auto model = makeModel(c.item, devices);
        model->setCsvText(c.serials);
        model->setSelectedServerID(QStringLiteral("S1"));
        run(*model);
        EXPECT_EQ(model->statusMessage(), c.status);
        EXPECT_FALSE(model->isProcessing());
    }
    EXPECT_TRUE(activities().isEmpty());
    EXPECT_TRUE(completions.isEmpty());
    EXPECT_EQ(dismissals, 0);
}

// An import replaces the text; a file too large, not UTF-8 or unreadable leaves it and says why.
TEST_F(BulkRunFixture, ImportReplacesOrExplains) {
    const QDir dir(makeScratchFolder());
    // The file is closed when the helper returns, so its bytes are written out before the path
    // reaches importFile().
    const auto put = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    auto model = makeModel(orgA, numberedDevices(3));
    model->setCsvText(QStringLiteral("TYPED-SERIAL"));

    // Only the first column is taken, so "iPad" does not appear. The heading "Serial" is kept like
    // any other entry; it matches no device in a run.
    model->importFile(put("first.csv", "Serial,Model\r\nSER-D0,iPad\r\nSER-D1,iPad\r\n"));
    EXPECT_EQ(model->parsedSerials(),
              (QStringList{QStringLiteral("Serial"), QStringLiteral("SER-D0"), QStringLiteral("SER-D1")}));
    model->importFile(put("second.txt", "\xef\xbb\xbfSER-D2\n"));
    EXPECT_EQ(model->parsedSerials(), QStringList{QStringLiteral("SER-D2")}); // replaced, byte-order mark dropped
    EXPECT_EQ(model->statusMessage(), kBulkInitialStatus);

    struct Refusal {
        QString path;
        QString status;
    };
    // One byte over the limit, the smallest size that must be refused.
    QByteArray big(kBulkImportLimitBytes + 1, 'A');
    // The two text cases break UTF-8 differently: \xe9 is not followed by the continuation bytes
    // it calls for, and \xc3 opens a two-byte character that the end of the file cuts off.
    const Refusal refusals[] = {
        {put("huge.csv", big), QStringLiteral("Couldn't import huge.csv: the file is larger than 10 MB.")},
        {put("latin1.csv", "SER-\xe9\xe9\xe9\n"),
         QStringLiteral("Couldn't import latin1.csv: the file is not UTF-8 text.")},
        {put("cut.csv", "SER-D0\n\xc3"), QStringLiteral("Couldn't import cut.csv: the file is not UTF-8 text.")},
        {dir.filePath(QStringLiteral("missing.csv")), QStringLiteral("Couldn't import missing.csv: it is not a file.")},
    };
    for (const Refusal& r : refusals) {
        model->importFile(r.path);
        EXPECT_EQ(model->statusMessage(), r.status);
        EXPECT_EQ(model->csvText(), QStringLiteral("SER-D2\n")); // unchanged
    }
    // Exactly at the limit is still read.
    big.chop(1);
    model->importFile(put("limit.csv", big));
    // The file holds nothing but ASCII letters, so the number of characters in the text equals the
    // number of bytes read.
    EXPECT_EQ(model->csvText().size(), kBulkImportLimitBytes);
}

// The organization is deleted while the first of three batches is on its way: the run sends no further
// batch in its name.
TEST_F(BulkRunFixture, AnOrganizationDeletedDuringTheRunGetsNoFurtherBatch) {
    const QList<MSPDevice> devices = numberedDevices(450);
    auto model = makeModel(orgA, devices);
    QStringList entered;
    for (const MSPDevice& d : devices)
        entered << d.serialNumber;
    model->setCsvText(entered.join(QLatin1Char('\n')));
    model->setSelectedServerID(QStringLiteral("S1"));
    ASSERT_TRUE(model->canStart());
    // A held reply keeps its request open until releaseHeld(), which gives the test a fixed moment
    // to delete the organization in the middle of a run.
    FakeApiServer::Reply held{200, "{}"};
    held.held = true;
    server.script("POST", "/v1/orgDeviceActivities", held);

    bool ended = false;
    // The run is started without waiting, since the test has to act while it is suspended;
    // runTask() would return only at its end. The pointers are passed as parameters because a
    // coroutine keeps its own copies of those, while captures would vanish with the temporary
    // lambda.
    [](BulkAssignmentModel* m, bool* done) -> QCoro::Task<> {
        co_await m->performBulkOperation();
        *done = true;
    }(model.get(), &ended);
    // The deletion must wait until the first request has arrived, or the run could stop before
    // sending anything.
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/v1/orgDeviceActivities") == 1; }));
    // The log is emptied with the first batch already in it, so the empty list expected at the end
    // rules out every further request, not just further batches.
    server.clearLog();
    ASSERT_TRUE(store->deleteOrganization(orgA.id));
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_EQ(server.requestLines(), QStringList());
    EXPECT_FALSE(model->isProcessing());
}

// The organization is deleted (its record, then its key, as a window deletes it) while one of the run's
// requests is on its way. That request is read to its answer and told as the server answered it; nothing
// more is sent, nothing is handed to a refetch, and the model offers no further run.
TEST_F(BulkRunFixture, AnOrganizationDeletedDuringTheRunIsToldWithWhatTheServerAccepted) {
    const FakeApiServer::Reply accepted{201, R"({"data":{"type":"orgDeviceActivities","id":"a"}})"};
    const FakeApiServer::Reply refused{500, "{}"};
    FakeApiServer::Reply heldAccepted = accepted;
    heldAccepted.held = true;
    FakeApiServer::Reply heldRefused{409, "{}"};
    heldRefused.held = true;
    // S1 has U1 and U3, S2 has U2. The first request thus covers two devices, and the deletion
    // catches the run with the S2 group unsent.
    const QList<MSPDevice> twoServers = {
        makeDevice(QStringLiteral("U1"), QStringLiteral("ASSIGNED"), QStringLiteral("S1")),
        makeDevice(QStringLiteral("U2"), QStringLiteral("ASSIGNED"), QStringLiteral("S2")),
        makeDevice(QStringLiteral("U3"), QStringLiteral("ASSIGNED"), QStringLiteral("S1")),
    };
    struct Case {
        const char* name;
        BulkOperation operation;
        QList<MSPDevice> devices;
        std::vector<FakeApiServer::Reply> replies; // the last one is held while the organization is deleted
        QString status;
    };
    // "Nothing more was sent" appears only if something was left over. With 450 devices and the
    // second batch held, 200 failed, 200 were accepted and 50 remained; with 3 devices in one
    // batch nothing remained, so the sentence is absent.
    const Case cases[] = {
        {"the first of three batches",
         BulkOperation::Assign,
         numberedDevices(450),
         {heldAccepted},
         QStringLiteral("The organization was deleted. The server accepted 200 device operation(s). Nothing more "
                        "was sent.")},
        {"after a refused batch",
         BulkOperation::Assign,
         numberedDevices(450),
         {refused, heldAccepted},
         QStringLiteral("The organization was deleted. The server accepted 200 device operation(s). 200 device "
                        "operation(s) failed. Nothing more was sent.")},
        {"the last batch",
         BulkOperation::Assign,
         numberedDevices(3),
         {heldAccepted},
         QStringLiteral("The organization was deleted. The server accepted 3 device operation(s).")},
        {"refused while deleted",
         BulkOperation::Assign,
         numberedDevices(3),
         {heldRefused},
         QStringLiteral("The organization was deleted. 3 device operation(s) failed.")},
        {"the first of two servers",
         BulkOperation::Unassign,
         twoServers,
         {heldAccepted},
         QStringLiteral("The organization was deleted. The server accepted 2 device operation(s). Nothing more "
                        "was sent.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        completions.clear();
        dismissals = 0;
        // Each case deletes its organization and therefore needs one of its own.
        const Item doomed = addOrganization(QStringLiteral("Doomed"));
        auto model = makeModel(doomed, c.devices);
        model->setOperation(c.operation);
        QStringList entered;
        for (const MSPDevice& d : c.devices)
            entered << d.serialNumber;
        model->setCsvText(entered.join(QLatin1Char('\n')));
        model->setSelectedServerID(QStringLiteral("S1"));
        ASSERT_TRUE(model->canStart());
        server.script("POST", "/v1/orgDeviceActivities", c.replies);

        bool ended = false;
        [](BulkAssignmentModel* m, bool* done) -> QCoro::Task<> {
            co_await m->performBulkOperation();
            *done = true;
        }(model.get(), &ended);
        // There are as many replies as requests sent before the deletion. Once that many have
        // arrived, the last is the held one and the run is waiting on it.
        const int sent = int(c.replies.size());
        ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/v1/orgDeviceActivities") == sent; }));
        ASSERT_TRUE(store->deleteOrganization(doomed.id));
        // With the key gone as well, a run that looked for it again would report a missing key
        // instead of the deletion.
        runTask(secrets.remove(OrganizationCredentialStore::accountName(doomed.id)));
        server.releaseHeld();
        ASSERT_TRUE(waitUntil([&] { return ended; }));

        // The log was not cleared since the start of the case, so an equal count proves that
        // nothing followed the held request.
        EXPECT_EQ(server.count("POST", "/v1/orgDeviceActivities"), sent);
        EXPECT_EQ(model->statusMessage(), c.status);
        // Even ids the server accepted are not handed on.
        EXPECT_TRUE(completions.isEmpty());
        EXPECT_EQ(dismissals, 0);
        EXPECT_FALSE(model->isProcessing());
        EXPECT_TRUE(model->isOrganizationDeleted());
        EXPECT_FALSE(model->canStart());
        // Pressed again, the button sends nothing and the closing words stay.
        run(*model);
        EXPECT_EQ(server.count("POST", "/v1/orgDeviceActivities"), sent);
        EXPECT_EQ(model->statusMessage(), c.status);
    }
}

// A sheet left open while its organization is deleted says so, and offers no run: the key is gone with the
// organization, and it is not "missing" for one that is no more.
TEST_F(BulkRunFixture, AnIdleSheetOfADeletedOrganizationOffersNoRun) {
    auto model = makeModel(orgA, numberedDevices(3));
    model->setCsvText(QStringLiteral("SER-D0\nSER-D1"));
    model->setSelectedServerID(QStringLiteral("S1"));
    ASSERT_TRUE(model->canStart());
    ASSERT_TRUE(store->deleteOrganization(orgA.id));
    runTask(secrets.remove(OrganizationCredentialStore::accountName(orgA.id)));
    // The status changes without a run having been started.
    EXPECT_EQ(model->statusMessage(), QStringLiteral("The organization was deleted."));
    EXPECT_FALSE(model->canStart());
    // After the deletion the setters have no effect: the operation and the text below are still
    // the earlier ones.
    model->setOperation(BulkOperation::Unassign);
    model->setCsvText(QStringLiteral("SER-D2"));
    EXPECT_EQ(model->operation(), BulkOperation::Assign);
    EXPECT_EQ(model->csvText(), QStringLiteral("SER-D0\nSER-D1"));
    // Starting the run directly, past canStart(), must also end without a request and leave the
    // text as it is.
    run(*model);
    EXPECT_EQ(model->statusMessage(), QStringLiteral("The organization was deleted."));
    EXPECT_TRUE(server.requests("POST", "/v1/orgDeviceActivities").empty());
    EXPECT_TRUE(completions.isEmpty());
}
