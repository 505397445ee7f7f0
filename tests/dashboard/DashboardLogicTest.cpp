/*
 * Hands plain devices, servers and cache entries to the dashboard's calculations and checks what
 * comes back, with no store, server or event loop involved. The first tests cover which cached
 * names are kept, rewritten or looked up again, and which index rows are written or removed; the
 * rest cover searching, filtering, sorting, counting and the small texts and symbols beside them.
 * The current time is passed in as an argument, so an age limit can be tested to the second.
 */
#include "DashboardFixture.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceIndex.h"

#include <gtest/gtest.h>

namespace {
const QUuid kOrg = QUuid::fromString(QStringLiteral("{6f1c1b52-7d0e-4a57-9a3c-2b1b5f0f0a11}"));
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC);

// The API id follows from the serial, as it does in entry, so a device and a cache entry made from
// the same serial belong together, and two devices with one serial are the same device.
MSPDevice dev(QString serial, QString status = QStringLiteral("ASSIGNED"), std::optional<QString> server = {}) {
    MSPDevice d;
    d.apiID = QStringLiteral("api-") + serial;
    d.serialNumber = serial;
    d.mdmStatus = status;
    d.assignedServerId = server;
    return d;
}

DeviceDMSCacheEntry entry(const QString& serial, const QString& name, qint64 ageSeconds, bool needsRefresh = false,
                          const char* source = kResolutionLiveLookup) {
    DeviceDMSCacheEntry e;
    e.organizationID = kOrg;
    e.deviceAPIID = QStringLiteral("api-") + serial;
    e.serialNumber = serial;
    e.assignedServerName = name;
    e.resolvedAt = kNow.addSecs(-ageSeconds);
    e.resolutionSource = QLatin1String(source);
    e.needsRefresh = needsRefresh;
    return e;
}

} // namespace

