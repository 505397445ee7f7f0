#include "ApiFixture.h"

#include "api/AuthManager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>

#include <cstring>
#include <random>

#include <gmock/gmock.h>

namespace {
using Reply = FakeApiServer::Reply;

// The default locale for the length of a scope.
class LocaleScope {
public:
    explicit LocaleScope(const QLocale& locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(m_saved); }

private:
    QLocale m_saved;
};

QList<qint64> sleepsIn(const QStringList& events) {
    static const QRegularExpression pattern(QStringLiteral("^sleep (\\d+) "));
    QList<qint64> out;
    for (const QString& e : events)
        if (auto m = pattern.match(e); m.hasMatch())
            out << m.captured(1).toLongLong();
    return out;
}
} // namespace

class MSPServiceTest : public ApiFixture {};

TEST_F(MSPServiceTest, ThreePagesAreReadInOrderWithAPauseBeforeEach) {
    server.setDevices(devices(5), 2);
    auto service = makeService();
    const QList<MSPDevice> result = resultOf(service->fetchAllDevices([this](QString text) { events << text; }));

    QStringList ids;
    for (const MSPDevice& d : result)
        ids << d.apiID;
    EXPECT_EQ(ids, (QStringList{"D1", "D2", "D3", "D4", "D5"}));
    EXPECT_EQ(events, (QStringList{"Fetching page 1...", "sleep 1000 after 0 requests", "Fetching page 2...",
                                   "sleep 1000 after 2 requests", "Fetching page 3...", "sleep 1000 after 3 requests",
                                   "Finished loading."}));
    const auto pages = server.requests("GET", "/v1/orgDevices");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].query, "cursor=2");
    EXPECT_EQ(pages[2].query, "cursor=4");
    for (const auto& p : pages) {
        EXPECT_EQ(p.header("authorization"), "Bearer " + server.issuedTokens().at(0));
        EXPECT_EQ(p.header("accept"), "application/json");
    }
    EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 1) << "one token serves the whole operation";

    const MSPDevice& d = result.first();
    EXPECT_EQ(d.serialNumber, QStringLiteral("SER1"));
    EXPECT_EQ(d.storage, QStringLiteral("128GB"));
    EXPECT_EQ(d.imei, QStringLiteral("356789012345678")) << "the API's list of IMEIs, of one";
    EXPECT_EQ(d.ethernetMac, QString());
    EXPECT_EQ(d.addedDate.value_or(QDateTime()).toMSecsSinceEpoch(), 1709288430123);
}

TEST_F(MSPServiceTest, ThrottledAndFailedPagesFollowTheBackOffTable) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        QString error;
        int pageRequests;
        QList<qint64> sleeps;
    };
    const auto times = [](int status, int n) { return std::vector<Reply>(size_t(n), Reply{status, "{}"}); };
    const std::vector<Case> cases = {
        {"429 once", times(429, 1), QString(), 2, {1000, 2000}},
        {"429 x6",
         times(429, 6),
         QStringLiteral("API Error: Rate Limit Reached"),
         6,
         {1000, 2000, 4000, 6000, 8000, 10000}},
        {"502 x6",
         times(502, 6),
         QStringLiteral("API Error: Bad Gateway \u2014 Apple service issue"),
         6,
         {1000, 2000, 4000, 6000, 8000, 10000}},
        {"503", times(503, 1), QStringLiteral("API Error: HTTP 503"), 1, {1000}},
        {"401", times(401, 1), QStringLiteral("API Error: Unauthorized \u2014 check credentials"), 1, {1000}},
        {"204", times(204, 1), QStringLiteral("API Error: HTTP 204"), 1, {1000}},
        {"201", times(201, 1), QStringLiteral("API Error: HTTP 201"), 1, {1000}},
    };
    server.setDevices(devices(1));
    for (const Case& c : cases) {
        server.clearLog();
        events.clear();
        server.script("GET", "/v1/orgDevices", c.replies);
        auto service = makeService();
        QStringList texts;
        EXPECT_EQ(errorOf(service->fetchAllDevices([&](QString t) { texts << t; })), c.error) << c.name;
        EXPECT_EQ(server.count("GET", "/v1/orgDevices"), c.pageRequests) << c.name;
        EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 1) << c.name;
        EXPECT_EQ(sleepsIn(events), c.sleeps) << c.name;
        EXPECT_EQ(texts.count(QStringLiteral("Fetching page 1...")), 1) << c.name;
        EXPECT_EQ(texts.contains(QStringLiteral("Finished loading.")), c.error.isEmpty()) << c.name;
        if (c.pageRequests > 1) {
            EXPECT_TRUE(texts.contains(QStringLiteral("Rate limit. Pausing 2s..."))) << c.name;
        }
    }
}

TEST_F(MSPServiceTest, PagingNeverFollowsAnotherOriginOrALoop) {
    FakeApiServer foreign;
    foreign.start();
    foreign.setRequireBearer(false);
    const std::string page = R"({"data":[)" + FakeApiServer::deviceResource("D1", "S1") + R"(],"links":{"next":")";
    server.script("GET", "/v1/orgDevices", Reply{200, page + foreign.origin() + R"(/v1/orgDevices?cursor=2"}})"});
    EXPECT_EQ(errorOf(makeService()->fetchAllDevices()),
              QStringLiteral("The device list links to a page on another server; loading stopped."));

    // A redirect of a page to another origin is refused as well.
    server.script("GET", "/v1/orgDevices", Reply{302, {}, {{"Location", foreign.origin() + "/v1/orgDevices"}}});
    EXPECT_FALSE(errorOf(makeService()->fetchAllDevices()).isEmpty());
    EXPECT_TRUE(foreign.requests().empty());

    server.script("GET", "/v1/orgDevices",
                  {Reply{200, page + server.origin() + R"(/v1/orgDevices?cursor=2"}})"},
                   Reply{200, page + server.origin() + R"(/v1/orgDevices"}})"}});
    EXPECT_EQ(errorOf(makeService()->fetchAllDevices()),
              QStringLiteral("The device list links back to a page already loaded; loading stopped."));

    // A null next ends the list normally.
    server.script("GET", "/v1/orgDevices", Reply{200, R"({"data":[],"links":{"next":null}})"});
    EXPECT_TRUE(resultOf(makeService()->fetchAllDevices()).isEmpty());
}

