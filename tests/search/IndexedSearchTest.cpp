/*
 * Checks which index rows a search returns, in what order and how many. Small cases compare with
 * lists written out by hand; for random rows the plain function filterIndexEntries, fed straight
 * from the store, is the reference for IndexSearchEngine. The engine keeps rows of its own, so the
 * tests change the store between searches and between build steps and expect the engine to follow
 * without being told. Row ages are seconds before the fixture's clock, which makes the order and
 * the fresh or stale verdict exact.
 */
#include "SearchFixture.h"

#include "common/RelativeTime.h"

#include <QRandomGenerator>

namespace {

class IndexedSearchTest : public SearchFixture {};

TEST_F(IndexedSearchTest, MatchOrderAndLimitCases) {
    // Upper-case letters sort before lower-case ones in the plain order, so bravo comes after Zulu
    // and serial a-1 after A-9. A comparison blind to case would put bravo between Acme and Zulu.
    const Item acme = addOrganization(QStringLiteral("Acme"));
    const Item bravo = addOrganization(QStringLiteral("bravo"));
    const Item zulu = addOrganization(QStringLiteral("Zulu"));
    QList<GlobalDeviceIndexEntry> rows;
    // Same sync instant: plain order puts "Acme" and "Zulu" before "bravo", then serials plainly.
    rows << row(bravo, QStringLiteral("B-1"), 100) << row(zulu, QStringLiteral("Z-2"), 100)
         << row(acme, QStringLiteral("a-1"), 100) << row(acme, QStringLiteral("A-9"), 100);
    rows << row(acme, QStringLiteral("NEWEST"), 5, QStringLiteral("MacBook Pro"), QStringLiteral("NorthStar School"));
    rows << row(bravo, QStringLiteral("EDGE-FRESH"), 86400) << row(bravo, QStringLiteral("EDGE-STALE"), 86401);
    // A negative age is a sync an hour ahead of the clock: it sorts before the newest row and
    // counts as fresh.
    rows << row(zulu, QStringLiteral("FUTURE"), -3600);
    rows << row(zulu, QStringLiteral("DMS-ONLY"), 300, QStringLiteral("Apple TV"), QStringLiteral("Harbor Cloud"));
    ASSERT_TRUE(store->upsertIndexEntries(rows));

    struct Case {
        const char* name;
        QString query;
        FreshnessFilter filter;
        QStringList expected;
    };
    // A query is trimmed and matched without regard to case, and has to lie within one field:
    // "newest macbook" finds nothing although the row NEWEST holds both words in separate fields.
    const QList<Case> cases = {
        {"empty query: newest sync first, then name and serial plainly",
         QString(),
         FreshnessFilter::All,
         {"FUTURE", "NEWEST", "A-9", "a-1", "Z-2", "B-1", "DMS-ONLY", "EDGE-FRESH", "EDGE-STALE"}},
        {"spaces and line breaks only = empty query",
         QStringLiteral("  \n\t "),
         FreshnessFilter::All,
         {"FUTURE", "NEWEST", "A-9", "a-1", "Z-2", "B-1", "DMS-ONLY", "EDGE-FRESH", "EDGE-STALE"}},
        {"upper case with spaces finds a lower-case model",
         QStringLiteral("  MACBOOK "),
         FreshnessFilter::All,
         {"NEWEST"}},
        {"mixed-case DMS name", QStringLiteral("northstar"), FreshnessFilter::All, {"NEWEST"}},
        {"only in the DMS name", QStringLiteral("harbor cl"), FreshnessFilter::All, {"DMS-ONLY"}},
        {"only in the organization name", QStringLiteral("ZULU"), FreshnessFilter::All, {"FUTURE", "Z-2", "DMS-ONLY"}},
        {"order number", QStringLiteral("ord-edge"), FreshnessFilter::All, {"EDGE-FRESH", "EDGE-STALE"}},
        {"serial and model together span two fields", QStringLiteral("newest macbook"), FreshnessFilter::All, {}},
        {"86400 s is fresh, future is fresh",
         QString(),
         FreshnessFilter::Fresh,
         {"FUTURE", "NEWEST", "A-9", "a-1", "Z-2", "B-1", "DMS-ONLY", "EDGE-FRESH"}},
        {"86401 s is stale", QString(), FreshnessFilter::Stale, {"EDGE-STALE"}},
        {"stale with a query keeps stale matches only", QStringLiteral("edge"), FreshnessFilter::Stale, {"EDGE-STALE"}},
        {"no match", QStringLiteral("nothing-like-this"), FreshnessFilter::All, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search(c.query, c.filter), c.expected) << c.name;
}

TEST_F(IndexedSearchTest, LimitsAre200ForEmptyQueryAnd500ForQuery) {
    const Item org = addOrganization(QStringLiteral("Acme"));
    QList<GlobalDeviceIndexEntry> rows;
    // Row i is i seconds old and the serial is padded to four digits, so the newest-first list
    // runs in serial order and its last entry tells where the cut fell: the 200th is SER0199, the
    // 500th SER0499.
    for (int i = 0; i < 600; ++i)
        rows << row(org, QStringLiteral("SER%1").arg(i, 4, 10, QLatin1Char('0')), i);
    ASSERT_TRUE(store->upsertIndexEntries(rows));
    const QStringList empty = search(QString());
    ASSERT_EQ(empty.size(), 200);
    EXPECT_EQ(empty.first(), QStringLiteral("SER0000"));
    EXPECT_EQ(empty.last(), QStringLiteral("SER0199"));
    const QStringList matched = search(QStringLiteral("ser"));
    ASSERT_EQ(matched.size(), 500);
    EXPECT_EQ(matched.last(), QStringLiteral("SER0499"));
}

// The engine keeps its own layout of the rows; random rows with non-ASCII texts, shared sync instants,
// duplicates and updates must give exactly the plain computation's list for every kind of query.
TEST_F(IndexedSearchTest, EngineAgreesWithPlainComputationOnRandomRowsAndFollowsStoreChanges) {
    QRandomGenerator rng(1234);
    QList<Item> orgs = {addOrganization(QStringLiteral("Älpha Schule")), addOrganization(QStringLiteral("alpha")),
                        addOrganization(QStringLiteral("Ωmega")), addOrganization(QStringLiteral("ZED"))};
    const QStringList models = {"iPad Air", "MacBook Pro 14\"", "İPHONE 15", "Apple TV 4K", "ÉCRAN"};
    const QStringList dms = {"-", "", "NorthStar MDM", "Summit", "Straße MDM"};
    QList<GlobalDeviceIndexEntry> rows;
    for (int i = 0; i < 800; ++i) {
        const Item& org = orgs[rng.bounded(orgs.size())];
        QString serial = QStringLiteral("%1%2").arg(QChar(u"AaZzÄ"[rng.bounded(5)])).arg(rng.bounded(50));
        // Ages take one of six half-day steps from -43200 to 172800 s, so the 800 rows share six
        // sync instants and name and serial have to decide among many of them; 86400 lies right on
        // the fresh limit.
        GlobalDeviceIndexEntry e = row(org, serial + QString::number(i % 7), qint64(rng.bounded(6)) * 43200 - 43200,
                                       models[rng.bounded(models.size())], dms[rng.bounded(dms.size())]);
        // The id made by row() follows the serial, and serials can repeat here. Without an id of
        // its own a row could replace another of the same organization on upsert.
        e.deviceAPIID = QStringLiteral("api-%1").arg(i);
        if (i % 5 == 0)
            e.imei.clear();
        rows << e;
    }
    ASSERT_TRUE(store->upsertIndexEntries(rows));
    const QStringList queries = {"",     "a",  "A1",  "ipad", "i̇phone",   "straße", "é",     "ä",     "ω",
                                 "ord-", "35", "mdm", "zz",   "pro 14\"", "x-none", "alpha", "\u0000"};
    // One engine serves all three checks, so it has to notice store changes by itself, while the
    // sliced engine inside check starts empty each time.
    IndexSearchEngine engine(*store);
    const auto check = [&] {
        // Built in one go, and built in slices whose sorted runs are merged.
        IndexSearchEngine sliced(*store);
        // The first check has 800 rows: 21 slices of 37 and a last one of 23, so runs of unequal
        // length are merged too.
        while (sliced.buildStep(37) == IndexSearchEngine::BuildProgress::Partial) {
        }
        for (const QString& q : queries)
            for (FreshnessFilter f : allFreshnessFilters()) {
                const QList<GlobalDeviceIndexEntry> plain = filterIndexEntries(
                    store->indexEntries().value_or(QList<GlobalDeviceIndexEntry>()), q, f, clock.now());
                ASSERT_EQ(engine.filteredEntries(q, f, clock.now()), plain) << q.toStdString();
                ASSERT_EQ(sliced.filteredEntries(q, f, clock.now()), plain) << q.toStdString();
            }
    };
    check();
    // A sync rewrites some rows and removes others; time moves on and rows turn stale.
    for (int i = 0; i < 100; ++i)
        rows[i].lastSyncedAt = clock.now();
    ASSERT_TRUE(store->upsertIndexEntries(rows.mid(0, 100)));
    ASSERT_TRUE(store->deleteIndexEntry(rows[200].organizationID, rows[200].deviceAPIID));
    // After 20 hours, which are 72000 s, a row the sync left alone at an age of 43200 s is 115200
    // s old and turns from fresh to stale without any change in the store.
    clock.advance(std::chrono::hours(20));
    check();
    ASSERT_TRUE(store->deleteOrganization(orgs[0].id));
    check();
}

// The sheet builds the structure in slices between events; a change of the index between two slices must
// not leave rows of the old index (or miss new ones) in the finished structure.
TEST_F(IndexedSearchTest, SlicedBuildStartsAgainWhenTheIndexChangesMeanwhile) {
    const Item org = addOrganization(QStringLiteral("Acme"));
    QList<GlobalDeviceIndexEntry> rows;
    for (int i = 0; i < 50; ++i)
        rows << row(org, QStringLiteral("OLD-%1").arg(i, 2, 10, QLatin1Char('0')), i);
    ASSERT_TRUE(store->upsertIndexEntries(rows));
    IndexSearchEngine engine(*store);
    EXPECT_EQ(engine.buildStep(20), IndexSearchEngine::BuildProgress::Partial);
    // One row goes and one comes, so the count stays 50 and cannot reveal the change; the engine
    // has to notice it some other way.
    ASSERT_TRUE(store->deleteIndexEntry(org.id, QStringLiteral("api-OLD-00")));
    ASSERT_TRUE(store->upsertIndexEntry(row(org, QStringLiteral("NEW-1"), 0)));
    IndexSearchEngine::BuildProgress progress;
    int steps = 0;
    // Only calls that answer Partial are counted. Reading 20, 20 and 10 rows takes three of them,
    // and the call that answers Current is the sixth.
    while ((progress = engine.buildStep(20)) == IndexSearchEngine::BuildProgress::Partial)
        ++steps;
    EXPECT_EQ(progress, IndexSearchEngine::BuildProgress::Current);
    // Three slices read all 50 rows again from the start (not two from row 21 on), then the three runs merge.
    EXPECT_EQ(steps, 5);
    const QList<GlobalDeviceIndexEntry> all =
        filterIndexEntries(store->indexEntries().value_or(QList<GlobalDeviceIndexEntry>()), QStringLiteral("-"),
                           FreshnessFilter::All, clock.now());
    EXPECT_EQ(engine.filteredEntries(QStringLiteral("-"), FreshnessFilter::All, clock.now()), all);
    EXPECT_EQ(engine.rowCount(), 50);
    // NEW-1 is 0 s old and OLD-00, the only other row of that age, is deleted, so nothing ties
    // with it for first place.
    EXPECT_EQ(serialsOf(all).first(), QStringLiteral("NEW-1"));
    EXPECT_FALSE(serialsOf(all).contains(QStringLiteral("OLD-00")));
}

// The relative-time table itself is tested with the formatter; here only that the row text uses it.
TEST(SyncedLabelTest, UsesTheRelativeTime) {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    EXPECT_EQ(syncedLabel(now.addSecs(-300), now), QStringLiteral("Synced 5 min. ago"));
}

TEST(FreshnessFilterTest, RawValuesAreExactlyTheThreeLabels) {
    QStringList raws;
    for (FreshnessFilter f : allFreshnessFilters()) {
        raws << freshnessFilterRawValue(f);
        EXPECT_EQ(freshnessFilterFromRawValue(freshnessFilterRawValue(f)), f);
    }
    EXPECT_EQ(raws, QStringList({"All", "Fresh", "Stale"}));
    // Reading back is exact, including case: "all" in lower case is not a label and gives no
    // filter.
    EXPECT_FALSE(freshnessFilterFromRawValue(QStringLiteral("all")));
}

} // namespace
