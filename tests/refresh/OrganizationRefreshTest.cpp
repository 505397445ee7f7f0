/*
 * Runs the refresh of one organization against the fake API server and compares the rows, metrics
 * and audit events it leaves in the store with the expected ones. Most tests follow one path: old
 * rows are seeded, the server's lists or failures are arranged, the refresh runs, and the index
 * and cache are read back as sorted strings. The slice test skips the server and hands its devices
 * straight to the indexing function. Cases in a table share one store and one organization unless
 * they add their own, so each case starts from what the one before it left.
 */
#include "refresh/OrganizationRefresh.h"

#include "RefreshFixture.h"

#include <QSqlQuery>

namespace {
class OrganizationRefreshTest : public RefreshFixture {
protected:
    void SetUp() override {
        RefreshFixture::SetUp();
        // In this shape a device carries the id of its server. Tests about other shapes set theirs
        // again before they refresh.
        server.setDeviceShape(FakeApiServer::DeviceShape::RelationshipData);
        org = addOrganization(QStringLiteral("Acme"));
    }

    bool refresh() { return runTask(refreshOrganization(context, org)); }

    // Index rows as "apiID=name", cache rows as "apiID=serverID/name/source", sorted.
    QStringList index() const {
        QStringList out;
        for (const GlobalDeviceIndexEntry& r : store->indexEntries(org.id).value_or(QList<GlobalDeviceIndexEntry>()))
            out << r.deviceAPIID + QLatin1Char('=') + r.assignedServerName;
        out.sort();
        return out;
    }
    QStringList cache() const {
        QStringList out;
        // A row without a server id shows an empty first part, so a row with neither id nor name
        // reads "D3=//liveLookup". A failed read gives an empty list, just as no rows would.
        for (const DeviceDMSCacheEntry& r : store->dmsCacheEntries(org.id).value_or(QList<DeviceDMSCacheEntry>()))
            out << r.deviceAPIID + QLatin1Char('=') + r.assignedServerID.value_or(QString()) + QLatin1Char('/') +
                       r.assignedServerName + QLatin1Char('/') + r.resolutionSource;
        out.sort();
        return out;
    }
    // Rows a previous sync and a live lookup left behind.
    void seedOldRows() {
        // No test lists GONE as a device, so its rows show whether a refresh drops what the server
        // no longer reports. These are upserts: seeding again resets these three devices but
        // leaves rows of other devices in place.
        for (const char* id : {"D1", "D2", "GONE"}) {
            GlobalDeviceIndexEntry row;
            row.organizationID = org.id;
            row.organizationName = org.name;
            row.deviceAPIID = QString::fromLatin1(id);
            // The index name differs from the cached name below, so an expected "D2=Looked up" can
            // only have come from the cache row, not from an index row left untouched.
            row.assignedServerName = QStringLiteral("old");
            // Three days in the past, so a row that a refresh has written can be told from a
            // seeded one by its time.
            row.lastSeenAt = row.lastSyncedAt = clock.now().addDays(-3);
            ASSERT_TRUE(store->upsertIndexEntry(row));
            DeviceDMSCacheEntry entry;
            entry.organizationID = org.id;
            entry.deviceAPIID = row.deviceAPIID;
            entry.assignedServerID = QStringLiteral("S-old");
            entry.assignedServerName = QStringLiteral("Looked up");
            entry.resolvedAt = row.lastSeenAt;
            entry.resolutionSource = QStringLiteral("liveLookup");
            ASSERT_TRUE(store->upsertDmsCacheEntry(entry));
        }
    }
    OrganizationSyncMetrics metrics() const {
        bool ok = false;
        return store->metricsFor(org.id, &ok).value_or(OrganizationSyncMetrics{});
    }

    Item org;
};
} // namespace