TEST_F(MSPServiceTest, ServerListReadsTheFirstPageOnly) {
    server.setServers(
        R"([{"id":"S1","type":"mdmServers","attributes":{"serverName":"Main MDM"}},{"id":"S2","type":"mdmServers"}])");
    auto service = makeService();
    EXPECT_EQ(resultOf(service->fetchMDMServers()), (QList<MDMServer>{{"S1", "Main MDM"}, {"S2", "Unnamed"}}));
    EXPECT_TRUE(events.isEmpty()) << "no pause before the server list";

    server.script("GET", "/v1/mdmServers", Reply{.status = 0, .hang = true});
    service->setTransferTimeout(300);
    EXPECT_EQ(errorOf(service->fetchMDMServers()), QStringLiteral("The request timed out."));
}

// Server names are held to the bound of device texts, counted in UTF-16 code units as QString counts them
// (an emoji takes two), on both ways a name comes in: the server list, whose page is refused (its caller
// keeps the list it had), and the lookup of a device's server, which fails.
TEST_F(MSPServiceTest, ServerNamesPastTheTextBoundAreRefused) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // one character, two code units
    const auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    const struct {
        const char* name;
        std::string serverName;
        bool read;
    } cases[] = {
        {"4,096 letters", std::string(4096, 'M'), true},
        {"4,097 letters", std::string(4097, 'M'), false},
        {"2,048 emoji, 4,096 code units", repeated(emoji, 2048), true},
        {"2,049 emoji, 4,098 code units", repeated(emoji, 2049), false},
    };
    auto service = makeService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromStdString(c.serverName);
        server.setServers(FakeApiServer::serverResources({{"S1", c.serverName}}));
        server.setAssignedServer("D1", "S1", c.serverName);
        const auto [servers, error] = runTask(captured(service->fetchMDMServers()));
        EXPECT_EQ(error, c.read ? QString()
                                : QStringLiteral("The server's answer could not be read: a server's \"serverName\" is "
                                                 "longer than 4096 characters (UTF-16 code units)."));
        // Names compared without printing them whole.
        const QList<MDMServer> listed = c.read ? QList<MDMServer>{{"S1", name}} : QList<MDMServer>();
        EXPECT_TRUE(servers.value_or(QList<MDMServer>()) == listed);
        const AssignedServerLookupResult lookup = runTask(service->lookupAssignedServer(QStringLiteral("D1"), false));
        EXPECT_EQ(lookup.kind,
                  c.read ? AssignedServerLookupResult::Kind::Success : AssignedServerLookupResult::Kind::Failed);
        EXPECT_TRUE(lookup.serverName == (c.read ? name : QString()));
    }
}

TEST_F(MSPServiceTest, LookupOutcomesReportExactlyOnceToTheCoordinator) {
    enum Report { Success, Throttle, Failure, None };
    struct Case {
        const char* name;
        Reply reply;
        AssignedServerLookupResult::Kind kind;
        std::optional<double> retryAfter;
        int status;
        Report report;
    };
    using K = AssignedServerLookupResult::Kind;
    const std::vector<Case> cases = {
        {"named", {200, R"({"data":{"id":"S1","attributes":{"serverName":"Main"}}})"}, K::Success, {}, 200, Success},
        {"unnamed", {200, R"({"data":{"id":"S1"}})"}, K::Success, {}, 200, Success},
        {"429 hint", {429, "{}", {{"Retry-After", "30"}}}, K::RateLimited, 30.0, 0, Throttle},
        {"429 fraction", {429, "{}", {{"Retry-After", "1.5"}}}, K::RateLimited, 1.5, 0, Throttle},
        {"429 date", {429, "{}", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, K::RateLimited, {}, 0, Throttle},
        {"429 30s", {429, "{}", {{"Retry-After", "30s"}}}, K::RateLimited, {}, 0, Throttle},
        {"429 huge", {429, "{}", {{"Retry-After", "99999999999"}}}, K::RateLimited, 3600.0, 0, Throttle},
        {"502", {502, "{}"}, K::RateLimited, {}, 0, Throttle},
        {"404", {404, "{}"}, K::Unavailable, {}, 404, Failure},
        {"bad 200", {200, R"({"data":{}})"}, K::Failed, {}, 0, Failure},
        {"cut short", {.status = 200, .body = R"({"data":{"id":"S1"}})", .truncated = true}, K::Failed, {}, 0, Failure},
    };
    for (const Case& c : cases) {
        SyncCoordinator local(clock, sleeper);
        auto service = makeService();
        service->setCoordinator(&local);
        server.script("GET", "/v1/orgDevices/D1/assignedServer", c.reply);
        const AssignedServerLookupResult r = runTask(service->lookupAssignedServer(QStringLiteral("D1"), false));
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.retryAfter, c.retryAfter) << c.name;
        if (c.kind == K::Unavailable) {
            EXPECT_EQ(r.statusCode, c.status) << c.name;
        }
        if (c.kind == K::Success) {
            EXPECT_EQ(r.serverID, QStringLiteral("S1"));
            EXPECT_EQ(r.serverName, QString::fromLatin1(std::string(c.name) == "named" ? "Main" : "Unknown"));
        }
        const auto bucket = local.bucket(credentials.organizationID);
        ASSERT_TRUE(bucket) << c.name;
        const int endpointCount = local.endpointState().consecutiveThrottleCount;
        switch (c.report) {
        case Success:
            EXPECT_EQ(bucket->consecutiveThrottleCount, 0) << c.name;
            break;
        case Throttle:
            EXPECT_EQ(bucket->consecutiveThrottleCount, 1) << c.name;
            EXPECT_EQ(endpointCount, 1) << c.name;
            break;
        case Failure:
            EXPECT_EQ(bucket->consecutiveThrottleCount, 1) << c.name;
            EXPECT_EQ(endpointCount, 0) << c.name;
            break;
        case None:
            break;
        }
    }

    // A refused token is a failure too, reported once.
    SyncCoordinator local(clock, sleeper);
    auto service = makeService();
    service->setCoordinator(&local);
    server.script("POST", "/auth/oauth2/v2/token", Reply{400, "{}"});
    EXPECT_EQ(runTask(service->lookupAssignedServer(QStringLiteral("D1"), true)).kind, K::Failed);
    EXPECT_EQ(local.bucket(credentials.organizationID)->consecutiveThrottleCount, 1);
}

