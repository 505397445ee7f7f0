// The report, the CSV and the JSON payload against golden texts, with a fixed clock, locale and zone.
#include "DiagnosticsFixture.h"

#include "common/CsvText.h"
#include "diagnostics/DiagnosticsExports.h"
#include "diagnostics/JsonWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>

using namespace diag;

namespace {

const QUuid kAlphaID("{6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b}");
const QUuid kBetaID("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}");
// Has metrics in the fixture but no organization, which is how the "Unknown Organization" rows in
// the golden texts come about.
const QUuid kGoneID("{ffffffff-0000-4000-8000-000000000001}");

// The data behind the golden texts. A test creates one, adjusts the filters or the snapshot in
// input, and then calls query(). input.model points at the object's own model member, so a copy
// would still refer to the model of the original; keep it a local that is not copied.
struct Golden {
    DiagnosticsModel model{QLocale(QLocale::English, QLocale::UnitedStates)};
    DiagnosticsExportInput input;
    DiagnosticsDateFormat format{QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone("America/New_York")};

    Golden() {
        // 2.26 seconds tells rounded from exact output: the report and the CSV show 2.3, the JSON
        // keeps 2.26.
        OrganizationSyncMetrics beta = metrics(kBetaID, kNow.addSecs(-3600), 2.26, 12);
        beta.rateLimit429Count = 3;
        // Success, unavailable and failed add up to the 12 lookups: 8 + 1 + 3.
        beta.lookupSuccessCount = 8;
        beta.lookupUnavailableCount = 1;
        beta.lookupFailedCount = 3;
        // No last run: "never" in the report and the CSV, null in the JSON.
        OrganizationSyncMetrics gone = metrics(kGoneID, std::nullopt, 0, 0);
        OrganizationSyncMetrics alpha = metrics(kAlphaID, kNow.addSecs(-7200), 12.04, 0);
        // Shows in the JSON payload alone; neither the report nor the CSV has a column for it.
        alpha.lastRunSucceeded = false;
        // The metrics go in as beta, gone, alpha and come out as alpha, Beta, Unknown, so the
        // golden texts also pin an order by name that ignores case. The event texts are picked to
        // be awkward: quotes, a line break in the details, a formula, leading blanks, and one
        // event without an organization id.
        model.setInputs(
            {{org("Beta, Inc.", kBetaID), org("alpha", kAlphaID)},
             {beta, gone, alpha},
             {event("Beta, Inc.", "dashboardSyncFailed", "error", "Failed to load devices: \"API Error: 500\"",
                    "line one\nline two", kNow.addSecs(-30), kBetaID),
              event("Global", "autoRefreshCompleted", "info", "=SUM(A1:A2) looked like a formula", "-",
                    kNow.addSecs(-90)),
              event("alpha", "dashboardSyncStarted", "info", "  Dashboard sync started.", "", kNow.addSecs(-150),
                    kAlphaID)}});
        input.model = &model;
        // The retention limits appear in the JSON payload under retentionPolicy, not in the report
        // or the CSV.
        input.retentionMaxEntries = 5000;
        input.retentionMaxAgeDays = 30;
    }
    // Reads the filters at the time of the call, so a test has to set them before it asks for the
    // query.
    EventQuery query() const { return model.query(input.filters); }
};

SyncCoordinator::DiagnosticsSnapshot snapshot() {
    SyncCoordinator::DiagnosticsSnapshot s;
    s.generatedAt = kNow;
    // The numbers are, in order, active, throttled, cooldown seconds and streak, as the
    // coordinator line of the report shows: active=4, throttled=1, cooldown=13s, streak=2.
    s.endpoints.append({"Assigned Server Lookup", 4, 1, 13, 2});
    return s;
}

} // namespace