TEST(CacheReconcile, DeviceStateAndCacheStateDecideNameOperationAndStaleness) {
    const QList<MDMServer> servers = {{QStringLiteral("S1"), QStringLiteral("Main MDM")},
                                      {QStringLiteral("S2"), QStringLiteral("-")},
                                      {QStringLiteral("S3"), QString()}};
    struct Case {
        const char* name;
        MSPDevice device;
        std::optional<DeviceDMSCacheEntry> cached;
        // No value means that no name is known; an empty string is a server's own empty name. S3's
        // null QString still equals the "" expected, since QString compares null and empty as
        // equal.
        std::optional<QString> liveDMS; // after reconcile
        const char* operation;          // "upsert", "delete" or "none"
        bool stale;
        // Compared with planned upserts only, so it has no effect in a case whose operation is
        // "none".
        bool needsRefreshAfter = false;
    };
    const QList<Case> cases = {
        {"listed server, no entry", dev("A"), {}, {}, "none", false},
        {"listed server, new entry", dev("B", "ASSIGNED", "S1"), {}, "Main MDM", "upsert", false},
        {"listed server rewrites a stale live entry", dev("C", "ASSIGNED", "S1"), entry("C", "Old", 999999, true),
         "Main MDM", "upsert", false},
        {"server named '-' is shown, never cached", dev("D", "ASSIGNED", "S2"), {}, "-", "none", false},
        {"server without a name is shown empty", dev("E", "ASSIGNED", "S3"), {}, "", "none", false},
        {"unassigned loses a live entry", dev("F", "UNASSIGNED"), entry("F", "X", 10), {}, "delete", false},
        {"unknown server, entry 86400 s old is fresh", dev("G", "ASSIGNED", "S9"), entry("G", "Cached", 86400),
         "Cached", "none", false},
        {"unknown server, entry 86401 s old turns stale", dev("H"), entry("H", "Cached", 86401), "Cached", "upsert",
         true, true},
        {"young flagged entry is cleared", dev("I"), entry("I", "Cached", 3600, true), "Cached", "upsert", false},
        {"three-day-old entry", dev("J"), entry("J", "Cached", 3 * 86400, true), "Cached", "none", true, true},
        {"entry without a name is ignored", dev("K"), entry("K", "", 10), {}, "none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DMSCache cache;
        if (c.cached)
            cache.insert(c.cached->deviceAPIID, *c.cached);
        const CacheReconcilePlan plan = planCacheReconcile(kOrg, {c.device}, servers, cache, kNow);
        ASSERT_EQ(plan.devices.size(), 1);
        EXPECT_EQ(plan.devices[0].liveDMS, c.liveDMS);
        const QString op = !plan.upserts.isEmpty() ? "upsert" : !plan.deletions.isEmpty() ? "delete" : "none";
        EXPECT_EQ(op, QLatin1String(c.operation));
        EXPECT_EQ(plan.staleDeviceAPIIDs.contains(c.device.apiID), c.stale);
        // The time the mark is judged from later agrees with the plan's own judgement, and moves on with time.
        ASSERT_EQ(plan.staleTimes.size(), 1u);
        EXPECT_EQ(kNow.toMSecsSinceEpoch() > plan.staleTimes[0], c.stale);
        if (c.cached && isAssigned(c.device) && !c.stale && plan.staleTimes[0] != kNeverStale) {
            EXPECT_TRUE(kNow.addDays(2).toMSecsSinceEpoch() > plan.staleTimes[0]);
        }
        for (const DeviceDMSCacheEntry& e : plan.upserts) {
            EXPECT_NE(e.assignedServerName, QStringLiteral("-"));
            EXPECT_EQ(e.needsRefresh, c.needsRefreshAfter);
            // B and C take their name from the server list in this run, so source and time are
            // renewed; for C this replaces a live entry that was 999999 s old.
            if (c.device.assignedServerId == QStringLiteral("S1")) {
                EXPECT_EQ(e.resolutionSource, QStringLiteral("mapping"));
                EXPECT_EQ(e.resolvedAt, kNow);
            }
        }
    }
}

TEST(CacheReconcile, LookupCandidatesAreAssignedDevicesWithoutAUsableName) {
    const QList<MDMServer> servers = {{QStringLiteral("S1"), QStringLiteral("-")}};
    DMSCache cache;
    for (const DeviceDMSCacheEntry& e : {entry("fresh", "Name", 10), entry("old", "Name", 86401),
                                         entry("dash", "-", 10), entry("flagged", "Name", 10, true)})
        cache.insert(e.deviceAPIID, e);
    // A listed server id is enough to skip the lookup, even when its name is only a dash. Without
    // one, the entry must be at most a day old, unflagged and named: "old" is a second over the
    // limit, and "flagged" is asked for again although it is only 10 s old. The result keeps the
    // order of the device list.
    const QList<MSPDevice> devices = {
        dev("listed", "ASSIGNED", "S1"), dev("fresh"), dev("old"), dev("dash"), dev("flagged"), dev("none"),
        dev("off", "UNASSIGNED")};
    EXPECT_EQ(serials(devicesNeedingLiveDMSLookup(devices, servers, cache, kNow)),
              (QStringList{"old", "dash", "flagged", "none"}));
    EXPECT_TRUE(devicesNeedingLiveDMSLookup({}, servers, cache, kNow).isEmpty());
}

TEST(DeviceIndexPlan, RowsCarryTheShownNameAndPruningOnlyRemovesThisOrganizationsMissingRows) {
    Item org;
    org.id = kOrg;
    org.name = QStringLiteral("Acme");
    org.type = OrgType::School;
    const QList<MDMServer> servers = {{QStringLiteral("S1"), QStringLiteral("Main MDM")}};
    MSPDevice live = dev("L", "ASSIGNED", "S1");
    live.liveDMS = QString(); // empty live name falls back to the server's
    MSPDevice none = dev("N");
    // Same serial, so the same API id api-T: four devices make three rows, and the later one
    // supplies the contents.
    MSPDevice twiceFirst = dev("T");
    MSPDevice twiceLast = dev("T");
    twiceLast.model = QStringLiteral("Last");
    GlobalDeviceIndexEntry stale;
    stale.organizationID = kOrg;
    stale.deviceAPIID = QStringLiteral("api-gone");
    GlobalDeviceIndexEntry kept = stale;
    kept.deviceAPIID = QStringLiteral("api-L");

    const IndexRewritePlan plan =
        planIndexRewrite(org, {live, none, twiceFirst, twiceLast}, servers, {stale, kept}, true, kNow);
    ASSERT_EQ(plan.upserts.size(), 3);
    EXPECT_EQ(plan.upserts[0].assignedServerName, QStringLiteral("Main MDM"));
    EXPECT_EQ(plan.upserts[0].organizationType, QStringLiteral("School"));
    EXPECT_EQ(plan.upserts[1].assignedServerName, QStringLiteral("-"));
    EXPECT_EQ(plan.upserts[2].model, QStringLiteral("Last"));
    EXPECT_EQ(plan.upserts[2].lastSeenAt, kNow);
    EXPECT_EQ(plan.deletions, QStringList{"api-gone"});

    // The flag decides about pruning: with it an empty list removes both rows, without it neither.
    EXPECT_EQ(planIndexRewrite(org, {}, servers, {stale, kept}, true, kNow).deletions.size(), 2);
    EXPECT_TRUE(planIndexRewrite(org, {}, servers, {stale, kept}, false, kNow).deletions.isEmpty());
}

TEST(DashboardFilters, SearchFiltersAndSortCompose) {
    QList<MSPDevice> devices;
    const auto add = [&](QString serial, QString model, QString status, QString order, std::optional<QString> liveDMS,
                         std::optional<QString> server, std::optional<QDateTime> added) {
        MSPDevice d = dev(serial, status, server);
        d.model = model;
        d.orderNumber = order;
        d.liveDMS = liveDMS;
        d.addedDate = added;
        d.color = QStringLiteral("Blue");
        devices << d;
    };
    // The rows carry the traits the cases rely on: A2 has a lower-case status and no live name, B1
    // has no date, an order number with a space and the second server named Main, C3 has a server
    // that is not listed.
    add("A10", "iPad", "ASSIGNED", "O1", "Main", "S1", kNow.addDays(-1));
    add("A2", "iPhone", "assigned", "O2", {}, "S1", kNow);
    add("B1", "Mac", "UNASSIGNED", "X 1", "Other", "S2", {});
    add("C3", "iPad", "ASSIGNED", "O3", "Main", "S9", kNow.addDays(-2));
    const QList<MDMServer> servers = {{"S1", "Main"}, {"S2", "Main"}};
    const auto run = [&](QString search, DeviceFilters f, QList<DeviceSortKey> order = defaultSortOrder()) {
        return serials(filteredDevices(devices, servers, search, f, order));
    };
    struct Case {
        const char* name;
        QString search;
        DeviceFilters filters;
        QStringList expected;
    };
    DeviceFilters status;
    status.status = QStringLiteral("ASSIGNED");
    DeviceFilters dms;
    dms.dms = QStringLiteral("Main"); // first server of that name is S1
    DeviceFilters model;
    model.model = QStringLiteral("iPad");
    DeviceFilters color;
    color.color = QStringLiteral("Red");
    // For the DMS filter, A10 and C3 match by live name and A2 by server id S1. B1 stays out: its
    // live name is Other, and S2, though also called Main, is not the first server of that name.
    const QList<Case> cases = {
        {"no search: newest first, undated last", {}, {}, {"A2", "A10", "C3", "B1"}},
        {"lower-case search finds capitals", "a1", {}, {"A10"}},
        {"a space is a real search", " ", {}, {"B1"}},
        {"status compares exactly", {}, status, {"A10", "C3"}},
        {"DMS by live name or first server id", {}, dms, {"A2", "A10", "C3"}},
        {"search and model together", "c", model, {"C3"}},
        {"colour filter honoured", {}, color, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.search, c.filters), c.expected);
    }
    // By serial, digit runs count as numbers, so A2 precedes A10. Oldest first puts the undated B1
    // at the front. By name B1 is last because Other follows Main.
    EXPECT_EQ(run({}, {}, {{DeviceColumn::Serial, true}}), (QStringList{"A2", "A10", "B1", "C3"}));
    EXPECT_EQ(run({}, {}, {{DeviceColumn::Date, true}}), (QStringList{"B1", "C3", "A10", "A2"}));
    EXPECT_EQ(run({}, {}, {{DeviceColumn::AssignedDMS, true}}), (QStringList{"A2", "A10", "C3", "B1"}));
}