TEST_F(MSPServiceTest, DeviceIdentifiersStayOnePathSegment) {
    auto service = makeService();
    runTask(service->lookupAssignedServer(QStringLiteral("A?x=1#f"), false));
    const auto all = server.requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().path, "/v1/orgDevices/A?x=1#f/assignedServer");
    EXPECT_EQ(all.back().query, "");
    EXPECT_EQ(MSPService::candidateDevicePaths(QStringLiteral("A/B"), QStringLiteral("S 1"), QStringLiteral("/x")),
              (QStringList{"orgDevices/A%2FB/x", "orgDevices/S%201/x"}));
    EXPECT_EQ(MSPService::candidateDevicePaths(QStringLiteral("A"), QStringLiteral("A"), QString()),
              (QStringList{"orgDevices/A"}));
    EXPECT_EQ(MSPService::candidateDevicePaths(QStringLiteral("A"), QString(), QStringLiteral("y")),
              (QStringList{"orgDevices/A/y"}));
}

TEST_F(MSPServiceTest, CoverageAndAssignmentDateWalkTheCandidatePaths) {
    const LocaleScope english(QLocale(QLocale::English, QLocale::UnitedStates));
    const TimeZoneScope utc("UTC");
    const std::string idCoverage = "/v1/orgDevices/ID1/appleCareCoverage";
    const std::string serialCoverage = "/v1/orgDevices/SER1/appleCareCoverage";
    const std::string idDate = "/v1/orgDevices/ID1/deviceManagementService";
    const std::string serialDate = "/v1/orgDevices/SER1/deviceManagementService";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Reply>> replies;
        bool coverage;
        QString expected;
        int serialRequests;
    };
    const Reply active{200, R"({"data":{"attributes":{"coverageStatus":"Active","coverageEndDate":"2026-01-31"}}})"};
    const std::vector<Case> cases = {
        {"404 then serial", {{idCoverage, {404}}, {serialCoverage, active}}, true, "Active (Exp: 2026-01-31)", 1},
        {"no end date",
         {{idCoverage, {200, R"({"data":{"attributes":{"coverageStatus":"Active"}}})"}}},
         true,
         "Active",
         0},
        {"no data", {{idCoverage, {200, "{}"}}}, true, "No Coverage", 0},
        {"500 stops", {{idCoverage, {500}}}, true, "Unavailable", 0},
        {"401 stops", {{idCoverage, {401}}}, true, "Unavailable", 0},
        {"both missing", {{idCoverage, {404}}, {serialCoverage, {400}}}, true, "Unavailable", 1},
        {"bad then serial", {{idCoverage, {200, "[1"}}, {serialCoverage, active}}, true, "Active (Exp: 2026-01-31)", 1},
        {"date",
         {{idDate, {404}}, {serialDate, {200, R"({"data":{"attributes":{"assignedDate":"2024-03-01T10:20:30Z"}}})"}}},
         false,
         "Mar 1, 2024",
         1},
        {"bare date", {{idDate, {200, R"({"data":{"attributes":{"assignedDate":"2024-03-01"}}})"}}}, false, "N/A", 0},
        {"no date", {{idDate, {200, R"({"data":{}})"}}}, false, "N/A", 0},
        {"date 500", {{idDate, {500}}}, false, "N/A", 0},
    };
    for (const Case& c : cases) {
        server.clearLog();
        for (const auto& [path, reply] : c.replies)
            server.script("GET", path, reply);
        auto service = makeService();
        const QString text =
            c.coverage ? runTask(service->fetchAppleCareCoverage(QStringLiteral("ID1"), QStringLiteral("SER1")))
                       : runTask(service->fetchAssignmentDate(QStringLiteral("ID1"), QStringLiteral("SER1")));
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_EQ(server.count("GET", c.coverage ? serialCoverage : serialDate), c.serialRequests) << c.name;
    }

    // Serial equal to the identifier: one path only.
    server.clearLog();
    EXPECT_EQ(runTask(makeService()->fetchAppleCareCoverage(QStringLiteral("ID1"), QStringLiteral("ID1"))),
              QStringLiteral("Unavailable"));
    EXPECT_EQ(server.requests().size(), 2u); // token + one GET
}

TEST_F(MSPServiceTest, DeviceAttributesReadAndAuthorizedGetReturnsAnyStatus) {
    server.setDevices(devices(2));
    auto service = makeService();
    const auto attributes = runTask(service->fetchDeviceAttributes(QStringLiteral("D2")));
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->serialNumber, QStringLiteral("SER2"));
    EXPECT_EQ(attributes->activationLockStatus, QStringLiteral("OFF"));
    EXPECT_FALSE(runTask(service->fetchDeviceAttributes(QStringLiteral("missing"))));
    server.script("GET", "/v1/orgDevices/D2", Reply{429, "{}"});
    EXPECT_FALSE(runTask(service->fetchDeviceAttributes(QStringLiteral("D2"))));
    EXPECT_EQ(resultOf(service->authorizedGET(QStringLiteral("orgDevices/nothing"))).statusCode, 404);
}

TEST_F(MSPServiceTest, DeviceActivityBodyAndOutcomes) {
    auto service = makeService();
    EXPECT_EQ(
        runTask(service->performDeviceActivity(QStringLiteral("ASSIGN_DEVICES"), {"D1", "D2"}, QStringLiteral("S9"))),
        std::nullopt);
    EXPECT_EQ(runTask(service->performDeviceActivity(QStringLiteral("UNASSIGN_DEVICES"), {}, std::nullopt)),
              std::nullopt);
    const auto posts = server.requests("POST", "/v1/orgDeviceActivities");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    const QJsonObject withServer = QJsonDocument::fromJson(QByteArray::fromStdString(posts[0].body)).object();
    EXPECT_EQ(withServer, QJsonDocument::fromJson(R"({"data":{"type":"orgDeviceActivities",
        "attributes":{"activityType":"ASSIGN_DEVICES"},
        "relationships":{"devices":{"data":[{"type":"orgDevices","id":"D1"},{"type":"orgDevices","id":"D2"}]},
                         "mdmServer":{"data":{"type":"mdmServers","id":"S9"}}}}})")
                              .object());
    const QJsonObject without = QJsonDocument::fromJson(QByteArray::fromStdString(posts[1].body)).object();
    EXPECT_EQ(without, QJsonDocument::fromJson(R"({"data":{"type":"orgDeviceActivities",
        "attributes":{"activityType":"UNASSIGN_DEVICES"},"relationships":{"devices":{"data":[]}}}})")
                           .object());

    struct Case {
        Reply reply;
        std::optional<QString> result;
    } cases[] = {
        {{202}, std::nullopt},
        {{409}, QStringLiteral("API Error: 409")},
        {{307, {}, {{"Location", "/v1/mdmServers"}}}, QStringLiteral("API Error: 307")},
    };
    for (const Case& c : cases) {
        server.script("POST", "/v1/orgDeviceActivities", c.reply);
        EXPECT_EQ(
            runTask(service->performDeviceActivity(QStringLiteral("ASSIGN_DEVICES"), {"D1"}, QStringLiteral("S"))),
            c.result);
    }
    EXPECT_EQ(server.count("GET", "/v1/mdmServers"), 0);
}