// Covers both shapes of the report: one with its optional sections and one without them.
TEST(DiagnosticsExportsTest, ReportGolden) {
    Golden g;
    g.input.snapshot = snapshot();
    // A page of 50 has room for the three events, so paging does not cut the list.
    g.input.filters.storedPageSize = 50;
    // The times are in New York, five hours behind UTC: 14:30 UTC reads 9:30 AM, and alpha's run
    // 7200 seconds earlier reads 7:30. Details are left out of the event lines, while the two
    // leading blanks of the last message stay, which makes three spaces after the colon. The text
    // has no closing line break.
    EXPECT_EQ(
        diagnosticsReport(g.input, g.query(), kNow, g.format).toStdString(),
        "Pelloran Sync Diagnostics Report\n"
        "Generated: Jan 15, 2027 at 9:30:00 AM\n"
        "Filters: severity=all, event=all, organization=all, query=\n"
        "\n"
        "Coordinator\n"
        "- Assigned Server Lookup: active=4, throttled=1, cooldown=13s, streak=2\n"
        "\n"
        "Organizations\n"
        "- alpha: lastRun=Jan 15, 2027 at 7:30:00 AM, duration=12.0s, lookups=0, 429=0, success=0, unavailable=0, "
        "failed=0\n"
        "- Beta, Inc.: lastRun=Jan 15, 2027 at 8:30:00 AM, duration=2.3s, lookups=12, 429=3, success=8, unavailable=1, "
        "failed=3\n"
        "- Unknown Organization: lastRun=never, duration=0.0s, lookups=0, 429=0, success=0, unavailable=0, failed=0\n"
        "\n"
        "Recent Events\n"
        "- Jan 15, 2027 at 9:29:30 AM [error] Beta, Inc. (dashboardSyncFailed): Failed to load devices: \"API Error: "
        "500\"\n"
        "- Jan 15, 2027 at 9:28:30 AM [info] Global (autoRefreshCompleted): =SUM(A1:A2) looked like a formula\n"
        "- Jan 15, 2027 at 9:27:30 AM [info] alpha (dashboardSyncStarted):   Dashboard sync started.");

    // Without a snapshot and with no event on the page the report ends with the last metrics line.
    Golden bare;
    // The blanks around the search text are there to be kept: the filter line must repeat the
    // query as typed, including the one at its end.
    bare.input.filters.searchText = "  nothing matches ";
    // The fixture has error and info events but no warning, so this filter alone already empties
    // the event list.
    bare.input.filters.severity = EventSeverityFilter::Warning;
    EXPECT_EQ(
        diagnosticsReport(bare.input, bare.query(), kNow, bare.format).toStdString(),
        "Pelloran Sync Diagnostics Report\n"
        "Generated: Jan 15, 2027 at 9:30:00 AM\n"
        "Filters: severity=warning, event=all, organization=all, query=  nothing matches \n"
        "\n"
        "Organizations\n"
        "- alpha: lastRun=Jan 15, 2027 at 7:30:00 AM, duration=12.0s, lookups=0, 429=0, success=0, unavailable=0, "
        "failed=0\n"
        "- Beta, Inc.: lastRun=Jan 15, 2027 at 8:30:00 AM, duration=2.3s, lookups=12, 429=3, success=8, unavailable=1, "
        "failed=3\n"
        "- Unknown Organization: lastRun=never, duration=0.0s, lookups=0, 429=0, success=0, unavailable=0, failed=0");
}

// The sheet is two tables in one text, organizations and events, parted by an empty line.
TEST(DiagnosticsExportsTest, CsvGolden) {
    Golden g;
    g.input.filters.storedPageSize = 50;
    // Dates are quoted because they contain a comma. The details with a line break span two lines
    // inside one quoted field, the formula gets an apostrophe in front, a lone "-" passes as it
    // is, and the empty details of the last event leave a bare comma at the end of the row.
    EXPECT_EQ(diagnosticsCSV(g.input, g.query(), g.format).toStdString(),
              "organization,last_run,last_duration_seconds,lookup_count,rate_limit_429,lookup_success,lookup_"
              "unavailable,lookup_failed,updated_at\n"
              "alpha,\"Jan 15, 2027 at 7:30:00 AM\",12.0,0,0,0,0,0,\"Jan 15, 2027 at 9:28:00 AM\"\n"
              "\"Beta, Inc.\",\"Jan 15, 2027 at 8:30:00 AM\",2.3,12,3,8,1,3,\"Jan 15, 2027 at 9:28:00 AM\"\n"
              "Unknown Organization,never,0.0,0,0,0,0,0,\"Jan 15, 2027 at 9:28:00 AM\"\n"
              "\n"
              "occurred_at,organization,event_kind,severity,message,details\n"
              "\"Jan 15, 2027 at 9:29:30 AM\",\"Beta, Inc.\",dashboardSyncFailed,error,\"Failed to load devices: "
              "\"\"API Error: 500\"\"\",\"line one\nline two\"\n"
              "\"Jan 15, 2027 at 9:28:30 AM\",Global,autoRefreshCompleted,info,'=SUM(A1:A2) looked like a formula,-\n"
              "\"Jan 15, 2027 at 9:27:30 AM\",alpha,dashboardSyncStarted,info,  Dashboard sync started.,\n");

    // An empty sheet: the two headers with one empty line between them.
    DiagnosticsModel empty;
    // No filters, snapshot or retention limits are set here; the model pointer is the one thing
    // filled in.
    DiagnosticsExportInput input;
    input.model = &empty;
    EXPECT_EQ(diagnosticsCSV(input, empty.query({}), g.format).toStdString(),
              "organization,last_run,last_duration_seconds,lookup_count,rate_limit_429,lookup_success,lookup_"
              "unavailable,lookup_failed,updated_at\n"
              "\n"
              "occurred_at,organization,event_kind,severity,message,details\n");
}