TEST(DashboardFilters, SortKeysFollowTheirColumns) {
    // Digits are compared by value and letters without case: 2 < 10, 02 < 3, and B follows a,
    // although the character code of B is the lower one.
    EXPECT_LT(naturalCompare("A2", "A10"), 0);
    EXPECT_LT(naturalCompare("a2", "A10"), 0);
    EXPECT_LT(naturalCompare("A02", "A3"), 0);
    EXPECT_GT(naturalCompare("B1", "a9"), 0);
    MSPDevice upper = dev("1");
    upper.model = "Z";
    MSPDevice lower = dev("2");
    lower.model = "a";
    EXPECT_LT(compareDevices(upper, lower, DeviceColumn::Model), 0); // plain order: upper case first
    MSPDevice undated = dev("3");
    MSPDevice dated = dev("4");
    // Zero milliseconds on purpose: a missing date must rank below even this one, so it cannot be
    // treated as the epoch.
    dated.addedDate = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    EXPECT_LT(compareDevices(undated, dated, DeviceColumn::Date), 0);
    EXPECT_LT(addedDateSortKey(undated), addedDateSortKey(dated));
}

TEST(DashboardFilters, OptionListsComeFromTheWholeLists) {
    QList<MSPDevice> devices;
    // Built from 25 down to 1 with two-digit order numbers, so the 20 kept are shown to be the
    // first after sorting, O01 to O20, and not the first 20 in the list, O25 to O06.
    for (int i = 25; i >= 1; --i) {
        MSPDevice d = dev(QString::number(i));
        d.orderNumber = QStringLiteral("O%1").arg(i, 2, 10, QLatin1Char('0'));
        d.model = i % 2 ? QStringLiteral("b") : (i == 4 ? QString() : QStringLiteral("B"));
        devices << d;
    }
    const FilterOptions o = filterOptions(devices, {{"1", "Zeta"}, {"2", "alpha"}, {"3", "Zeta"}});
    // Distinct values in plain character order: the empty model of device 4, then B before b.
    // Server names are sorted the same way but keep duplicates.
    EXPECT_EQ(o.model, (QStringList{"", "B", "b"}));
    EXPECT_EQ(o.order.size(), 20);
    EXPECT_EQ(o.order.first(), QStringLiteral("O01"));
    EXPECT_EQ(o.order.last(), QStringLiteral("O20"));
    EXPECT_EQ(o.dms, (QStringList{"Zeta", "Zeta", "alpha"}));
    EXPECT_EQ(o.status, QStringList{"ASSIGNED"});
}