TEST(MSPServiceSafety, PlainHttpOnlyToLoopback) {
    OrganizationCredentials credentials{QUuid::createUuid(), "c", "t", "k", testKey().pkcs8Pem, OrgType::Business};
    ApiEndpoints endpoints{QUrl("http://example.com/v1"), QUrl("http://example.com/v1"),
                           QUrl("http://example.com/auth/oauth2/v2/token")};
    MSPService service(credentials, endpoints);
    EXPECT_EQ(errorOf(service.fetchMDMServers()),
              QStringLiteral("Refusing to connect to example.com: only HTTPS is allowed."));
    EXPECT_EQ(MSPService::parseRetryAfter(" 5"), std::nullopt);
    EXPECT_EQ(MSPService::parseRetryAfter("-5"), std::nullopt);
    EXPECT_EQ(MSPService::parseRetryAfter("0"), 0.0);
}

// ---- The API's documented shapes and the faults found against an independent peer ----

TEST_F(MSPServiceTest, ImeiAndEthernetListsReachTheDeviceListAndTheSingleDeviceRead) {
    std::string withPorts =
        FakeApiServer::deviceResourceWithImeis("D1", "SER1", {"356789012345678", "356789012345679"});
    const std::string noPort = R"("ethernetMacAddress":null)";
    withPorts.replace(withPorts.find(noPort), noPort.size(), R"("ethernetMacAddress":["a4c3f0000001","a4c3f0000002"])");
    server.setDevices({withPorts, FakeApiServer::deviceResourceWithImeis("D2", "SER2", {})});
    auto service = makeService();
    const QList<MSPDevice> list = resultOf(service->fetchAllDevices());
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].imei, QStringLiteral("356789012345678, 356789012345679"));
    EXPECT_EQ(list[0].ethernetMac, QStringLiteral("a4c3f0000001, a4c3f0000002"));
    EXPECT_EQ(list[1].imei, QString());
    const auto attributes = runTask(service->fetchDeviceAttributes(QStringLiteral("D1")));
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->imei, QStringLiteral("356789012345678, 356789012345679"));
    EXPECT_EQ(attributes->ethernetMacAddress, QStringLiteral("a4c3f0000001, a4c3f0000002"));
}