// The formula guard is for texts: the numeric columns pass exactly as written, a negative one too, while a
// name that starts like a formula is still neutralised.
TEST(DiagnosticsExportsTest, CsvNumbersPassUnchangedWhileTextsAreGuarded) {
    // row is the expected start of the line up to and including the comma after lookup_failed. The
    // updated_at column behind it is left unchecked.
    struct Case {
        const char* name;
        double duration;
        int failed;
        const char* row;
    } cases[] = {
        {"plain", -0.5, 0, "plain,never,-0.5,0,0,0,0,0,"},
        {"-Minus Org", -12.04, -3, "'-Minus Org,never,-12.0,0,0,0,0,-3,"},
        {"=cmd", 1.0, 1, "'=cmd,never,1.0,0,0,0,0,1,"},
    };
    const DiagnosticsDateFormat format{QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()};
    for (const Case& c : cases) {
        // The organization and its metrics share this id. Without the match the row would carry
        // "Unknown Organization" in place of the name under test.
        const QUuid id = QUuid::createUuid();
        OrganizationSyncMetrics m = metrics(id, std::nullopt, c.duration, 0);
        // A negative count cannot come from counting. It is here to show that a leading minus in a
        // numeric column gets no apostrophe, unlike the one in "-Minus Org".
        m.lookupFailedCount = c.failed;
        DiagnosticsModel model{QLocale(QLocale::English, QLocale::UnitedStates)};
        model.setInputs({{org(c.name, id)}, {m}, {}});
        DiagnosticsExportInput input;
        input.model = &model;
        const QStringList lines = diagnosticsCSV(input, model.query({}), format).split(u'\n');
        ASSERT_GE(lines.size(), 2) << c.name;
        EXPECT_TRUE(lines[1].startsWith(QString::fromUtf8(c.row))) << lines[1].toStdString();
    }
}

