#include "SearchFixture.h"

#include "common/WorkTracker.h"
#include "search/GlobalSearchState.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace {

std::string device(const std::string& id, const std::string& serial) {
    return FakeApiServer::deviceResource(id, serial);
}

QStringList liveSerials(const QList<LiveResult>& results) {
    QStringList out;
    for (const LiveResult& r : results)
        out << r.organizationName + QLatin1Char('/') + r.device.serialNumber;
    return out;
}

// Sleeps like the virtual sleeper, except that the live search's 0.5 s pauses wait until released.
class GateSleeper : public Sleeper {
public:
    explicit GateSleeper(ManualClock& clock) : m_clock(clock) {
        m_gate.setSingleShot(true);
        m_gate.start(std::chrono::hours(1));
    }
    // A pause still held would wait for a gate that is gone, and its coroutine with it: it ends first.
    ~GateSleeper() override {
        release();
        processEvents();
    }
    QCoro::Task<> sleep(std::chrono::milliseconds d) override {
        if (d.count() == kLiveSearchPauseMs && !m_open) {
            ++held;
            co_await m_gate;
            co_return;
        }
        m_clock.advance(d);
        QTimer t;
        t.setSingleShot(true);
        t.start(0);
        co_await t;
    }
    // Ends the pauses waiting now; later ones pass at once.
    void release() {
        m_open = true;
        m_gate.start(0);
    }
    int held = 0;

private:
    ManualClock& m_clock;
    QTimer m_gate;
    bool m_open = false;
};

class LiveSearchTest : public SearchFixture {
protected:
    std::unique_ptr<GlobalSearchState> makeState() {
        auto state = std::make_unique<GlobalSearchState>(context, store->items().value_or(QList<Item>()));
        QObject::connect(state.get(), &GlobalSearchState::liveStateChanged, [this, s = state.get()] {
            if (s->liveStatusText() && (statuses.isEmpty() || statuses.last() != *s->liveStatusText()))
                statuses << *s->liveStatusText();
        });
        return state;
    }
    void start(GlobalSearchState& state, const QString& query) {
        state.setQuery(query);
        state.runLiveSearch();
    }
    void finish(GlobalSearchState& state) {
        ASSERT_TRUE(waitUntil([&] { return state.liveRunsInFlight() == 0; }));
        processEvents();
    }
    QStringList statuses;
};