// The coverage list as the API documents it: the active, not cancelled coverage that runs longest is shown.
TEST_F(MSPServiceTest, CoverageListsShowTheActiveCoverageThatRunsLongest) {
    using F = FakeApiServer;
    struct Case {
        const char* name;
        std::vector<std::string> coverages;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"one", {F::coverageResource("C1", "ACTIVE", "2026-04-17T00:00:00Z")}, "ACTIVE (Exp: 2026-04-17)"},
        {"latest active, not cancelled",
         {F::coverageResource("C1", "INACTIVE", "2028-01-01T00:00:00Z", false, "Limited Warranty"),
          F::coverageResource("C2", "ACTIVE", "2026-04-17T00:00:00Z"),
          F::coverageResource("C3", "ACTIVE", "2029-01-01T00:00:00Z", true),
          F::coverageResource("C4", "ACTIVE", "2027-04-17T23:59:59-07:00")},
         "ACTIVE (Exp: 2027-04-17)"},
        {"an open end is latest",
         {F::coverageResource("C1", "ACTIVE", "2030-01-01T00:00:00Z"), F::coverageResource("C2", "ACTIVE", "")},
         "ACTIVE"},
        {"none active: the first",
         {F::coverageResource("C1", "INACTIVE", "2023-05-01T00:00:00Z"),
          F::coverageResource("C2", "EXPIRED", "2024-05-01T00:00:00Z")},
         "INACTIVE (Exp: 2023-05-01)"},
        {"empty list", {}, "No Coverage"},
    };
    for (const Case& c : cases) {
        server.setCoverage("ID1", c.coverages);
        EXPECT_EQ(runTask(makeService()->fetchAppleCareCoverage(QStringLiteral("ID1"), QStringLiteral("SER1"))),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/SER1/appleCareCoverage"), 0) << "the identifier's answer is final";

    // The single-object form keeps its reading; a list element that is not a resource is unreadable.
    const AppleCareResponse single = decodeAppleCareResponse(
        R"({"data":{"attributes":{"coverageStatus":"Active","coverageEndDate":"2026-01-31T00:00:00Z"}}})");
    EXPECT_EQ(single.coverageEndDate, QStringLiteral("2026-01-31T00:00:00Z"));
    EXPECT_THROW(decodeAppleCareResponse(R"({"data":[7]})"), ApiFailure);
    const AppleCareResponse bare = decodeAppleCareResponse(R"({"data":[{"type":"appleCareCoverage","id":"x"}]})");
    EXPECT_FALSE(bare.coverageStatus);
}

// "." and ".." can never be sent as one path segment (the address is normalised on the way out), so no
// request is made for them; other dotted identifiers go out unchanged.
TEST_F(MSPServiceTest, DotIdentifiersNeverLeaveTheirSegment) {
    server.setCoverage("SER1", {FakeApiServer::coverageResource("C1", "ACTIVE", "2026-04-17T00:00:00Z")});
    auto service = makeService();
    for (const char* id : {".", ".."}) {
        server.clearLog();
        EXPECT_EQ(runTask(service->lookupAssignedServer(QString::fromLatin1(id), false)).kind,
                  AssignedServerLookupResult::Kind::Failed);
        EXPECT_FALSE(runTask(service->fetchDeviceAttributes(QString::fromLatin1(id))));
        EXPECT_EQ(runTask(service->fetchAppleCareCoverage(QString::fromLatin1(id), QStringLiteral("SER1"))),
                  QStringLiteral("ACTIVE (Exp: 2026-04-17)"));
        EXPECT_EQ(runTask(service->fetchAssignmentDate(QString::fromLatin1(id), QString::fromLatin1(id))),
                  QStringLiteral("N/A"));
        for (const auto& request : server.requests())
            EXPECT_TRUE(request.path == "/v1/orgDevices/SER1/appleCareCoverage" ||
                        request.path == "/auth/oauth2/v2/token")
                << id << " reached " << request.path;
    }
    EXPECT_EQ(MSPService::candidateDevicePaths(QStringLiteral(".."), QStringLiteral("."), QStringLiteral("x")),
              QStringList());
    server.clearLog();
    runTask(service->lookupAssignedServer(QStringLiteral("..."), false));
    runTask(service->lookupAssignedServer(QStringLiteral("a..b"), false));
    ASSERT_EQ(server.count("GET", "/v1/orgDevices/.../assignedServer"), 1);
    ASSERT_EQ(server.count("GET", "/v1/orgDevices/a..b/assignedServer"), 1);
}

TEST_F(MSPServiceTest, AssignmentDateIsTheLocalesOwnAbbreviatedDate) {
    // Noon in UTC is already the next day in the user's zone at UTC+14.
    struct Case {
        QLocale locale;
        const char* zone;
        const char* text;
        const char* format;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "UTC", "Mar 1, 2024", "MMM d, yyyy"},
        {QLocale(QLocale::German, QLocale::Germany), "UTC", "1. M\u00e4rz 2024", "d. MMM yyyy"},
        {QLocale(QLocale::Japanese, QLocale::Japan), "UTC", "2024\u5e743\u67081\u65e5", "yyyy\u5e74M\u6708d\u65e5"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "Pacific/Kiritimati", "Mar 2, 2024", "MMM d, yyyy"},
    };
    for (const Case& c : cases) {
        const LocaleScope scope(c.locale);
        const TimeZoneScope zone(c.zone);
        EXPECT_EQ(MSPService::abbreviatedDateFormat(c.locale), QString::fromUtf8(c.format));
        server.script("GET", "/v1/orgDevices/ID1/deviceManagementService",
                      Reply{200, R"({"data":{"attributes":{"assignedDate":"2024-03-01T12:00:00Z"}}})"});
        EXPECT_EQ(runTask(makeService()->fetchAssignmentDate(QStringLiteral("ID1"), QStringLiteral("SER1"))),
                  QString::fromUtf8(c.text))
            << qPrintable(c.locale.name()) << ' ' << c.zone;
    }
    // A weekday that trails or leads with its own separators goes with them; other literals stay.
    EXPECT_EQ(MSPService::abbreviatedDateFormat(QLocale(QLocale::Hungarian, QLocale::Hungary)),
              QStringLiteral("yyyy. MMM d."));
    EXPECT_EQ(MSPService::abbreviatedDateFormat(QLocale(QLocale::Spanish, QLocale::Spain)),
              QStringLiteral("d 'de' MMM 'de' yyyy"));
}

// Answers are capped while they arrive. With small caps the peer's endless answer (it would send 1 GiB) is
// cut off at once, in every kind of read; with the program's own caps an answer that announces more than
// the cap is refused before a byte of its body is read.
TEST_F(MSPServiceTest, AnswersPastTheirLimitAreCutOffWhileTheyArrive) {
    TransferLimits small;
    small.pageBytes = 64 << 10;
    small.smallReadBytes = 4 << 10;
    Reply endless;
    endless.streamedBytes = std::size_t(1) << 30;
    server.script("GET", "/v1/orgDevices", endless);
    auto service = makeService();
    service->setTransferLimits(small);
    EXPECT_EQ(errorOf(service->fetchAllDevices()),
              QStringLiteral("The server's answer is larger than 64 KiB; it was not read."));

    server.script("GET", "/v1/orgDevices/D1/assignedServer", endless);
    server.script("GET", "/v1/orgDevices/D1", endless);
    server.script("GET", "/v1/orgDevices/D1/appleCareCoverage", endless);
    EXPECT_EQ(runTask(service->lookupAssignedServer(QStringLiteral("D1"), false)).kind,
              AssignedServerLookupResult::Kind::Failed);
    EXPECT_FALSE(runTask(service->fetchDeviceAttributes(QStringLiteral("D1"))));
    EXPECT_EQ(runTask(service->fetchAppleCareCoverage(QStringLiteral("D1"), QStringLiteral("D1"))),
              QStringLiteral("Unavailable"));

    // Just under the limit is read as usual.
    server.script("GET", "/v1/orgDevices/D1",
                  answer(200, R"({"data":{"attributes":{"serialNumber":"SER1"}}})" + std::string((4 << 10) - 60, ' ')));
    const auto attributes = runTask(service->fetchDeviceAttributes(QStringLiteral("D1")));
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->serialNumber, QStringLiteral("SER1"));

    // The program's caps: 64 MiB for a page, 1 MiB for everything else.
    const TransferLimits program;
    struct Case {
        const char* path;
        std::size_t announced;
        bool page;
        QString error;
    } cases[] = {
        {"/v1/orgDevices", (std::size_t(64) << 20) + 1, true,
         QStringLiteral("The server's answer is larger than 64 MiB; it was not read.")},
        {"/v1/mdmServers", (std::size_t(64) << 20) + 1, false,
         QStringLiteral("The server's answer is larger than 64 MiB; it was not read.")},
        {"/v1/orgDevices/D1/appleCareCoverage", (std::size_t(1) << 20) + 1, false,
         QStringLiteral("The server's answer is larger than 1 MiB; it was not read.")},
    };
    for (const Case& c : cases) {
        Reply announced = answer(200, R"({"data":[)");
        announced.announcedBytes = c.announced;
        server.script("GET", c.path, announced);
        auto service = makeService();
        service->setTransferLimits(program);
        const QString error = c.page && std::string(c.path) == "/v1/orgDevices" ? errorOf(service->fetchAllDevices())
                              : std::string(c.path) == "/v1/mdmServers"
                                  ? errorOf(service->fetchMDMServers())
                                  : errorOf(service->authorizedGET(QStringLiteral("orgDevices/D1/appleCareCoverage")));
        EXPECT_EQ(error, c.error) << c.path;
    }
}