// The payload differs from the other two exports in form: times in UTC, ids in upper case without
// braces, durations unrounded, and keys sorted. Without a snapshot the coordinator key stays, as
// an empty array, where the report drops its section.
TEST(DiagnosticsExportsTest, JsonPayloadGolden) {
    Golden g;
    // Matches only "Beta, Inc.", so one event of three remains, while the organizations list still
    // holds its three entries: the filters narrow the events alone. The leading blank must survive
    // in the query field.
    g.input.filters.searchText = " Inc";
    g.input.filters.storedPageSize = 50;
    const std::optional<QString> text = diagnosticsJSONText(diagnosticsPayload(g.input, g.query(), kNow));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->toStdString(), "{\n"
                                   "  \"coordinator\" : [],\n"
                                   "  \"events\" : [\n"
                                   "    {\n"
                                   "      \"details\" : \"line one\\nline two\",\n"
                                   "      \"eventKind\" : \"dashboardSyncFailed\",\n"
                                   "      \"message\" : \"Failed to load devices: \\\"API Error: 500\\\"\",\n"
                                   "      \"occurredAt\" : \"2027-01-15T14:29:30Z\",\n"
                                   "      \"organizationID\" : \"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\n"
                                   "      \"organizationName\" : \"Beta, Inc.\",\n"
                                   "      \"severity\" : \"error\"\n"
                                   "    }\n"
                                   "  ],\n"
                                   "  \"filters\" : {\n"
                                   "    \"eventKind\" : \"all\",\n"
                                   "    \"organizationName\" : \"all\",\n"
                                   "    \"query\" : \" Inc\",\n"
                                   "    \"severity\" : \"all\"\n"
                                   "  },\n"
                                   "  \"generatedAt\" : \"2027-01-15T14:30:00Z\",\n"
                                   "  \"organizations\" : [\n"
                                   "    {\n"
                                   "      \"lastRunAt\" : \"2027-01-15T12:30:00Z\",\n"
                                   "      \"lastRunDurationSeconds\" : 12.04,\n"
                                   "      \"lastRunSucceeded\" : false,\n"
                                   "      \"lookupCount\" : 0,\n"
                                   "      \"lookupFailedCount\" : 0,\n"
                                   "      \"lookupSuccessCount\" : 0,\n"
                                   "      \"lookupUnavailableCount\" : 0,\n"
                                   "      \"organizationID\" : \"6F1C2A9E-3B4D-4E5F-8A7B-1C2D3E4F5A6B\",\n"
                                   "      \"organizationName\" : \"alpha\",\n"
                                   "      \"rateLimit429Count\" : 0,\n"
                                   "      \"updatedAt\" : \"2027-01-15T14:28:00Z\"\n"
                                   "    },\n"
                                   "    {\n"
                                   "      \"lastRunAt\" : \"2027-01-15T13:30:00Z\",\n"
                                   "      \"lastRunDurationSeconds\" : 2.26,\n"
                                   "      \"lastRunSucceeded\" : true,\n"
                                   "      \"lookupCount\" : 12,\n"
                                   "      \"lookupFailedCount\" : 3,\n"
                                   "      \"lookupSuccessCount\" : 8,\n"
                                   "      \"lookupUnavailableCount\" : 1,\n"
                                   "      \"organizationID\" : \"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\n"
                                   "      \"organizationName\" : \"Beta, Inc.\",\n"
                                   "      \"rateLimit429Count\" : 3,\n"
                                   "      \"updatedAt\" : \"2027-01-15T14:28:00Z\"\n"
                                   "    },\n"
                                   "    {\n"
                                   "      \"lastRunAt\" : null,\n"
                                   "      \"lastRunDurationSeconds\" : 0,\n"
                                   "      \"lastRunSucceeded\" : false,\n"
                                   "      \"lookupCount\" : 0,\n"
                                   "      \"lookupFailedCount\" : 0,\n"
                                   "      \"lookupSuccessCount\" : 0,\n"
                                   "      \"lookupUnavailableCount\" : 0,\n"
                                   "      \"organizationID\" : \"FFFFFFFF-0000-4000-8000-000000000001\",\n"
                                   "      \"organizationName\" : \"Unknown Organization\",\n"
                                   "      \"rateLimit429Count\" : 0,\n"
                                   "      \"updatedAt\" : \"2027-01-15T14:28:00Z\"\n"
                                   "    }\n"
                                   "  ],\n"
                                   "  \"retentionPolicy\" : {\n"
                                   "    \"maxAgeDays\" : 30,\n"
                                   "    \"maxEntries\" : 5000\n"
                                   "  }\n"
                                   "}\n");

    // Every filtered event, across pages; a global event has a null organization id.
    Golden all;
    all.input.filters.storedPageSize = 50;
    // Far beyond the end, since three events fill a single page of 50. The payload must hold them
    // regardless of the page on view.
    all.input.filters.pageIndex = 3;
    all.input.snapshot = snapshot();
    const QJsonObject parsed =
        QJsonDocument::fromJson(diagnosticsJSONText(diagnosticsPayload(all.input, all.query(), kNow))->toUtf8())
            .object();
    EXPECT_EQ(parsed.value("events").toArray().size(), 3);
    // Events come newest first, at 30, 90 and 150 seconds before the clock, so index 1 is the
    // global one.
    EXPECT_TRUE(parsed.value("events").toArray().at(1).toObject().value("organizationID").isNull());
    // The 13 seconds given in snapshot(), now under their JSON key.
    EXPECT_EQ(parsed.value("coordinator").toArray().at(0).toObject().value("globalCooldownRemainingSeconds").toInt(),
              13);
}