TEST_F(LiveSearchTest, SearchesOrganizationsByNameCountsFailuresAndPausesAfterEachFetch) {
    const Item bravo = addOrganization(QStringLiteral("bravo"));
    const Item alpha = addOrganization(QStringLiteral("Alpha"), true, OrgType::School);
    addOrganization(QStringLiteral("charlie"), /*withKey=*/false);
    Item delta = addOrganization(QStringLiteral("Delta"));
    delta.clientID = QStringLiteral("client-the-peer-refuses");
    ASSERT_TRUE(store->updateItem(delta));
    server.setDevicesForClient(alpha.clientID.toStdString(),
                               {device("a1", "XQ-ALPHA-1"), device("a2", "OTHER-1"), device("a3", "xq-alpha-2")});
    server.setDevicesForClient(bravo.clientID.toStdString(), {device("b1", "XQ-BRAVO-1")});

    auto state = makeState();
    start(*state, QStringLiteral("  xq "));
    EXPECT_TRUE(state->isLiveSearching());
    finish(*state);

    EXPECT_EQ(
        statuses,
        QStringList({"Starting live search across 4 organization(s)...", "Searching 1/4: Alpha", "Searching 2/4: bravo",
                     "Searching 3/4: charlie", "Searching 4/4: Delta",
                     QString::fromUtf8("Live search complete. 3 match(es) across 4 org(s) \u2022 2 org(s) failed.")}));
    EXPECT_FALSE(state->isLiveSearching());
    EXPECT_EQ(state->liveSearchErrors().size(), 2);
    EXPECT_EQ(state->lastLiveQuery(), QStringLiteral("xq"));
    // Plain order of the results: "Alpha" before "bravo"; serials plainly ("XQ" before "xq").
    EXPECT_EQ(liveSerials(state->liveResults()),
              QStringList({"Alpha/XQ-ALPHA-1", "Alpha/xq-alpha-2", "bravo/XQ-BRAVO-1"}));
    EXPECT_EQ(state->liveResults().first().organizationType, QStringLiteral("School"));
    EXPECT_EQ(state->liveResults().first().id(), uuidText(alpha.id) + QStringLiteral("|a1"));
    // One page wait and one pause per fetched organization (the refused one included); none for charlie.
    EXPECT_EQ(sleeper.sleeps(), QList<qint64>({1000, 500, 1000, 500, 1000, 500}));

    // A locked keyring is not a missing key: each organization names the lock, and the peer is not asked.
    secrets.setLocked(true);
    server.clearLog();
    start(*state, QStringLiteral("xq"));
    finish(*state);
    EXPECT_TRUE(state->liveSearchErrors().contains(QStringLiteral("Alpha: ") + SecretResult::lockedText()));
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(LiveSearchTest, EmptyQueryStartsNothingAndNoOrganizationsCompletesAtOnce) {
    auto state = makeState();
    start(*state, QStringLiteral(" \n "));
    EXPECT_EQ(state->liveStatusText(), kLiveEmptyQueryText);
    EXPECT_EQ(state->liveRunsInFlight(), 0);
    EXPECT_FALSE(state->isLiveSearching());

    start(*state, QStringLiteral("abc"));
    finish(*state);
    EXPECT_EQ(state->liveStatusText(), QStringLiteral("Live search complete. 0 match(es) across 0 org(s)."));
}

TEST_F(LiveSearchTest, CancellationBeforeTheNextOrganizationKeepsWhatWasFound) {
    const Item first = addOrganization(QStringLiteral("First"));
    const Item second = addOrganization(QStringLiteral("Second"));
    server.setDevicesForClient(first.clientID.toStdString(), {device("f1", "HIT-1")});
    server.setDevicesForClient(second.clientID.toStdString(), {device("s1", "HIT-2")});
    GateSleeper gate(clock);
    context.sleeper = &gate;
    auto state = makeState();
    start(*state, QStringLiteral("hit"));
    // The run is in its pause after the first organization; cancelling ends the pause at once.
    ASSERT_TRUE(waitUntil([&] { return gate.held == 1; }));
    state->cancelLiveSearch();
    finish(*state);
    EXPECT_EQ(state->liveStatusText(), kLiveCancelledText);
    EXPECT_FALSE(state->isLiveSearching());
    EXPECT_EQ(liveSerials(state->liveResults()), QStringList({"First/HIT-1"}));
    EXPECT_EQ(server.issuedTokens().size(), 1u) << "the second organization was never asked";
}

// Closing the sheet while the run waits in its pause ends the pause and the run, which writes nothing and
// asks no further organization.
TEST_F(LiveSearchTest, ClosingDuringAPauseWritesNothing) {
    const Item first = addOrganization(QStringLiteral("First"));
    addOrganization(QStringLiteral("Second"));
    server.setDevicesForClient(first.clientID.toStdString(), {device("f1", "HIT-1")});
    GateSleeper gate(clock);
    context.sleeper = &gate;
    auto state = makeState();
    start(*state, QStringLiteral("hit"));
    ASSERT_TRUE(waitUntil([&] { return gate.held == 1; }));
    bool closing = false;
    int writesWhileClosing = 0;
    QObject::connect(state.get(), &GlobalSearchState::liveStateChanged, [&] { writesWhileClosing += closing; });
    closing = true;
    state.reset();
    EXPECT_EQ(writesWhileClosing, 0);
    // Opening the gate lets a run that did not stop go on to the next organization; the count is taken
    // once every run has ended.
    gate.release();
    ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
    EXPECT_EQ(server.issuedTokens().size(), 1u);
}

TEST_F(LiveSearchTest, CancellationDuringAFetchStopsBeforeTheNextOrganization) {
    addOrganization(QStringLiteral("First"));
    addOrganization(QStringLiteral("Second"));
    // The first organization's device list is held, so the cancel comes while it is being fetched.
    FakeApiServer::Reply held;
    held.body = R"({"data":[],"links":{"next":null}})";
    held.held = true;
    server.script("GET", "/v1/orgDevices", held);
    auto state = makeState();
    start(*state, QStringLiteral("hit"));
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices") == 1; }));
    state->cancelLiveSearch();
    server.releaseHeld();
    finish(*state);
    EXPECT_EQ(state->liveStatusText(), kLiveCancelledText);
    // One organization was asked, once; the second never was.
    EXPECT_EQ(server.issuedTokens().size(), 1u);
    EXPECT_EQ(server.count("GET", "/v1/orgDevices"), 1);
    EXPECT_FALSE(statuses.contains(QStringLiteral("Searching 2/2: Second")));
}

// A run replaced by a newer one writes nothing into the newer run's results, failures or status, even when
// its own organization finishes (with matches and with a failure) after the newer run has started.
TEST_F(LiveSearchTest, ReplacedRunWritesNothingIntoTheNewRun) {
    const Item first = addOrganization(QStringLiteral("First"));
    const Item second = addOrganization(QStringLiteral("Second"));
    server.setDevicesForClient(first.clientID.toStdString(), {device("f1", "OLD-1"), device("f2", "NEW-1")});
    server.setDevicesForClient(second.clientID.toStdString(), {device("s1", "OLD-2"), device("s2", "NEW-2")});
    GateSleeper gate(clock);
    context.sleeper = &gate;
    auto state = makeState();
    start(*state, QStringLiteral("old"));
    // The old run found OLD-1 and waits in its pause when the new run replaces it.
    ASSERT_TRUE(waitUntil([&] { return gate.held == 1; }));
    start(*state, QStringLiteral("new"));
    ASSERT_TRUE(waitUntil([&] { return gate.held == 2; }));
    gate.release();
    finish(*state);
    EXPECT_EQ(state->lastLiveQuery(), QStringLiteral("new"));
    EXPECT_EQ(liveSerials(state->liveResults()), QStringList({"First/NEW-1", "Second/NEW-2"}));
    EXPECT_TRUE(state->liveSearchErrors().isEmpty());
    EXPECT_EQ(state->liveStatusText(), QStringLiteral("Live search complete. 2 match(es) across 2 org(s)."));
    EXPECT_FALSE(statuses.contains(kLiveCancelledText)) << statuses.join(QLatin1Char('|')).toStdString();
}

// The same while the old run's device fetch is still under way: it ends (cancelled, so as a failure) after
// the new run has reset the state.
TEST_F(LiveSearchTest, RunReplacedDuringItsFetchWritesNothingIntoTheNewRun) {
    const Item first = addOrganization(QStringLiteral("First"));
    const Item second = addOrganization(QStringLiteral("Second"));
    server.setDevicesForClient(first.clientID.toStdString(), {device("f1", "OLD-1"), device("f2", "NEW-1")});
    server.setDevicesForClient(second.clientID.toStdString(), {device("s1", "OLD-2"), device("s2", "NEW-2")});
    auto state = makeState();
    start(*state, QStringLiteral("old"));
    start(*state, QStringLiteral("new"));
    finish(*state);
    EXPECT_EQ(liveSerials(state->liveResults()), QStringList({"First/NEW-1", "Second/NEW-2"}));
    EXPECT_TRUE(state->liveSearchErrors().isEmpty());
    EXPECT_EQ(state->liveStatusText(), QStringLiteral("Live search complete. 2 match(es) across 2 org(s)."));
}

TEST_F(LiveSearchTest, OrganizationDeletedDuringTheRunLeavesNothing) {
    const Item first = addOrganization(QStringLiteral("First"));
    const Item second = addOrganization(QStringLiteral("Second"));
    server.setDevicesForClient(first.clientID.toStdString(), {device("f1", "HIT-1")});
    server.setDevicesForClient(second.clientID.toStdString(), {device("s1", "HIT-2")});
    auto state = makeState();
    start(*state, QStringLiteral("hit"));
    ASSERT_TRUE(store->deleteOrganization(first.id)); // while its device fetch is under way
    finish(*state);
    EXPECT_EQ(liveSerials(state->liveResults()), QStringList({"Second/HIT-2"}));
    EXPECT_TRUE(state->liveSearchErrors().isEmpty());
    EXPECT_EQ(state->liveStatusText(), QStringLiteral("Live search complete. 1 match(es) across 2 org(s)."));
}

TEST_F(LiveSearchTest, ShownListFollowsTheQueryWithoutANewRun) {
    const Item acme = addOrganization(QStringLiteral("acme"));
    const Item zeta = addOrganization(QStringLiteral("Zeta"));
    server.setDevicesForClient(acme.clientID.toStdString(), {device("a1", "SN-100"), device("a2", "SN-200")});
    server.setDevicesForClient(zeta.clientID.toStdString(), {device("z1", "SN-101")});
    auto state = makeState();
    start(*state, QStringLiteral("sn-1"));
    finish(*state);
    EXPECT_FALSE(state->queryChangedSinceLiveSearch());
    // Plain order: "Zeta" before "acme".
    EXPECT_EQ(liveSerials(state->filteredLiveResults()), QStringList({"Zeta/SN-101", "acme/SN-100"}));

    state->setQuery(QStringLiteral("SN-"));
    EXPECT_TRUE(state->queryChangedSinceLiveSearch());
    EXPECT_EQ(liveSerials(state->filteredLiveResults()), QStringList({"Zeta/SN-101", "acme/SN-100"}));
    state->setQuery(QStringLiteral("sn-100"));
    EXPECT_EQ(liveSerials(state->filteredLiveResults()), QStringList({"acme/SN-100"}));
    // Found for its serial number, shown for its organization's name.
    state->setQuery(QStringLiteral("ACME"));
    EXPECT_EQ(liveSerials(state->filteredLiveResults()), QStringList({"acme/SN-100"}));
    EXPECT_EQ(state->liveResults().size(), 2);
}

TEST(LiveResultListTest, LimitsAre500ForEmptyQueryAnd1000ForQuery) {
    QList<LiveResult> results;
    for (int i = 0; i < 1200; ++i) {
        LiveResult r;
        r.organizationName = QStringLiteral("Org");
        r.device.serialNumber = QStringLiteral("S%1").arg(i, 5, 10, QLatin1Char('0'));
        results << r;
    }
    EXPECT_EQ(filterLiveResults(results, QString()).size(), 500);
    EXPECT_EQ(filterLiveResults(results, QStringLiteral("s")).size(), 1000);
    EXPECT_EQ(filterLiveResults(results, QStringLiteral("org")).first().device.serialNumber, QStringLiteral("S00000"));
}

TEST(LiveSearchOrderTest, OrganizationsAreSearchedCaseInsensitivelyAndStably) {
    QList<Item> orgs;
    for (const char* name : {"delta", "Bravo", "alpha", "Charlie", "ALPHA"}) {
        Item it;
        it.name = QString::fromUtf8(name);
        orgs << it;
    }
    QStringList names;
    for (const Item& it : organizationsInSearchOrder(orgs))
        names << it.name;
    EXPECT_EQ(names.mid(2), QStringList({"Bravo", "Charlie", "delta"}));
    EXPECT_EQ(QSet<QString>(names.begin(), names.begin() + 2), QSet<QString>({"alpha", "ALPHA"}));
}

} // namespace