namespace {
// Lets the peer answer the request to `path` (an answer scripted as held) once the client's main thread is back in
// its event loop after sending it: by then the client has handed its read-ahead limit on to its network thread,
// behind the request, where it comes before any of the answer. A real peer is a round trip away; a peer in a thread
// of this process can answer while the client's main thread, set aside by the scheduler the moment the request
// reached the network thread, has not yet finished sending it. Over plain HTTP (only ever to loopback, in tests)
// that thread would then read the answer straight from the socket, with no limit, for as long as a peer on the same
// machine keeps up. The main thread shows it is back by a queued call to the reply, which every reply gets before
// its answer; replies made before this object are left out, since calls queued to them may still come in.
class AnswerReleasedOnceSent : public QObject {
public:
    AnswerReleasedOnceSent(FakeApiServer& server, QString path) : m_server(server), m_path(std::move(path)) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~AnswerReleasedOnceSent() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A reply is made a child of its network manager.
        if (event->type() == QEvent::ChildAdded && qobject_cast<QNetworkAccessManager*>(watched)) {
            m_made.insert(static_cast<QChildEvent*>(event)->child());
        } else if (event->type() == QEvent::MetaCall && m_made.contains(watched)) {
            const auto* reply = qobject_cast<QNetworkReply*>(watched);
            if (reply && reply->url().path() == m_path)
                m_server.releaseHeld();
        }
        return false;
    }

private:
    FakeApiServer& m_server;
    QString m_path;
    QSet<QObject*> m_made;
};
} // namespace

// A cap holds in memory, not only in the message: an answer that never ends stops close to its cap however
// fast the peer sends it. What the peer got rid of before the client hung up bounds what the client's side
// took in, in its own buffers and in the kernel's. The earlier requests leave a kept-alive connection, on
// which the answer streams in at the speed the client's network thread reads.
TEST_F(MSPServiceTest, AnAnswerPastItsCapStopsItsTransferCloseToTheCap) {
    // Room for what the kernel buffers on both ends of the connection, whatever the client reads.
    constexpr std::size_t kSocketBuffers = std::size_t(16) << 20;
    const TransferLimits program;
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        qint64 cap;
        bool gzip;
        QString (*request)(MSPService&);
    } cases[] = {
        {"token answer", "POST", "/auth/oauth2/v2/token", program.smallReadBytes, false,
         [](MSPService& s) { return errorOf(s.authManager().validAccessToken(true)); }},
        {"device page", "GET", "/v1/orgDevices", program.pageBytes, false,
         [](MSPService& s) { return errorOf(s.fetchAllDevices()); }},
        // Inflated as it is read: the cap counts what comes out.
        {"compressed device page", "GET", "/v1/orgDevices", program.pageBytes, true,
         [](MSPService& s) { return errorOf(s.fetchAllDevices()); }},
        // The page the device list is sent on to.
        {"device page after a redirect", "GET", "/v1/moved", program.pageBytes, false,
         [](MSPService& s) { return errorOf(s.fetchAllDevices()); }},
    };
    server.setDevices(devices(3));
    for (const Case& c : cases) {
        auto service = makeService();
        resultOf(service->fetchAllDevices());
        resultOf(service->fetchMDMServers());
        Reply endless = answer(200, "{}"); // a body, so that the token route does not answer with a token
        endless.streamedBytes = std::size_t(1) << 30;
        endless.gzip = c.gzip;
        endless.held = true;
        const AnswerReleasedOnceSent release(server, QString::fromLatin1(c.path));
        server.script(c.method, c.path, endless);
        if (std::string(c.path) == "/v1/moved")
            server.script("GET", "/v1/orgDevices", Reply{.status = 302, .headers = {{"Location", "/v1/moved"}}});
        EXPECT_EQ(c.request(*service),
                  QStringLiteral("The server's answer is larger than %1; it was not read.").arg(byteSizeText(c.cap)))
            << c.name;
        EXPECT_LT(server.streamedBytesSent(), std::size_t(c.cap) + kSocketBuffers)
            << c.name << ": the peer sent " << (server.streamedBytesSent() >> 20) << " MiB";
    }
}

// A compressed answer that cannot be inflated (a broken gzip stream) ends at once as a failed transfer, never as
// an empty success nor after the idle time-out; nor does one that inflates past the cap (a compression bomb,
// about 1,000 to 1) wait for it. "At once" is held to a quarter of the idle time-out the request is given (30 of
// 120 s), far more than these take even under the sanitizers on a busy machine (under 4 s); one that waited for
// the time-out cannot pass. One compressed as pages usually are (about 10 to 1) reads whole. Each answer is held
// until the request is out, as a real peer's would be (see AnswerReleasedOnceSent).
TEST_F(MSPServiceTest, ACompressedAnswerThatCannotBeInflatedFailsAtOnce) {
    std::mt19937 random(7);
    const auto digits = [&](int count, const char* alphabet) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += alphabet[random() % std::strlen(alphabet)];
        return out;
    };
    std::string page = R"({"data":[)";
    constexpr int kDevices = 16'000;
    for (int i = 1; i <= kDevices; ++i) {
        std::vector<std::string> imeis;
        for (int k = 0; k < 6; ++k)
            imeis.push_back(digits(15, "0123456789"));
        page += (i > 1 ? "," : "") +
                FakeApiServer::deviceResourceWithImeis("D" + std::to_string(i),
                                                       digits(12, "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789"), imeis);
    }
    page += R"(],"links":{"next":null}})";
    const std::string ordinary = FakeApiServer::gzipped(page);
    ASSERT_GT(page.size(), std::size_t(12) << 20);
    ASSERT_LT(page.size() / ordinary.size(), 15u);

    const QString undecodable = QStringLiteral("The server's answer could not be decompressed.");
    const QString tooLarge = QStringLiteral("The server's answer is larger than 64 MiB; it was not read.");
    Reply endless = answer(200);
    endless.streamedBytes = std::size_t(1) << 30;
    endless.gzip = true;
    Reply bomb = endless;
    bomb.gzipBlocks = Reply::GzipBlocks::Tight;
    Reply broken = endless;
    broken.gzipBlocks = Reply::GzipBlocks::Broken;
    const Reply gzipHeaders{.headers = {{"Content-Encoding", "gzip"}}};
    Reply brokenShort = gzipHeaders;
    brokenShort.body = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + "\x07 no deflate data";
    Reply usual = gzipHeaders;
    usual.body = ordinary;
    const struct {
        const char* name;
        Reply reply;
        QString error;
    } cases[] = {
        {"endless, compressed about 1,000 to 1", bomb, tooLarge},
        {"endless, broken after its header", broken, undecodable},
        {"short, broken after its header", brokenShort, undecodable},
        {"compressed about 10 to 1", usual, QString()},
    };
    constexpr int kIdleTimeoutMs = 120'000;
    for (const auto& c : cases) {
        Reply reply = c.reply;
        reply.held = true;
        server.script("GET", "/v1/orgDevices", reply);
        const AnswerReleasedOnceSent release(server, QStringLiteral("/v1/orgDevices"));
        auto service = makeService();
        TransferLimits limits;
        limits.idleTimeoutMs = kIdleTimeoutMs;
        limits.deadlineMs = kIdleTimeoutMs;
        service->setTransferLimits(limits);
        QCoro::Task<std::pair<std::optional<QList<MSPDevice>>, QString>> fetch = captured(service->fetchAllDevices());
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(waitUntil([&] { return fetch.isReady(); }, std::chrono::milliseconds(kIdleTimeoutMs / 4)))
                << c.name << ": still running after a quarter of the idle time-out";
        }
        auto [devices, error] = runTask(std::move(fetch));
        EXPECT_EQ(error, c.error) << c.name;
        if (c.error.isEmpty()) {
            ASSERT_TRUE(devices) << c.name;
            ASSERT_EQ(devices->size(), kDevices) << c.name;
            EXPECT_EQ(devices->last().apiID, QStringLiteral("D%1").arg(kDevices)) << c.name;
        }
    }
}