TEST(DiagnosticsExportsTest, JsonWriterEscapesTextAndRefusesWhatJsonCannotHold) {
    // The keys go in as b, a, c and must come out as a, b, c.
    JsonValue v = JsonValue::object();
    v.insert("b", QString::fromUtf8("tab\there \"q\" back\\slash \x01 ünï 😀 </script>"));
    v.insert("a", JsonValue::array());
    v.insert("c", JsonValue::object());
    EXPECT_EQ(
        writePrettySortedJson(v)->toStdString(),
        "{\n  \"a\" : [],\n  \"b\" : \"tab\\there \\\"q\\\" back\\\\slash \\u0001 ünï 😀 </script>\",\n  \"c\" : {}\n}");

    // A single bad value inside an array makes the writer give up the whole text.
    JsonValue nan = JsonValue::array();
    nan.append(std::nan(""));
    EXPECT_FALSE(writePrettySortedJson(nan));
    // Half of a surrogate pair is not a character and has no valid UTF-8 form, so it is refused as
    // well.
    JsonValue surrogate = JsonValue::array();
    surrogate.append(QString(QChar(0xD800)));
    EXPECT_FALSE(writePrettySortedJson(surrogate));
}

// Two steps in a fixed order: a text that starts like a formula gets an apostrophe, then a field
// with a comma, quote or line break is quoted with its inner quotes doubled. The HYPERLINK case
// goes through both, so its apostrophe ends up inside the quotes. A carriage return triggers both
// steps, a tab only the first. A lone "-" is exempt, since the events use it as a details text.
TEST(DiagnosticsExportsTest, CsvFieldNeutralisesFormulasAndQuotes) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"-", "-"},
        {"-5 devices", "'-5 devices"},
        {"=1+1", "'=1+1"},
        {"+49 30", "'+49 30"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tindented", "'\tindented"},
        {"\rreturn", "\"'\rreturn\""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"  leading spaces", "  leading spaces"},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(csvField(QString::fromUtf8(in)).toStdString(), out) << in;
    // The comma before the empty last field stays, so the number of columns is kept.
    EXPECT_EQ(csvLine({"a", "b", ""}), "a,b,\n");
}

TEST(DiagnosticsExportsTest, DurationAndDateTexts) {
    // One decimal, rounded: 2.26 goes up to 2.3 and 12.04 down to 12.0. A zero keeps its decimal,
    // and 61.04 stays in seconds instead of turning into minutes.
    EXPECT_EQ(durationText(2.26), "2.3");
    EXPECT_EQ(durationText(12.04), "12.0");
    EXPECT_EQ(durationText(0), "0.0");
    EXPECT_EQ(durationText(61.04), "61.0");
    // UTC here, so the clock reads 14:30 where the New York fixture reads 9:30.
    const DiagnosticsDateFormat german(QLocale(QLocale::German, QLocale::Germany), QTimeZone::utc());
    EXPECT_EQ(german.dateText(kNow), QString::fromUtf8("15. Jan. 2027, 14:30:00"));
    // The weekday and the zone go with what only framed them: the zone's brackets, the Arabic comma.
    const std::pair<QLocale, const char*> locales[] = {
        {QLocale(QLocale::Spanish, QLocale::Spain), "15 de ene de 2027, 14:30:00"},
        {QLocale(QLocale::Croatian, QLocale::Croatia), "15. sij 2027., 14:30:00"},
        {QLocale(QLocale::Arabic, QLocale::Egypt), "\u0661\u0665 \u064a\u0646\u0627\u064a\u0631 "
                                                   "\u0662\u0660\u0662\u0667, \u0662:\u0663\u0660:\u0660\u0660 \u0645"},
    };
    // What belongs to the date itself must survive the cutting: the full stop after the Croatian
    // year, and in Arabic the locale's own digits and the afternoon mark behind a 12-hour time.
    for (const auto& [locale, text] : locales)
        EXPECT_EQ(DiagnosticsDateFormat(locale, QTimeZone::utc()).dateText(kNow), QString::fromUtf8(text)) << text;
    // The first argument is the moment described and the second the reference. 300 seconds before
    // it are 5 minutes ago, 7200 after it are in 2 hours.
    EXPECT_EQ(relativeDateText(kNow.addSecs(-300), kNow), "5 min. ago");
    EXPECT_EQ(relativeDateText(kNow.addSecs(7200), kNow), "in 2 hr.");
}
