/*
 * Checks how device lists, their cached assignment rows and the set of stale devices are brought
 * up to date after a change. The first test works on lists in memory, with outdated positions
 * given on purpose. The CacheRowsTest case writes rows to the fixture's store, reads part of them
 * back and reuses them to judge staleness.
 */
#include "OperationsFixture.h"

#include "operations/DeviceListUpdate.h"

namespace {
MSPDevice dev(const QString& id, const QString& serial, const QString& status = QStringLiteral("ASSIGNED")) {
    MSPDevice d;
    d.apiID = id;
    d.serialNumber = serial;
    d.mdmStatus = status;
    return d;
}
} // namespace

TEST(DeviceListUpdate, ChangedDevicesReplaceByPositionOrSerialAndAreNeverAdded) {
    QList<MSPDevice> list = {dev("A", "S1"), dev("B", "S2"), dev("C", "S3")};
    MSPDevice b = dev("B", "S2", "UNASSIGNED");
    // The result counts replacements: B is found and Z is not, so it is 1 and the list keeps its
    // three entries.
    EXPECT_EQ(applyChangedDevices(list, {b, dev("Z", "S9")}), 1);
    EXPECT_EQ(list.size(), 3);
    EXPECT_EQ(list.at(1), b);
    EXPECT_EQ(applyChangedDevices(list, {dev("Z", "S9")}), 0);
    // Out of list order: the walk takes C, the rest is found by serial.
    const MSPDevice a2 = dev("A", "S1", "UNASSIGNED");
    const MSPDevice c2 = dev("C", "S3", "UNASSIGNED");
    EXPECT_EQ(applyChangedDevices(list, {c2, a2}), 2);
    EXPECT_EQ(list, (QList<MSPDevice>{a2, b, c2}));

    // Stale hints are checked; a device no longer listed is not found; a moved one is.
    DMSCache cache;
    const MDMServer server{"S1", "Main MDM"};
    const QList<MSPDevice> selected = {dev("A", "S1"), dev("C", "S3"), dev("Q", "S7")};
    const QList<MSPDevice> reordered = {dev("C", "S3"), dev("A", "S1")};
    // The last argument holds positions from another order: A is hinted at 0, where C now stands,
    // and C at 2, past the end. Both must still be found, and the result keeps the order of the
    // selection, S1 before S3.
    const LocalDeviceUpdate update = planAssignmentUpdate(reordered, selected, server, cache, QUuid::createUuid(),
                                                          QDateTime::currentDateTimeUtc(), {0, 2, 1});
    EXPECT_EQ(serials(update.changed), (QStringList{"S1", "S3"}));
    EXPECT_EQ(update.cache.size(), 2);

    DeviceLocator locator;
    locator.remember("C", 0); // wrong once the list changes
    QList<MSPDevice> other = {dev("A", "S1"), dev("C", "S3")};
    ASSERT_TRUE(locator.find(other, "C"));
    EXPECT_EQ(locator.find(other, "C")->serialNumber, "S3");
    EXPECT_EQ(locator.find(other, "Z"), nullptr);
}

class CacheRowsTest : public OperationsFixture {};

TEST_F(CacheRowsTest, OnlyTheAskedRowsAreReadAcrossSlices) {
    QList<DeviceDMSCacheEntry> rows;
    for (int i = 0; i < 450; ++i)
        rows.append({0, orgA.id, QStringLiteral("D%1").arg(i), QStringLiteral("SER%1").arg(i), QStringLiteral("S1"),
                     "Main MDM", clock.now(), kResolutionMapping, false});
    // Device ids can repeat across organizations, so this D3 of orgB must not replace orgA's D3 in
    // the result.
    rows.append({0, orgB.id, "D3", "SER3", QStringLiteral("S2"), "Other", clock.now(), kResolutionMapping, false});
    ASSERT_TRUE(store->upsertDmsCacheEntries(rows));
    QStringList ids;
    for (int i = 0; i < 450; i += 2)
        ids << QStringLiteral("D%1").arg(i);
    ids << "D3"
        << "missing";
    const std::optional<DMSCache> read = loadCacheRows(*store, orgA.id, ids);
    ASSERT_TRUE(read);
    // 225 even ids plus D3 make 226; "missing" adds no entry.
    EXPECT_EQ(read->size(), 226);
    EXPECT_EQ(read->value("D3").assignedServerName, "Main MDM");
    EXPECT_FALSE(read->contains("D1"));
    EXPECT_EQ(loadCacheRows(*store, orgA.id, {})->size(), 0);

    // Judged again: the changed devices only, by their rows.
    DeviceDMSCacheEntry old = rows.at(4);
    old.resolvedAt = clock.now().addDays(-2);
    const DMSCache judged{{"D4", old}, {"D6", rows.at(6)}};
    const QSet<QString> stale =
        restaleChangedDevices({"D6", "D8"}, {dev("D4", "SER4"), dev("D6", "SER6")}, rowIn(judged), clock.now());
    // D8 was in the set and is not among the changed devices, so it stays. D6 leaves because its
    // row is fresh, and D4 joins because its row is two days old.
    EXPECT_EQ(stale, (QSet<QString>{"D4", "D8"}));
}