// A compressed stream that stops short inside complete HTTP framing (its Content-Length, or its last chunk, all
// there) is an answer that could not be decompressed, never a shorter text read as the answer: in gzip and in
// both forms servers send as "deflate", framed either way. The same streams whole read as the page.
TEST_F(MSPServiceTest, ACompressedStreamThatStopsShortCannotBeDecompressed) {
    std::string page = R"({"data":[)";
    constexpr int kDevices = 300;
    for (int i = 1; i <= kDevices; ++i)
        page += (i > 1 ? "," : "") + FakeApiServer::deviceResource("D" + std::to_string(i), "SER" + std::to_string(i));
    page += R"(],"links":{"next":null}})";
    const struct {
        const char* name;
        const char* encoding;
        std::string stream;
    } streams[] = {
        {"gzip", "gzip", FakeApiServer::gzipped(page)},
        {"deflate, zlib format", "deflate", FakeApiServer::deflated(page)},
        {"deflate, raw", "deflate", FakeApiServer::deflated(page, true)},
    };
    const QString undecodable = QStringLiteral("The server's answer could not be decompressed.");
    for (const auto& s : streams) {
        for (const bool chunked : {false, true}) {
            // At 60 %, and one byte short of the end: only the stream's own trailer is missing.
            for (const std::size_t kept : {s.stream.size() * 6 / 10, s.stream.size() - 1, s.stream.size()}) {
                const std::string name = std::string(s.name) + (chunked ? ", chunked" : ", with Content-Length") +
                                         ", " + std::to_string(kept) + " of " + std::to_string(s.stream.size());
                Reply reply{.body = s.stream.substr(0, kept), .headers = {{"Content-Encoding", s.encoding}}};
                reply.chunked = chunked;
                server.script("GET", "/v1/orgDevices", reply);
                auto [devices, error] = runTask(captured(makeService()->fetchAllDevices()));
                if (kept < s.stream.size()) {
                    EXPECT_EQ(error, undecodable) << name;
                } else {
                    EXPECT_EQ(error, QString()) << name;
                    EXPECT_EQ(devices ? devices->size() : 0, kDevices) << name;
                }
            }
        }
    }
}

// A request ends, as a cancelled transfer, when its network manager goes while an answer is awaited, on its
// first hop or on one a redirect sent it to: nothing that waits for it waits for ever.
TEST_F(MSPServiceTest, ARequestWhoseNetworkManagerGoesEndsWithAnError) {
    server.setRequireBearer(false);
    const struct {
        const char* name;
        const char* heldPath;
    } cases[] = {{"first hop", "/v1/orgDevices"}, {"redirected hop", "/v1/moved"}};
    for (const auto& c : cases) {
        server.clearLog();
        Reply held = answer(200, "{}");
        held.held = true;
        server.script("GET", c.heldPath, held);
        if (std::string(c.heldPath) == "/v1/moved")
            server.script("GET", "/v1/orgDevices", Reply{.status = 302, .headers = {{"Location", "/v1/moved"}}});
        auto* network = new QNetworkAccessManager;
        const QNetworkRequest request(QUrl(QString::fromStdString(server.origin()) + "/v1/orgDevices"));
        QCoro::Task<std::pair<std::optional<HttpAnswer>, QString>> sent = captured(sendHttp(
            network, request, QByteArrayLiteral("GET"), {}, RedirectRule::SameOrigin, TransferLimits{}, 1 << 20));
        ASSERT_TRUE(waitUntil([&] { return server.count("GET", c.heldPath) == 1; })) << c.name;
        delete network;
        // Only a guard against a hang: the request ends on the next turns of the event loop.
        EXPECT_TRUE(waitUntil([&] { return sent.isReady(); }, std::chrono::seconds(30))) << c.name;
        if (sent.isReady()) {
            EXPECT_EQ(runTask(std::move(sent)).second, QStringLiteral("Network error: Operation canceled")) << c.name;
        }
        server.releaseHeld();
    }
}

