// Filters, paging, the metrics order, picker options and the passphrase rule of the diagnostics sheet.
#include "DiagnosticsFixture.h"

#include "diagnostics/DiagnosticsModel.h"

#include <gtest/gtest.h>

using namespace diag;

namespace {
DiagnosticsModel modelWith(QList<SyncAuditEvent> list, QList<Item> orgs = {}, QList<OrganizationSyncMetrics> m = {}) {
    // A fixed locale keeps locale-dependent output the same on every machine.
    DiagnosticsModel model(QLocale(QLocale::English, QLocale::UnitedStates));
    // The inputs take organizations, metrics and events in that order, the reverse of this
    // helper's parameters.
    model.setInputs({orgs, m, list});
    return model;
}
} // namespace

TEST(DiagnosticsModelTest, PagingAndSummary) {
    struct Case {
        int events;
        qint64 storedPageSize;
        qint64 pageIndex;
        // Page indexes count from zero, and an empty list still has page 0 as its last page. The
        // requested pageIndex is limited to lastPage, which gives currentPage.
        qint64 lastPage;
        qint64 currentPage;
        qsizetype pageRows;
        const char* summary;
    };
    // The summary counts rows from one while positions count from zero: 120 events paged by 50
    // have pages 0 to 2, and page 1 holds positions 50 to 99, shown as 51-100.
    const Case cases[] = {
        {0, 100, 0, 0, 0, 0, "No events to display"},
        {100, 100, 0, 0, 0, 100, "Showing 1-100 of 100"},
        {101, 100, 1, 1, 1, 1, "Showing 101-101 of 101"},
        {150, 100, 5, 1, 1, 50, "Showing 101-150 of 150"}, // a stale index shows the last page
        {250, 100, 2, 2, 2, 50, "Showing 201-250 of 250"},
        {150, 75, 0, 1, 0, 100, "Showing 1-100 of 150"}, // a stored size the picker never offers pages by 100
        {120, 50, 1, 2, 1, 50, "Showing 51-100 of 120"},
    };
    for (const Case& c : cases) {
        const DiagnosticsModel model = modelWith(events(c.events));
        EventFilterState state;
        state.storedPageSize = c.storedPageSize;
        state.pageIndex = c.pageIndex;
        const EventQuery q = model.query(state);
        EXPECT_EQ(q.lastPageIndex, c.lastPage) << c.summary;
        EXPECT_EQ(q.currentPage, c.currentPage) << c.summary;
        // pageEnd is exclusive, so the difference is the row count: 101 events on page 1 give 101
        // - 100 = 1.
        EXPECT_EQ(q.pageEnd - q.pageStart, c.pageRows) << c.summary;
        EXPECT_EQ(q.summary, QString::fromLatin1(c.summary));
    }
    // The page holds the events of its positions, in the given order.
    const DiagnosticsModel model = modelWith(events(101));
    EventFilterState state;
    state.pageIndex = 1;
    // The state keeps its default page size here, so this also requires that default to be 100:
    // only position 100 is left for the second page.
    EXPECT_EQ(model.query(state).pagePositions(), QList<qsizetype>({100}));
}

TEST(DiagnosticsModelTest, SearchKindOrganizationAndSeverityFilters) {
    // Expected results are positions in this list, so adding or moving an event changes the
    // numbers in the cases below.
    const QList<SyncAuditEvent> list = {
        event("Northwind Traders", "dashboardSyncStarted", "info", "Dashboard sync started."),
        event("Northwind Traders", "dashboardSyncFailed", "error", "Failed to load devices", "API Error: 500"),
        event("Contoso", "dashboardSyncCompleted", "Warning ", "Completed with gaps"),
        event("Contoso", "DashboardSyncFailed", "critical", "Odd severity"),
        event("Global", "autoRefreshCompleted", " warning", "Run finished", "Contoso, Northwind Traders"),
    };
    const DiagnosticsModel model = modelWith(list);
    struct Case {
        const char* name;
        QString search;
        EventSeverityFilter severity;
        QString kind;
        QString organization;
        QList<qsizetype> expected;
    };
    // For kind and organization this word means no restriction; it is also the first entry of both
    // pickers.
    const QString all = "all";
    // Search joins an event's fields into one text and ignores case, so "traders dashboardsync"
    // matches only while the organization name comes directly before the kind with one blank
    // between. Position 4 is found by "northwind traders" through its details alone, yet the exact
    // organization filter for Contoso leaves it out although its details name Contoso.
    const Case cases[] = {
        {"no filter", "", EventSeverityFilter::All, all, all, {0, 1, 2, 3, 4}},
        {"trimmed, lower-cased query", "  NORTHWIND TRADERS\n", EventSeverityFilter::All, all, all, {0, 1, 4}},
        {"query across two joined fields", "traders dashboardsync", EventSeverityFilter::All, all, all, {0, 1}},
        {"severity word is searched", "warning", EventSeverityFilter::All, all, all, {2, 4}},
        {"details are searched", "api error", EventSeverityFilter::All, all, all, {1}},
        {"severity with blanks and capitals", "", EventSeverityFilter::Warning, all, all, {2, 4}},
        {"unknown severity only under all", "", EventSeverityFilter::Error, all, all, {1}},
        {"kind is exact", "", EventSeverityFilter::All, "dashboardSyncFailed", all, {1}},
        {"organization is exact", "", EventSeverityFilter::All, all, "Contoso", {2, 3}},
        {"all filters together", "gaps", EventSeverityFilter::Warning, "dashboardSyncCompleted", "Contoso", {2}},
    };
    for (const Case& c : cases) {
        EventFilterState state;
        state.searchText = c.search;
        state.severity = c.severity;
        state.eventKind = c.kind;
        state.organizationName = c.organization;
        EXPECT_EQ(model.query(state).filtered, c.expected) << c.name;
    }

    // The severity counts follow search, kind and organization, not the severity filter itself.
    EventFilterState state;
    state.searchText = "northwind";
    state.severity = EventSeverityFilter::Error;
    const EventQuery q = model.query(state);
    // The search leaves positions 0, 1 and 4: three in total, then one each of info, warning and
    // error. Had the Error filter been applied before counting, the total would be 1.
    EXPECT_EQ(q.severityCounts, (std::array<qsizetype, 4>{3, 1, 1, 1}));
}