// What decides a row is the device's status and server id together with the server list. With an
// empty server list, D1 names S1, which cannot be found, so it is indexed as "-" and loses its
// cache row. D2 is assigned but names no server, so nothing contradicts its cached row, which
// stays and also supplies the index name.
TEST_F(OrganizationRefreshTest, IndexAndCacheRulesTable) {
    const std::string s12 = servers({{"S1", "Main MDM"}, {"S2", "Second"}});
    const struct {
        const char* name;
        std::vector<std::string> devices;
        std::string servers;
        // Expected rows are given in sorted order, because index() and cache() sort theirs. In the
        // case of devices listed twice, D1 ends unassigned and has no cache row though its first
        // listing was assigned, while D2 ends assigned and gets one. Both keep their server's name
        // in the index, which does not depend on the status.
        QStringList index;
        QStringList cache;
    } cases[] = {
        {"empty device list: every row of the organization goes", {}, s12, {}, {}},
        {"empty server list: names '-' and no mapping rows; an assigned device listed without a server keeps its row",
         {device("D1", "SER1", "S1"), device("D2", "SER2")},
         "[]",
         {"D1=-", "D2=Looked up"},
         {"D2=S-old/Looked up/liveLookup"}},
        {"server missing from the list: '-' and the live-lookup entry is dropped",
         {device("D1", "SER1", "S9"), device("D2", "SER2", "S2")},
         s12,
         {"D1=-", "D2=Second"},
         {"D2=S2/Second/mapping"}},
        {"status not exactly ASSIGNED: indexed with the name, no cache row",
         {device("D1", "SER1", "S1", "UNASSIGNED"), device("D2", "SER2", "S1", "assigned")},
         s12,
         {"D1=Main MDM", "D2=Main MDM"},
         {}},
        {"duplicate server ids: the first name wins",
         {device("D1", "SER1", "S1")},
         servers({{"S1", "First"}, {"S1", "Second"}}),
         {"D1=First"},
         {"D1=S1/First/mapping"}},
        {"a device listed twice: the later listing decides",
         {device("D1", "SER1", "S1"), device("D1", "SER1", "S1", "UNASSIGNED"),
          device("D2", "SER2", "S2", "UNASSIGNED"), device("D2", "SER2", "S2")},
         s12,
         {"D1=Main MDM", "D2=Second"},
         {"D2=S2/Second/mapping"}},
        {"a new device gets both rows",
         {device("D1", "SER1", "S1"), device("NEW", "SER9", "S2")},
         s12,
         {"D1=Main MDM", "NEW=Second"},
         {"D1=S1/Main MDM/mapping", "NEW=S2/Second/mapping"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding comes first in every case, so D1 and D2 hold live-lookup rows again even where
        // the previous case replaced or removed them.
        seedOldRows();
        server.setDevices(c.devices);
        server.setServers(c.servers);
        ASSERT_TRUE(refresh());
        EXPECT_EQ(index(), c.index);
        EXPECT_EQ(cache(), c.cache);
        EXPECT_TRUE(metrics().lastRunSucceeded);
        // Seeded rows are three days old and have no organization type, so a row that was left
        // over instead of rewritten fails both checks.
        for (const GlobalDeviceIndexEntry& r : store->indexEntries(org.id).value_or(QList<GlobalDeviceIndexEntry>())) {
            EXPECT_EQ(r.lastSyncedAt, clock.now());
            EXPECT_EQ(r.organizationType, "Business");
        }
        // A success writes no event of its own.
        EXPECT_TRUE(kinds().isEmpty());
    }
}

// When the device list does not say which server a device is assigned to, a name found earlier by
// a live lookup must survive the refresh. The shape decides how much the refresh can see: with
// links only, D1 stays "Looked up" although the case gives it S1, whereas with the id as an
// attribute D1 naming S2 becomes "Second" with a mapping row.
TEST_F(OrganizationRefreshTest, AssignedDevicesListedWithoutAServerKeepTheirNamesInEveryShape) {
    using Shape = FakeApiServer::DeviceShape;
    const std::string s12 = servers({{"S1", "Main MDM"}, {"S2", "Second"}});
    const struct {
        const char* name;
        Shape shape;
        std::vector<std::string> devices;
        QStringList index;
        QStringList cache;
    } cases[] = {
        {"links only: every assigned device keeps its row as it is and is indexed under its name",
         Shape::Apple,
         {device("D1", "SER1", "S1"), device("D2", "SER2", "S2")},
         {"D1=Looked up", "D2=Looked up"},
         {"D1=S-old/Looked up/liveLookup", "D2=S-old/Looked up/liveLookup"}},
        {"links only: an unassigned device still loses its row, a device without a row is '-'",
         Shape::Apple,
         {device("D1", "SER1", "S1", "UNASSIGNED"), device("NEW", "SER9", "S1")},
         {"D1=-", "NEW=-"},
         {}},
        {"an empty cached name is kept but not shown",
         Shape::Apple,
         {device("D3", "SER3")},
         {"D3=-"},
         {"D3=//liveLookup"}},
        {"server id as an attribute: the listed server's mapping row",
         Shape::ServerIdAttribute,
         {device("D1", "SER1", "S2"), device("D2", "SER2")},
         {"D1=Second", "D2=Looked up"},
         {"D1=S2/Second/mapping", "D2=S-old/Looked up/liveLookup"}},
        {"a server id the list lacks still drops the row",
         Shape::RelationshipData,
         {device("D1", "SER1", "S9"), device("D2", "SER2")},
         {"D1=-", "D2=Looked up"},
         {"D2=S-old/Looked up/liveLookup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seedOldRows();
        // D3 has a cache row with no server id and an empty name. Where it is listed, the row
        // stays and the index shows "-". In the other cases it is not listed, so its row must go.
        DeviceDMSCacheEntry blank;
        blank.organizationID = org.id;
        blank.deviceAPIID = QStringLiteral("D3");
        blank.assignedServerName = QString();
        blank.resolvedAt = clock.now().addDays(-2);
        blank.resolutionSource = QStringLiteral("liveLookup");
        // Set so that the comparison of whole rows below would notice a refresh that clears the
        // flag.
        blank.needsRefresh = true;
        ASSERT_TRUE(store->upsertDmsCacheEntry(blank));
        // Taken after all seeding and before the refresh, as the reference for the rows that are
        // kept.
        const QList<DeviceDMSCacheEntry> before = store->dmsCacheEntries(org.id).value();
        server.setDeviceShape(c.shape);
        server.setDevices(c.devices);
        server.setServers(s12);
        ASSERT_TRUE(refresh());
        EXPECT_EQ(index(), c.index);
        EXPECT_EQ(cache(), c.cache);
        // A kept row is left exactly as it was: its age, flag and source included.
        const QList<DeviceDMSCacheEntry> after = store->dmsCacheEntries(org.id).value();
        for (const DeviceDMSCacheEntry& row : after) {
            // Mapping rows were written by this refresh and have no earlier state to match. In the
            // attribute case D1 is skipped here and D2 is compared.
            if (row.resolutionSource != QLatin1String("liveLookup"))
                continue;
            for (const DeviceDMSCacheEntry& old : before)
                if (old.deviceAPIID == row.deviceAPIID) {
                    EXPECT_EQ(row, old) << row.deviceAPIID.toStdString();
                }
        }
        // Empties the cache so that the next case starts with exactly the four seeded rows.
        for (const DeviceDMSCacheEntry& row : after)
            store->deleteDmsCacheEntry(org.id, row.deviceAPIID);
    }
}

// The cases run in order and build on one another. The key removed in the third case is still
// absent in the fourth, where the lock is reported nevertheless, and only the fifth unlocks the
// keyring and puts a key back.
TEST_F(OrganizationRefreshTest, FailuresLeaveRowsAndRecordTheReason) {
    const auto seededIndex = [&] {
        seedOldRows();
        return index();
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* kind;
        const char* message;
        // A null string means that no exact text is expected: a refresh error must then start with
        // "API Error", and missing credentials must leave the details empty.
        QString details;
    };
    const Case cases[] = {
        {"server list fails after the devices were read",
         [&] {
             server.setDevices({device("D1", "SER1", "S1")});
             server.script("GET", "/v1/mdmServers", reply(403));
         },
         "organizationRefreshError", "Refresh failed with error.", QString()},
        {"device list fails",
         [&] {
             server.setDevices({device("D1", "SER1", "S1")});
             server.script("GET", "/v1/orgDevices", reply(404));
         },
         "organizationRefreshError", "Refresh failed with error.", QString()},
        {"missing credentials: no request at all",
         [&] { runTask(secrets.remove(OrganizationCredentialStore::accountName(org.id))); },
         "organizationCredentialsMissing", "Credentials missing. Refresh skipped.", QString()},
        {"a locked keyring: no request, the lock named in the details", [&] { secrets.setLocked(true); },
         "organizationCredentialsMissing", "Credentials missing. Refresh skipped.", SecretResult::lockedText()},
        {"the rewrite cannot be committed",
         [&] {
             // Undoes the two keyring cases before this one. Without a readable key the refresh
             // would stop before it reached the database.
             secrets.setLocked(false);
             secrets.put(OrganizationCredentialStore::accountName(org.id), refreshTestKey().pkcs8Pem);
             server.setDevices({device("D1", "SER1", "S1"), device("D7", "SER7", "S1")});
             server.setServers(servers({{"S1", "Main MDM"}}));
             // A temporary trigger acts only on the connection that created it, hence the store's
             // own. It is not dropped, so this case has to stay last: seeding for a further case
             // would insert into the same table and be refused.
             ASSERT_TRUE(QSqlQuery(store->database())
                             .exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON DeviceDMSCacheEntry "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
         },
         "organizationRefreshError", "Refresh failed with error.", QString::fromLatin1(kIndexRewriteFailedText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList before = seededIndex();
        const QStringList cacheBefore = cache();
        // Done before each refresh, because exactly one event is expected afterwards and the table
        // would otherwise still hold those of earlier cases.
        clearTrail();
        c.arrange();
        // Cleared after arranging, so the log holds only what the refresh itself asks for.
        server.clearLog();
        EXPECT_FALSE(refresh());
        // Nothing half-written: the index and the cache stand as they were.
        EXPECT_EQ(index(), before);
        EXPECT_EQ(cache(), cacheBefore);
        EXPECT_FALSE(metrics().lastRunSucceeded);
        // A failed run still records its time, so the metrics tell a recent failure from an
        // organization that was not refreshed.
        EXPECT_EQ(metrics().lastRunAt, clock.now());
        const QList<SyncAuditEvent> trail = events();
        ASSERT_EQ(trail.size(), 1);
        EXPECT_EQ(trail[0].eventKind, c.kind);
        EXPECT_EQ(trail[0].message, c.message);
        EXPECT_EQ(trail[0].severity, "error");
        EXPECT_EQ(trail[0].organizationID, org.id);
        if (!c.details.isNull()) {
            EXPECT_EQ(trail[0].details, c.details);
        } else if (trail[0].eventKind == "organizationRefreshError") {
            EXPECT_TRUE(trail[0].details.startsWith("API Error")) << trail[0].details.toStdString();
        }
        if (trail[0].eventKind == "organizationCredentialsMissing") {
            EXPECT_EQ(trail[0].details, c.details.isNull() ? QString() : c.details);
            // The whole log must be empty, so the missing key has to be noticed before any kind of
            // request goes out.
            EXPECT_EQ(server.requests().size(), 0u);
        }
    }
}

// The organization is deleted while the refresh waits for its first device page (of two) or for its server
// list: nothing more is asked in its name, and none of its rows come back.
TEST_F(OrganizationRefreshTest, AnOrganizationDeletedDuringItsRefreshIsAskedNothingMoreAndGetsNoRowsBack) {
    // One device to a page, so a refresh that carried on after the first page would have to ask
    // for a second.
    server.setDevices({device("D1", "SER1", "S1"), device("D2", "SER2", "S1")}, 1);
    server.setServers(servers({{"S1", "Main MDM"}}));
    const struct {
        const char* name;
        const char* path;
        std::string body;
    } moments[] = {{"first page on its way", "/v1/orgDevices",
                    R"({"data":[)" + device("D1", "SER1", "S1") + R"(],"links":{"next":")" + server.origin() +
                        R"(/v1/orgDevices?cursor=1"}})"},
                   {"server list on its way", "/v1/mdmServers", R"({"data":[]})"}};
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        // The wait below counts requests for this path, and one left from the previous moment
        // would end it too early.
        server.clearLog();
        // The previous moment deleted its organization, so each needs a new one. It goes into the
        // member because index() and cache() read by that id.
        org = addOrganization(QStringLiteral("Acme"));
        // Held until the organization is gone, so its deletion lands while the refresh waits.
        FakeApiServer::Reply held = reply(200, moment.body);
        held.held = true;
        server.script("GET", moment.path, held);
        bool answered = false;
        // Starts as true, so the false expected at the end can only come from the refresh.
        bool result = true;
        // The coroutine takes parameters instead of captures: parameters are copied into its
        // frame, while captures would die with this temporary lambda at the first suspension. The
        // two pointers refer to locals of the loop body, which therefore has to wait for the
        // answer before it ends.
        [](AppContext ctx, Item org, bool* done, bool* out) -> QCoro::Task<> {
            *out = co_await refreshOrganization(ctx, org);
            *done = true;
        }(context, org, &answered, &result);
        ASSERT_TRUE(waitUntil([&] { return server.count("GET", moment.path) > 0; }));
        // Cleared once the held request has arrived, so any line logged from here on was asked for
        // after the deletion.
        server.clearLog();
        ASSERT_TRUE(store->deleteOrganization(org.id));
        // Proves that the deletion fell inside the wait. Had the refresh already finished, the
        // checks below would say nothing about this moment.
        EXPECT_FALSE(answered);
        server.releaseHeld();
        ASSERT_TRUE(waitUntil([&] { return answered; }));
        EXPECT_FALSE(result);
        EXPECT_EQ(server.requestLines(), QStringList());
        EXPECT_TRUE(index().isEmpty());
        EXPECT_TRUE(cache().isEmpty());
        bool ok = false;
        EXPECT_FALSE(store->metricsFor(org.id, &ok).has_value());
        // Events are read across all organizations, so this also shows that the earlier moment
        // left none.
        EXPECT_TRUE(events().isEmpty());
    }
}

// Both refreshes run on one event loop and take turns whenever one waits for a reply. Three pages
// of one device give them several chances to interleave. Whatever the order, the rows must be
// those of a single refresh: no duplicates, no GONE, and D3, which names no server and has no
// cached row, as "-".
TEST_F(OrganizationRefreshTest, TwoWindowsRefreshingTheSameOrganizationLeaveOneCompleteSetOfRows) {
    server.setDevices({device("D1", "SER1", "S1"), device("D2", "SER2", "S2"), device("D3", "SER3")}, 1);
    server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Second"}}));
    seedOldRows();
    int done = 0;
    int succeeded = 0;
    for (int i = 0; i < 2; ++i)
        [](AppContext ctx, Item o, int* d, int* ok) -> QCoro::Task<> {
            const bool refreshed = co_await refreshOrganization(ctx, o);
            *ok += refreshed ? 1 : 0;
            ++*d;
        }(context, org, &done, &succeeded);
    // Waits for both, since each coroutine writes through pointers to this function's locals.
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));
    EXPECT_EQ(succeeded, 2);
    EXPECT_EQ(index(), (QStringList{"D1=Main MDM", "D2=Second", "D3=-"}));
    EXPECT_EQ(cache(), (QStringList{"D1=S1/Main MDM/mapping", "D2=S2/Second/mapping"}));
}

// The cache is written a slice of 5,000 rows at a time inside the one rewrite: on either side of a slice's
// end every row is written, a device listed again in a later slice is decided by that listing, and a row
// refused in the second slice takes the first slice's rows back with it.
TEST_F(OrganizationRefreshTest, CacheSlicesWriteEveryRowAndStayOneChange) {
    const QList<MDMServer> servers{{QStringLiteral("S1"), QStringLiteral("Main MDM")},
                                   {QStringLiteral("S2"), QStringLiteral("Second")}};
    const auto deviceNumbered = [](int i, const char* status = "ASSIGNED") {
        MSPDevice d;
        d.apiID = QStringLiteral("D%1").arg(i);
        d.serialNumber = QStringLiteral("SER%1").arg(i);
        d.mdmStatus = QString::fromLatin1(status);
        // Odd numbers belong to S1 and even ones to S2, so neighbouring rows differ and a row
        // written with another device's values shows up. The row helper below follows the same
        // rule: 3 gives "D3=S1/Main MDM/mapping".
        d.assignedServerId = i % 2 ? QStringLiteral("S1") : QStringLiteral("S2");
        return d;
    };
    const auto row = [](int i) {
        return QStringLiteral("D%1=%2/mapping")
            .arg(i)
            .arg(i % 2 ? QStringLiteral("S1/Main MDM") : QStringLiteral("S2/Second"));
    };
    const struct {
        const char* name;
        int devices;
        bool relistAfterTheFirstSlice; // D1 again, unassigned, and D2 again with the other server
        const char* refused;           // a device whose row the database refuses
    } cases[] = {
        {"one short of a slice", 4'999, false, nullptr},
        {"exactly one slice", 5'000, false, nullptr},
        {"one row into the second slice", 5'001, false, nullptr},
        {"exactly two slices", 10'000, false, nullptr},
        {"listed again in the second slice", 5'001, true, nullptr},
        {"a row of the second slice refused", 10'000, false, "D5001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows of the previous case stay, apart from D1 and D2, which are reset. The case with
        // 5,001 devices after the one with 10,000 therefore also has to remove D5002 to D10000.
        seedOldRows();
        const QStringList indexBefore = index();
        const QStringList cacheBefore = cache();
        QList<MSPDevice> devices;
        QStringList expected;
        // Numbering from 1 makes D5000 the last device of the first slice and D5001 the first of
        // the second.
        for (int i = 1; i <= c.devices; ++i) {
            devices.append(deviceNumbered(i));
            expected << row(i);
        }
        // The list grows to 5,003 entries for 5,001 devices. D1 ends unassigned and loses the row
        // its first listing earned, and D2 moves from S2 to S1, so 5,000 cache rows are expected.
        if (c.relistAfterTheFirstSlice) {
            devices.append(deviceNumbered(1, "UNASSIGNED"));
            MSPDevice moved = deviceNumbered(2);
            moved.assignedServerId = QStringLiteral("S1");
            devices.append(moved);
            expected.removeOne(row(1));
            expected.replace(expected.indexOf(row(2)), QStringLiteral("D2=S1/Main MDM/mapping"));
        }
        // Sorted as text, the way cache() does it, where D10 comes before D2.
        expected.sort();
        // Only D5001 is refused, so all 5,000 rows of the first slice have been written by the
        // time the rewrite fails and must be rolled back.
        if (c.refused) {
            ASSERT_TRUE(QSqlQuery(store->database())
                            .exec(QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE INSERT ON DeviceDMSCacheEntry "
                                                 "WHEN NEW.deviceAPIID = '%1' "
                                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                      .arg(QLatin1String(c.refused))));
        }
        // Called directly, without server or credentials. It returns no value on success and the
        // failure text otherwise.
        const std::optional<QString> failure = indexOrganizationDevices(*store, org, devices, servers, clock.now());
        if (c.refused) {
            EXPECT_EQ(failure, QString::fromLatin1(kIndexRewriteFailedText));
            EXPECT_EQ(cache(), cacheBefore);
            EXPECT_EQ(index(), indexBefore);
            // The trigger outlasts the failed rewrite, and while it exists D5001 cannot be written
            // nor a trigger of the same name created.
            ASSERT_TRUE(QSqlQuery(store->database()).exec(QStringLiteral("DROP TRIGGER refuse")));
            continue;
        }
        EXPECT_EQ(failure, std::nullopt);
        const QStringList written = cache();
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_EQ(written, expected);
        // The index has one row for each distinct device whatever its status, so the relisted case
        // still gives 5,001 here against 5,000 in the cache.
        EXPECT_EQ(index().size(), c.devices);
    }
}