// Closing the sheet or cancelling while an organization's device pages are being fetched ends the fetch:
// the page on its way is dropped and no further page is asked for, of that organization or another; a
// cancelled fetch is not told as the organization's failure.
TEST_F(LiveSearchTest, AClosedOrCancelledSearchAsksForNoFurtherPage) {
    server.setDevices({}, 1);
    const Item first = addOrganization(QStringLiteral("First"));
    addOrganization(QStringLiteral("Second"));
    server.setDevicesForClient(first.clientID.toStdString(),
                               {device("f1", "HIT-1"), device("f2", "HIT-2"), device("f3", "HIT-3")});
    for (const bool closing : {true, false}) {
        SCOPED_TRACE(closing ? "closed" : "cancelled");
        FakeApiServer::Reply held;
        held.held = true;
        held.body = R"({"data":[)" + device("f1", "HIT-1") + R"(],"links":{"next":")" + server.origin() +
                    R"(/v1/orgDevices?cursor=1"}})";
        server.script("GET", "/v1/orgDevices", held);
        auto state = makeState();
        start(*state, QStringLiteral("hit"));
        ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices") == 1; }));

        server.clearLog();
        if (closing)
            state.reset();
        else
            state->cancelLiveSearch();
        server.releaseHeld();
        ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
        processEvents();

        EXPECT_EQ(server.requestLines(), QStringList());
        if (state) {
            EXPECT_EQ(state->liveStatusText(), kLiveCancelledText);
            EXPECT_EQ(state->liveSearchErrors(), QStringList());
        }
        server.clearLog();
    }
}