TEST(DiagnosticsModelTest, MetricsOrderNamesAndPickerOptions) {
    const Item beta = org("Beta"), alpha = org("alpha"), gamma = org("Gamma");
    const QUuid gone = QUuid::createUuid();
    // The rows are given out of order, and one belongs to an id without an organization, so both
    // the sorting and the fallback name are exercised.
    const QList<OrganizationSyncMetrics> rows = {metrics(beta.id), metrics(gone), metrics(alpha.id), metrics(gamma.id)};
    // "Global" and kind "b" occur twice here, but each picker may list them only once.
    const DiagnosticsModel model = modelWith(
        {event("Global", "b", "info", "x"), event("Zeta", "a", "info", "y"), event("Global", "b", "info", "z")},
        {beta, alpha, gamma}, rows);
    QStringList order;
    for (const OrganizationSyncMetrics& m : model.sortedMetrics())
        order << model.organizationName(m.organizationID);
    // Case is ignored in this order; a plain comparison would put "alpha" after "Gamma".
    EXPECT_EQ(order, QStringList({"alpha", "Beta", "Gamma", "Unknown Organization"}));
    // The pickers sort plainly: capitals first; names of events and of organizations without events.
    EXPECT_EQ(model.availableOrganizationNames(), QStringList({"all", "Beta", "Gamma", "Global", "Zeta", "alpha"}));
    EXPECT_EQ(model.availableEventKinds(), QStringList({"all", "a", "b"}));
    EXPECT_EQ(modelWith({}).availableEventKinds(), QStringList({"all"}));
    // By code point: a full-width letter (U+FF21) before an emoji (U+1F600), whose UTF-16 unit is lower.
    const QString fullWidth = QString::fromUtf8("\uFF21"), emoji = QString::fromUtf8("\U0001F600");
    // The emoji begins with the UTF-16 unit 0xD83D, which is below 0xFF21, so the ordinary QString
    // comparison would put it first.
    EXPECT_EQ(
        modelWith({event(emoji, emoji, "info", "x"), event(fullWidth, fullWidth, "info", "y")}).availableEventKinds(),
        QStringList({"all", fullWidth, emoji}));
}

TEST(DiagnosticsModelTest, PassphraseRuleAndSeverityRawValues) {
    struct Case {
        const char* name;
        QString passphrase;
        QString confirmation;
        bool allowed;
    };
    // Length counts what a reader sees as characters, not UTF-16 units. Nine letters plus a
    // combining mark are ten units but nine characters, hence refused, while ten emoji take twenty
    // units and count as ten. Surrounding blanks don't matter when the two entries are compared,
    // but case does.
    const Case cases[] = {
        {"ten letters with blanks around, confirmed without", "  abcdefghij  ", "abcdefghij", true},
        {"nine characters", "abcdefghi", "abcdefghi", false},
        {"differ in case", "abcdefghiJ", "abcdefghij", false},
        {"combining mark is one character", QString::fromUtf8("abcdefghie\u0301"),
         QString::fromUtf8("abcdefghie\u0301"), true},
        {"nine letters plus a combining mark", QString::fromUtf8("abcdefghe\u0301"),
         QString::fromUtf8("abcdefghe\u0301"), false},
        {"ten emoji", QString::fromUtf8("😀😀😀😀😀😀😀😀😀😀"), QString::fromUtf8("😀😀😀😀😀😀😀😀😀😀"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiagnosticsModel::canExportEncryptedBundle(c.passphrase, c.confirmation), c.allowed) << c.name;

    EXPECT_EQ(severityFromRawValue("warning"), EventSeverityFilter::Warning);
    // Raw values must match exactly, unlike the severities of events, where "Warning " with its
    // capital and blank still passes the Warning filter.
    for (const char* raw : {"WARNING", "Warning", "", "fatal"})
        EXPECT_FALSE(severityFromRawValue(raw)) << raw;
}

TEST(DiagnosticsModelTest, ReReadListsSearchTheNewTextEvenWhenARowIdCameBack) {
    DiagnosticsModel model;
    SyncAuditEvent first = event("Acme", "dashboardSyncStarted", "info", "Old message");
    first.rowId = 5;
    model.setInputs({{}, {}, {first}});
    EventFilterState state;
    state.searchText = "old";
    // Querying before the inputs change makes the model prepare its search text for the old
    // message, so a text kept by row id would show up below.
    EXPECT_EQ(model.query(state).filtered.size(), 1);

    // SQLite gave the deleted row's id to a new event.
    SyncAuditEvent second = event("Acme", "dashboardSyncStarted", "info", "New message");
    second.rowId = 5;
    // Both events now carry row id 5 and the same time, and the older one moves to position 1.
    // Each must still be found by its own message, so the row id can't serve as the key to an
    // event's search text.
    model.setInputs({{}, {}, {second, first}});
    EXPECT_EQ(model.query(state).filtered, QList<qsizetype>({1}));
    state.searchText = "new";
    EXPECT_EQ(model.query(state).filtered, QList<qsizetype>({0}));
}