TEST(DashboardFilters, TimeEstimatesAndServerCountsAndSymbols) {
    const QList<std::pair<int, const char*>> estimates = {
        {1, "1 seconds"}, {59, "59 seconds"}, {60, "1 min 0 sec"}, {61, "1 min 1 sec"}, {125, "2 min 5 sec"}};
    for (const auto& [n, text] : estimates)
        EXPECT_EQ(liveLookupTimeEstimate(n), QLatin1String(text));

    // Counts for S1 by server id and for Other by its live name, so one device may be in two
    // counts. Main gets 3: two by id, one by name.
    MSPDevice both = dev("1", "ASSIGNED", "S1");
    both.liveDMS = QStringLiteral("Other");
    MSPDevice byName = dev("2");
    byName.liveDMS = QStringLiteral("Main");
    const QList<MSPDevice> devices = {both, byName, dev("3", "ASSIGNED", "S1")};
    EXPECT_EQ(serverDeviceCount(devices, {"S1", "Main"}), 3);
    EXPECT_EQ(serverDeviceCount(devices, {"S2", "Other"}), 1);

    // The text is searched without regard to case and iPad is tried before Mac, so "iPad mac" is
    // an iPad; an empty model gets the iPhone symbol.
    const QList<std::pair<QString, const char*>> symbols = {{"iPad Air", "ipad.gen2"},
                                                            {"MacBook Pro", "laptopcomputer"},
                                                            {"iMac", "laptopcomputer"},
                                                            {"Apple TV 4K", "appletv"},
                                                            {"Apple Watch Series 9", "applewatch"},
                                                            {"iPhone 15", "iphone.gen3"},
                                                            {"", "iphone.gen3"},
                                                            {"iPad mac", "ipad.gen2"}};
    for (const auto& [model, symbol] : symbols) {
        MSPDevice d;
        d.model = model;
        EXPECT_EQ(deviceSymbolName(d), QLatin1String(symbol)) << model.toStdString();
    }
    // Model and family are put together without a space: "Smart T" and "V" give "Smart TV".
    MSPDevice joint;
    joint.model = QStringLiteral("Smart T");
    joint.family = QStringLiteral("V");
    EXPECT_EQ(deviceSymbolName(joint), QStringLiteral("appletv")); // a match may span the joint
}

TEST(DashboardFilters, SelectedDeviceNeedsExactlyOneListedSerial) {
    const QList<MSPDevice> devices = {dev("A"), dev("B")};
    EXPECT_EQ(selectedDevice(devices, {"B"})->serialNumber, QStringLiteral("B"));
    EXPECT_FALSE(selectedDevice(devices, {"A", "B"}));
    EXPECT_FALSE(selectedDevice(devices, {"Z"}));
    EXPECT_FALSE(selectedDevice(devices, {}));
}
