/*
 * Checks the lookup of a device's assigned server, first as a single call with retries and then as
 * a run over all candidates of a dashboard view. A scripted server gives the answers and a
 * recording sleeper takes the waits, so each test can compare requests, waits, texts and metrics
 * exactly. The view tests first call arrange, which creates an organization, syncs its devices and
 * clears the request log. They then start fetchLiveDMSNames and check the list, the cache and
 * index rows, and the progress object. Several of them act in the middle of a run, through
 * progress signals, the sleeper's hook or an answer held back.
 */
#include "OperationsFixture.h"

#include "operations/AssignedServerRetry.h"
#include "operations/LiveDMSLookup.h"

#include <cmath>

using Kind = LiveDMSLookupOutcome::Kind;

// Calls lookupAssignedServerWithRetry directly on a service, without a dashboard view, so pauses
// between devices play no part in the recorded waits.
class RetryTest : public OperationsFixture {};

TEST_F(RetryTest, RetryTable) {
    OrganizationCredentials credentials{
        orgA.id, orgA.clientID, orgA.teamID, orgA.keyID, dashboardTestKey().pkcs8Pem, OrgType::Business};
    struct Case {
        const char* name;
        std::vector<FakeApiServer::Reply> replies; // before the built-in answer (success)
        Kind kind;
        int hits;
        QList<qint64> waits; // ms, as the sleeper took them
        QStringList texts;
    };
    const auto wait = [](int s) { return QStringLiteral("Rate limited. Waiting %1s...").arg(s); };
    // Without Retry-After the wait doubles with each attempt, from 2 to 32 seconds. A given value
    // is used instead but kept between 1 and 32: 0.5 becomes 1 and 120 becomes 32. Fractions count
    // in the wait but not in the text, so 2.7 sleeps 2700 ms and shows 2s. After a wait of 10 the
    // next one is 4, because it follows the attempt number and not the previous wait. The fifth
    // throttle is also waited out, for 32 seconds, before the lookup gives up.
    const QList<Case> cases = {
        {"success at once", {}, Kind::Resolved, 0, {}, {}},
        {"success at the third attempt",
         {throttled(), throttled()},
         Kind::Resolved,
         2,
         {2000, 4000},
         {wait(2), wait(4)}},
        {"unavailable after a throttle", {throttled(), answer(404)}, Kind::Unavailable, 1, {2000}, {wait(2)}},
        {"failed (no usable answer)", {answer(200, "not json")}, Kind::Failed, 0, {}, {}},
        {"502 counts as throttled", {answer(502)}, Kind::Resolved, 1, {2000}, {wait(2)}},
        {"Retry-After 0.5", {throttled("0.5")}, Kind::Resolved, 1, {1000}, {wait(1)}},
        {"Retry-After 2.7", {throttled("2.7")}, Kind::Resolved, 1, {2700}, {wait(2)}},
        {"Retry-After 120", {throttled("120")}, Kind::Resolved, 1, {32000}, {wait(32)}},
        {"Retry-After absent", {throttled()}, Kind::Resolved, 1, {2000}, {wait(2)}},
        {"10 then absent", {throttled("10"), throttled()}, Kind::Resolved, 2, {10000, 4000}, {wait(10), wait(4)}},
        {"five throttles",
         {throttled(), throttled(), throttled(), throttled(), throttled()},
         Kind::RateLimited,
         5,
         {2000, 4000, 8000, 16000, 32000},
         {wait(2), wait(4), wait(8), wait(16), wait(32)}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id per case keeps the scripted answers and the request count of one case apart
        // from those of the others.
        const std::string id = "R" + std::to_string(++n);
        server.setAssignedServer(id, "S1", "Main MDM");
        server.script("GET", "/v1/orgDevices/" + id + "/assignedServer", c.replies);
        // The service sleeps on its own sleeper, so opSleeper records the waits of the retry loop
        // and not those inside the service.
        MSPService service(credentials, server.endpoints(), &coordinatorSleeper, &clock);
        service.setCoordinator(&lookupCoordinator);
        // The sleeper's record grows over all the cases, so the waits of this one are those after
        // this mark.
        const qsizetype from = opSleeper.sleeps().size();
        QStringList texts;
        const LiveDMSLookupResult result = runTask(lookupAssignedServerWithRetry(
            &service, QString::fromStdString(id), 5, &opSleeper, [&](QString t) { texts << t; }));
        EXPECT_EQ(result.outcome.kind, c.kind);
        EXPECT_EQ(result.rateLimitHits, c.hits);
        EXPECT_EQ(sleepsSince(from), c.waits);
        EXPECT_EQ(texts, c.texts);
        // Scripted answers are used up first, and a resolved lookup needs one more request for the
        // built-in answer. Two throttles and a success make 3 requests; a throttle and a 404 make
        // 2. With five throttles the attempts run out, so the built-in answer is not reached.
        EXPECT_EQ(server.count("GET", "/v1/orgDevices/" + id + "/assignedServer"),
                  c.kind == Kind::RateLimited ? 5 : int(c.replies.size()) + (c.kind == Kind::Resolved ? 1 : 0));
        if (c.kind == Kind::Resolved) {
            EXPECT_EQ(result.outcome.serverID, "S1");
            EXPECT_EQ(result.outcome.serverName, "Main MDM");
        }
    }
    // Waits that are not numbers wait the most; no attempts give up at once.
    EXPECT_EQ(retryWaitSeconds(std::nan(""), 2), 32);
    // A large attempt number must not overflow the doubling: 64 still gives the cap of 32.
    EXPECT_EQ(retryWaitSeconds(std::nullopt, 64), 32);
}

// Live lookups over assigned devices whose server the dashboard does not know.
class LiveLookupTest : public OperationsFixture {
protected:
    void SetUp() override {
        OperationsFixture::SetUp();
        makeOperationsView();
    }
    // A fresh organization with devices L1..Ln, assigned without a server id; each resolves to S9
    // "Remote MDM" unless scripted.
    void arrange(int count) {
        // A new organization per call gives fresh metrics and cache rows, although the device ids
        // L1, L2 and so on are used again.
        org = addOrganization(QStringLiteral("Lookup %1").arg(++organizations));
        std::vector<std::string> list;
        for (int i = 1; i <= count; ++i) {
            const std::string id = "L" + std::to_string(i);
            list.push_back(device(id, "SER" + std::to_string(i)));
            server.setAssignedServer(id, "S9", "Remote MDM");
        }
        server.setDevices(list);
        showAndWait(org);
        // The sync that showAndWait ran has left requests in the log; they must not mix with those
        // of the lookup run.
        server.clearLog();
    }
    // `pattern`: one letter per device, T = throttled five times, R = resolves.
    void script(const std::string& pattern) {
        // Five throttles are just what one lookup uses up before it gives up. None is left over
        // for a later case that uses the same id.
        for (size_t i = 0; i < pattern.size(); ++i)
            if (pattern[i] == 'T')
                server.script("GET", "/v1/orgDevices/L" + std::to_string(i + 1) + "/assignedServer",
                              std::vector<FakeApiServer::Reply>(5, throttled()));
    }
    // Counts requests and not devices: a device throttled twice and then resolved adds 3.
    int lookedUp() const {
        int n = 0;
        for (const auto& r : server.requests())
            if (QString::fromStdString(r.path).endsWith("/assignedServer"))
                ++n;
        return n;
    }
    struct Counts {
        qint64 lookups, successes, unavailable, failed, throttled;
        bool operator==(const Counts&) const = default;
    };
    // The metrics add up over an organization's lifetime, so the tests take them before and after
    // a run and compare the difference.
    Counts counts() const {
        const OrganizationSyncMetrics m = metrics(org.id);
        return {m.lookupCount, m.lookupSuccessCount, m.lookupUnavailableCount, m.lookupFailedCount,
                m.rateLimit429Count};
    }
    Item org;
    int organizations = 0;
};

TEST_F(LiveLookupTest, OutcomeSequencesStopPointsAndCounts) {
    struct Case {
        const char* name;
        std::string pattern;
        int processed;
        Counts delta;
        QString notice;
    };
    // A device that stays throttled counts as failed and adds five to the throttle count, so six
    // of them give 30. In the first case the resolved device in the middle starts the count of
    // throttled devices in a row afresh, so three and three do not reach the limit of four. In the
    // second the limit is reached at L4, and L5 is not asked although it would resolve.
    const QList<Case> cases = {
        {"three throttled, one resolved, three throttled: runs to the end", "TTTRTTT", 7, {7, 1, 0, 6, 30}, {}},
        {"four throttled in a row stop the run after the fourth", "TTTTR", 4, {4, 0, 0, 4, 20}, kStoppedEarlyText},
        {"all resolve", "RRR", 3, {3, 3, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arrange(int(c.pattern.size()));
        script(c.pattern);
        const Counts before = counts();
        const qsizetype from = opSleeper.sleeps().size();
        QList<double> progress;
        const auto connection = QObject::connect(&view->progress(), &OperationProgress::changed, [&] {
            // The signal also fires when other parts of the progress change, such as the status
            // text, so repeated values are left out.
            if (progress.isEmpty() || progress.last() != view->progress().progress())
                progress << view->progress().progress();
        });
        runTask(fetchLiveDMSNames(view.get()));
        QObject::disconnect(connection);

        const Counts after = counts();
        EXPECT_EQ((Counts{after.lookups - before.lookups, after.successes - before.successes,
                          after.unavailable - before.unavailable, after.failed - before.failed,
                          after.throttled - before.throttled}),
                  c.delta);
        // A run that stops early leaves the bar where it was: four of five devices give 0.8.
        EXPECT_EQ(progress.last(), double(c.processed) / double(c.pattern.size()));
        // The pause after every device but a stopping one.
        EXPECT_EQ(sleepsSince(from).count(1000), c.notice.isEmpty() ? c.processed : c.processed - 1);
        // Five requests for each T and one for each R among the devices reached: 31, 20 and 3 for
        // the three cases.
        EXPECT_EQ(lookedUp(), int(std::count(c.pattern.begin(), c.pattern.begin() + c.processed, 'T')) * 5 +
                                  int(std::count(c.pattern.begin(), c.pattern.begin() + c.processed, 'R')));
        EXPECT_EQ(view->progress().liveLookupNotice(), c.notice);
        EXPECT_FALSE(view->progress().isGenerating());
        for (int i = 0; i < int(c.pattern.size()); ++i) {
            const QString id = QStringLiteral("L%1").arg(i + 1);
            // A device past the stopping point keeps its old state even if the server would have
            // resolved it.
            const bool found = c.pattern[size_t(i)] == 'R' && i < c.processed;
            EXPECT_EQ(find(QStringLiteral("SER%1").arg(i + 1))->liveDMS,
                      found ? std::optional<QString>("Remote MDM") : std::nullopt);
            // A device without a result gets no cache row, so value() returns an empty default
            // entry, while its index row shows "-" as the name.
            EXPECT_EQ(cacheRows(org.id).value(id).resolutionSource, found ? "liveLookup" : "");
            EXPECT_EQ(indexRows(org.id).value(id).assignedServerName, found ? "Remote MDM" : "-");
        }
    }
}

TEST_F(LiveLookupTest, NoCandidateOrNoKeyClosesTheSheet) {
    arrange(1);
    // This answer carries a server id but no attributes, hence no server name. The device must
    // still drop out of the candidates once the run is over.
    server.script("GET", "/v1/orgDevices/L1/assignedServer",
                  answer(200, R"({"data":{"type":"mdmServers","id":"S9"}})"));
    runTask(fetchLiveDMSNames(view.get()));
    // The name is now cached: nothing to confirm.
    EXPECT_EQ(view->liveLookupCandidateCount(), 0);
    const Counts before = counts();
    runTask(fetchLiveDMSNames(view.get()));
    EXPECT_EQ(view->progress().statusText(), kNoLookupCandidatesText);
    EXPECT_EQ(view->progress().liveLookupNotice(), kNoLookupCandidatesText);
    EXPECT_FALSE(view->progress().isGenerating());
    // The second run ends before any lookup, so none of the metrics may move.
    EXPECT_EQ(counts(), before);

    // Without a key the dashboard's alert says why; the sheet closes and leaves no "Starting fetch..."
    // behind for the toolbar's status line.
    runTask(secrets.remove(OrganizationCredentialStore::accountName(org.id)));
    // There is still no candidate, yet the expected status is empty and not
    // kNoLookupCandidatesText: the missing key has to end the run before the candidates are
    // considered.
    runTask(fetchLiveDMSNames(view.get()));
    EXPECT_TRUE(view->showError());
    EXPECT_FALSE(view->progress().isGenerating());
    EXPECT_EQ(view->progress().statusText(), QString());
    EXPECT_EQ(counts(), before);
}

TEST_F(LiveLookupTest, CancelDuringAWaitFinishesThatDeviceAndStops) {
    arrange(3);
    server.script("GET", "/v1/orgDevices/L1/assignedServer", {throttled(), throttled()});
    const Counts before = counts();
    const qsizetype from = opSleeper.sleeps().size();
    // The hook runs inside a wait, which puts the cancel in the middle of L1's retries. The check
    // of the status text leaves out the plain pause between devices.
    opSleeper.onSleep = [&](qint64) {
        if (view->progress().statusText().startsWith("Rate limited") && view->progress().isGenerating())
            view->progress().requestCancel(); // the sheet's "Cancel"
    };
    runTask(fetchLiveDMSNames(view.get()));
    // The cancel cuts no wait short: both retry waits and the pause after the device still take
    // place, and the run stops only then.
    EXPECT_EQ(sleepsSince(from), (QList<qint64>{2000, 4000, 1000}));
    // All three requests are for L1, two throttled and one answered; L2 and L3 are not asked.
    EXPECT_EQ(lookedUp(), 3);
    EXPECT_EQ(find("SER1")->liveDMS, "Remote MDM");
    EXPECT_EQ(find("SER2")->liveDMS, std::nullopt);
    const Counts after = counts();
    EXPECT_EQ((Counts{after.lookups - before.lookups, after.successes - before.successes, 0,
                      after.failed - before.failed, after.throttled - before.throttled}),
              (Counts{1, 1, 0, 0, 2}));
}

// "Cancel" pressed as soon as the sheet opens, while the key is still being read: the first device is
// looked up all the same (the run does not wait between opening the sheet and its first lookup), and the
// metrics count it; nothing further is looked up.
TEST_F(LiveLookupTest, CancelBeforeTheFirstLookupStillLooksUpTheFirstDevice) {
    arrange(3);
    const Counts before = counts();
    bool cancelled = false;
    const QMetaObject::Connection cancelOnOpen = QObject::connect(&view->progress(), &OperationProgress::changed, [&] {
        // The flag is set before requestCancel so that a further change signal, even one sent from
        // within that call, does not cancel again.
        if (!cancelled && view->progress().isGenerating()) {
            cancelled = true;
            view->progress().requestCancel(); // the sheet's "Cancel"
        }
    });
    runTask(fetchLiveDMSNames(view.get()));
    QObject::disconnect(cancelOnOpen);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(lookedUp(), 1);
    EXPECT_EQ(find("SER1")->liveDMS, "Remote MDM");
    EXPECT_EQ(find("SER2")->liveDMS, std::nullopt);
    const Counts after = counts();
    EXPECT_EQ(after.lookups - before.lookups, 1);
    EXPECT_EQ(after.successes - before.successes, 1);
    EXPECT_FALSE(view->progress().isGenerating());
}

TEST_F(LiveLookupTest, ADeviceRemovedByASyncMeanwhileIsCountedButNotWritten) {
    arrange(3);
    FakeApiServer::Reply slow =
        answer(200, R"({"data":{"type":"mdmServers","id":"S9","attributes":{"serverName":"Remote MDM"}}})");
    // Holding the answer keeps L2's lookup open until the test releases it, which leaves time for
    // a whole sync in between.
    slow.held = true;
    server.script("GET", "/v1/orgDevices/L2/assignedServer", slow);
    bool synced = false;
    QObject::connect(&view->progress(), &OperationProgress::changed, [&] {
        // The status text shows that L1 is done and L2 is next. The flag keeps later signals with
        // the same text from starting a second sync.
        if (!synced && view->progress().statusText().startsWith("Fetching 2 of 3")) {
            synced = true;
            server.setDevices({device("L1", "SER1"), device("L3", "SER3")});
            view->startSync(); // replaces the list while L2's answer is held back
        }
    });
    QObject::connect(&view->deviceList(), &DeviceListModel::devicesChanged, [&] {
        // The answer may go out only once the list without L2 is in place. Released sooner, L2
        // could be written while it is still listed, and the test would prove nothing. The size
        // check passes over changes made to the list of three.
        if (synced && view->deviceList().devices().size() == 2)
            server.releaseHeld();
    });
    const Counts before = counts();
    runTask(fetchLiveDMSNames(view.get()));
    ASSERT_TRUE(synced);
    EXPECT_EQ(serials(view->deviceList().devices()), (QStringList{"SER1", "SER3"}));
    EXPECT_FALSE(cacheRows(org.id).contains("L2"));
    // L3 has moved from the third place to the second during the run, and its result must still
    // reach it.
    EXPECT_EQ(cacheRows(org.id).value("L3").assignedServerName, "Remote MDM");
    // L2's lookup succeeded on the server, so it counts among the three successes although its
    // result has nowhere to go.
    EXPECT_EQ(counts().successes - before.successes, 3);
    EXPECT_EQ(counts().lookups - before.lookups, 3);
}

// The organization is deleted while the run's first lookup is on its way: the run asks nothing more in its
// name (before, it went on to look up every other device).
TEST_F(LiveLookupTest, AnOrganizationDeletedDuringTheRunIsAskedNothingMore) {
    arrange(3);
    FakeApiServer::Reply held =
        answer(200, R"({"data":{"type":"mdmServers","id":"S9","attributes":{"serverName":"Remote MDM"}}})");
    held.held = true;
    server.script("GET", "/v1/orgDevices/L1/assignedServer", held);
    bool ended = false;
    // The run is started without runTask because the test has to act while it is suspended. The
    // lambda takes its values as parameters, which are copied into the coroutine's frame; captures
    // would be lost with the temporary lambda at the end of this statement. The flag is reached by
    // pointer, so it must outlive the run.
    [](QPointer<DeviceDashboard> dashboard, bool* done) -> QCoro::Task<> {
        co_await fetchLiveDMSNames(dashboard);
        *done = true;
    }(view.get(), &ended);
    ASSERT_TRUE(waitUntil([&] { return lookedUp() == 1; }));
    // Cleared once L1's request has arrived, so whatever the log holds at the end was sent after
    // the deletion began.
    server.clearLog();
    ASSERT_TRUE(store->deleteOrganization(org.id));
    // The deletion comes first, so the organization is already gone when the run wakes with L1's
    // answer.
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    // The list must be empty: L2 and L3 are not looked up, and no other request is sent either.
    EXPECT_EQ(server.requestLines(), QStringList());
    EXPECT_FALSE(view->progress().isGenerating());
}