// Besides the idle time-out (no byte for a while) every request has an overall deadline: a peer that
// trickles a byte now and then cannot hold a request for ever. The trickles here last seconds; the
// deadline is a fraction of that, and the idle time-out never fires.
TEST_F(MSPServiceTest, ATricklingAnswerEndsAtTheRequestsDeadline) {
    const std::string page = R"({"data":[],"links":{"next":null}})";
    struct Case {
        const char* name;
        int deadlineMs;
        std::size_t announcedBytes; // 0: the page, whole; else a body announced this long, trickling
        bool timesOut;
    } cases[] = {
        // Under every size limit; at one byte in 100 ms it would take hours, so only the deadline ends it.
        {"trickle outlasts the deadline", 300, 100'000, true},
        {"answer well within the deadline", 60'000, 0, false},
    };
    for (const Case& c : cases) {
        Reply trickle = answer(200, page);
        trickle.trickleMs = c.announcedBytes ? 100 : 1;
        trickle.announcedBytes = c.announcedBytes;
        server.script("GET", "/v1/mdmServers", trickle);
        server.script("POST", "/v1/orgDeviceActivities", trickle);
        auto service = makeService();
        // The token comes first, under the default limits: the case's deadline is for the trickling answers.
        resultOf(service->authManager().validAccessToken());
        TransferLimits limits;
        limits.idleTimeoutMs = 60'000;
        limits.deadlineMs = c.deadlineMs;
        service->setTransferLimits(limits);
        const QString timedOut = QStringLiteral("The request timed out.");
        EXPECT_EQ(errorOf(service->fetchMDMServers()), c.timesOut ? timedOut : QString()) << c.name;
        EXPECT_EQ(runTask(service->performDeviceActivity(QStringLiteral("ASSIGN_DEVICES"), {"D1"}, QStringLiteral("S")))
                      .value_or(QString()),
                  c.timesOut ? timedOut : QString())
            << c.name;
        EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 1) << c.name << ": the answers needed no second token";
        server.clearLog();
    }
}

// A request that changes something goes out once: when the connection drops before the answer, the
// network layer re-sends a request by itself (the token request and a read show it does), but the device
// activity's body cannot be rewound, so the drop reaches the caller instead of a second assignment.
TEST_F(MSPServiceTest, ARequestThatChangesSomethingIsNeverSentAgainBehindTheCallersBack) {
    server.setDevices(devices(1));
    Reply drop;
    drop.dropConnection = true;
    enum Request { Token, Activity, Read };
    struct Case {
        const char* name;
        Request request;
        const char* method;
        const char* path;
        int sent;
        QString error;
    } cases[] = {
        {"token", Token, "POST", "/auth/oauth2/v2/token", 2, QString()},
        {"activity", Activity, "POST", "/v1/orgDeviceActivities", 1,
         QStringLiteral("Network error: the connection closed before the server answered; the request was not sent "
                        "again.")},
        {"read", Read, "GET", "/v1/orgDevices/D1", 2, QString()},
    };
    for (const Case& c : cases) {
        server.clearLog();
        auto service = makeService();
        if (c.request != Token)
            resultOf(service->authManager().validAccessToken());
        server.script(c.method, c.path, drop);
        QString error;
        switch (c.request) {
        case Token:
            error = errorOf(service->authManager().validAccessToken());
            break;
        case Activity:
            error =
                runTask(service->performDeviceActivity(QStringLiteral("ASSIGN_DEVICES"), {"D1"}, QStringLiteral("S")))
                    .value_or(QString());
            break;
        case Read:
            if (!runTask(service->fetchDeviceAttributes(QStringLiteral("D1"))))
                error = QStringLiteral("no answer");
            break;
        }
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(server.count(c.method, c.path), c.sent) << c.name;
    }
}

// One listing holds each device once and stops, with an error, when the peer pages on without end: the
// same devices again and again, or ever new ones past any organization's size.
TEST_F(MSPServiceTest, ADeviceListingThatNeverEndsStopsWithAnError) {
    struct Case {
        const char* name;
        bool freshIds;
        qsizetype maxDevices;
        QString error;
        int pages;
    } cases[] = {
        {"repeats", false, 1'000'000,
         QStringLiteral("The device list brought no new device in 10 pages in a row; loading stopped."), 11},
        {"ever new", true, 250, QStringLiteral("The device list holds more than 250 devices; loading stopped."), 3},
    };
    for (const Case& c : cases) {
        server.clearLog();
        server.setEndlessDevicePages(100, c.freshIds);
        auto service = makeService();
        service->setListingLimits({c.maxDevices, 10});
        EXPECT_EQ(errorOf(service->fetchAllDevices()), c.error) << c.name;
        EXPECT_EQ(server.count("GET", "/v1/orgDevices"), c.pages) << c.name;
    }
    EXPECT_EQ(MSPService::ListingLimits().maxDevices, 1'000'000);

    // A device listed twice is one device, in its first place, as the later page describes it.
    server.setEndlessDevicePages(0, false);
    std::vector<std::string> listed = devices(3);
    listed.push_back(FakeApiServer::deviceResource("D1", "SER1-AGAIN"));
    server.setDevices(listed, 2);
    const QList<MSPDevice> list = resultOf(makeService()->fetchAllDevices());
    QStringList seen;
    for (const MSPDevice& d : list)
        seen << d.apiID + "=" + d.serialNumber;
    EXPECT_EQ(seen, (QStringList{"D1=SER1-AGAIN", "D2=SER2", "D3=SER3"}));
}

// Every request goes over HTTP/1.1, where the answers' caps hold in memory (Qt's HTTP/2 reads ahead whatever
// the reader takes), so the client never offers HTTP/2 in a TLS handshake: neither for its token nor for the API.
TEST_F(MSPServiceTest, RequestsNeverOfferHttp2) {
    FakeApiServer tls;
    tls.startTls();
    tls.addClient({"BUSINESSAPI.client-1", "team-1", "key-1", testKey().publicPem.toStdString()});
    tls.setDevices(devices(2));
    auto service = std::make_unique<MSPService>(credentials, tls.endpoints(), &sleeper, &clock);
    EXPECT_EQ(resultOf(service->fetchAllDevices()).size(), 2);
    EXPECT_EQ(tls.count("POST", "/auth/oauth2/v2/token"), 1);
    EXPECT_EQ(tls.count("GET", "/v1/orgDevices"), 1);
    // Its kept-alive connections close with its network manager, so the peer does not wait them out.
    service.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const std::vector<std::vector<std::string>> handshakes = tls.tlsHandshakes();
    EXPECT_FALSE(handshakes.empty());
    for (const std::vector<std::string>& offered : handshakes)
        EXPECT_THAT(offered, ::testing::Not(::testing::Contains("h2")));
}
