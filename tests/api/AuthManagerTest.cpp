#include "ApiFixture.h"

#include "api/AuthManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <time.h>

namespace {
QJsonObject claimsOf(const std::string& assertion) {
    const QList<QByteArray> parts = QByteArray::fromStdString(assertion).split('.');
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding)).object();
}
} // namespace

class AuthManagerTest : public ApiFixture {};

TEST_F(AuthManagerTest, AcceptedKeyFormsAllSignAnAssertionThePeerVerifies) {
    QString crlfIndented = testKey().pkcs8Pem;
    crlfIndented.replace(QStringLiteral("\n"), QStringLiteral("\r\n\t  "));
    for (const QString& pem : {testKey().pkcs8Pem, testKey().sec1Pem, crlfIndented}) {
        credentials.privateKeyPEM = pem;
        auto service = makeService();
        const QString token = resultOf(service->authManager().validAccessToken());
        EXPECT_TRUE(token.startsWith(QStringLiteral("fake-"))) << server.lastTokenRejection();
    }
    const std::string assertion = server.lastAssertion();
    EXPECT_EQ(assertion.find_first_of("=+/"), std::string::npos);
}

TEST_F(AuthManagerTest, UnusableKeysFailBeforeAnythingIsSent) {
    const QString pemWithParams = QStringLiteral("-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n") +
                                  testKey().sec1Pem;
    struct Case {
        QString pem;
        QString error;
    } cases[] = {
        {pemWithParams, QStringLiteral("Authentication Error: Invalid Key Format")},
        {QStringLiteral("not a key at all!"), QStringLiteral("Authentication Error: Invalid Key Format")},
        {QString(), QStringLiteral("The private key could not be read: it is not a PKCS#8 or SEC 1 private key.")},
        {generateP384KeyPem(), QStringLiteral("The private key is not an EC P-256 key.")},
        {generateRsaKeyPem(), QStringLiteral("The private key is not an EC P-256 key.")},
    };
    for (const Case& c : cases) {
        credentials.privateKeyPEM = c.pem;
        auto service = makeService();
        EXPECT_EQ(errorOf(service->authManager().validAccessToken()), c.error);
    }
    EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 0);
}

TEST_F(AuthManagerTest, ClaimsCarryWholeSecondsAndTheScopeFollowsTheOrganizationType) {
    clock.set(QDateTime::fromMSecsSinceEpoch(1'800'000'000'999LL, Qt::UTC));
    credentials.type = OrgType::School;
    auto service = makeService();
    resultOf(service->authManager().validAccessToken());
    EXPECT_EQ(server.lastScope(), "school.api");
    const QJsonObject claims = claimsOf(server.lastAssertion());
    EXPECT_EQ(claims.value("iat").toInteger(), 1'800'000'000);
    EXPECT_EQ(claims.value("exp").toInteger(), 1'800'000'000 + 15'552'000);
    EXPECT_EQ(claims.value("aud").toString().toStdString(), server.origin() + "/auth/oauth2/v2/token");

    credentials.type = OrgType::Business;
    resultOf(makeService()->authManager().validAccessToken());
    EXPECT_EQ(server.lastScope(), "business.api");
}

TEST_F(AuthManagerTest, ConcurrentCallersShareOneTokenRequest) {
    server.script("POST", "/auth/oauth2/v2/token", FakeApiServer::Reply{200, {}, {}, 150});
    auto service = makeService();
    auto first = service->authManager().validAccessToken();
    auto second = service->authManager().validAccessToken();
    const QString a = resultOf(std::move(first));
    const QString b = resultOf(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 1);
}

TEST_F(AuthManagerTest, AFailedRequestFailsEveryWaiterAndTheNextCallAsksAgain) {
    server.script("POST", "/auth/oauth2/v2/token", FakeApiServer::Reply{500, "{}", {}, 150});
    auto service = makeService();
    auto first = service->authManager().validAccessToken();
    auto second = service->authManager().validAccessToken();
    EXPECT_EQ(errorOf(std::move(first)), QStringLiteral("Authentication Error: HTTP 500"));
    EXPECT_EQ(errorOf(std::move(second)), QStringLiteral("Authentication Error: HTTP 500"));
    EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 1);
    EXPECT_FALSE(resultOf(service->authManager().validAccessToken()).isEmpty());
    EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 2);
}

TEST_F(AuthManagerTest, TokenIsReusedOnlyWhileMoreThanThirtySecondsRemain) {
    server.setTokenLifetime(3600);
    auto service = makeService();
    AuthManager& auth = service->authManager();
    const QString first = resultOf(auth.validAccessToken());
    clock.advance(std::chrono::seconds(3600 - 31));
    EXPECT_EQ(resultOf(auth.validAccessToken()), first);
    EXPECT_EQ(auth.requestCount(), 1);
    clock.advance(std::chrono::seconds(1)); // 30 s left
    EXPECT_NE(resultOf(auth.validAccessToken()), first);
    EXPECT_EQ(auth.requestCount(), 2);
}

// The machine sleeps for two hours with a one-hour token: the monotonic clock stood still, but the token
// has expired, so it must not be sent again.
TEST_F(AuthManagerTest, TokenLifetimeCountsTheTimeTheMachineWasSuspended) {
    server.setTokenLifetime(3600);
    auto service = makeService();
    AuthManager& auth = service->authManager();
    const QString first = resultOf(auth.validAccessToken());
    clock.suspend(std::chrono::hours(2));
    const QString second = resultOf(auth.validAccessToken());
    EXPECT_NE(second, first);
    EXPECT_EQ(auth.requestCount(), 2);
    // And the real clock reads CLOCK_BOOTTIME.
    timespec before{}, after{};
    clock_gettime(CLOCK_BOOTTIME, &before);
    const qint64 read = Clock::system().boottimeMs();
    clock_gettime(CLOCK_BOOTTIME, &after);
    EXPECT_GE(read, qint64(before.tv_sec) * 1000 + before.tv_nsec / 1'000'000);
    EXPECT_LE(read, qint64(after.tv_sec) * 1000 + after.tv_nsec / 1'000'000);
}

// Callers waiting on a token request when their client goes away get an error instead of waiting for ever.
TEST_F(AuthManagerTest, WaitersGetAnErrorWhenTheClientGoesAway) {
    server.script("POST", "/auth/oauth2/v2/token", FakeApiServer::Reply{0, {}, {}, 0, false, true});
    auto service = makeService();
    struct Outcome {
        bool done = false;
        QString error;
    };
    auto outcomes = std::make_shared<std::array<Outcome, 2>>();
    const auto wait = [](AuthManager* auth, std::shared_ptr<std::array<Outcome, 2>> out, int i) -> QCoro::Task<> {
        try {
            co_await auth->validAccessToken();
        } catch (...) {
            (*out)[i].error = apiErrorText(std::current_exception());
        }
        (*out)[i].done = true;
    };
    wait(&service->authManager(), outcomes, 0);
    wait(&service->authManager(), outcomes, 1);
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/auth/oauth2/v2/token") == 1; }));
    service.reset();
    ASSERT_TRUE(waitUntil([&] { return (*outcomes)[0].done && (*outcomes)[1].done; }, std::chrono::seconds(5)));
    for (const Outcome& o : *outcomes)
        EXPECT_EQ(o.error, QStringLiteral("The connection was closed before the access token arrived."));
}

TEST_F(AuthManagerTest, TokenEndpointAnswersOtherThan200AreRefusals) {
    struct Case {
        FakeApiServer::Reply reply;
        QString error;
    } cases[] = {
        {{201, R"({"access_token":"x","expires_in":60})"}, QStringLiteral("Authentication Error: HTTP 201")},
        {{204}, QStringLiteral("Authentication Error: HTTP 204")},
        {{400, R"({"error":"invalid_request"})"}, QStringLiteral("Authentication Error: HTTP 400")},
        {{401}, QStringLiteral("Authentication Error: HTTP 401")},
        {{302, {}, {{"Location", "/v1/mdmServers"}}}, QStringLiteral("Authentication Error: HTTP 302")},
        {{200, R"({"access_token":"x","expires_in":"3600"})"},
         QStringLiteral("The server's answer could not be read: the token answer has no whole number \"expires_in\".")},
    };
    for (const Case& c : cases) {
        server.script("POST", "/auth/oauth2/v2/token", c.reply);
        EXPECT_EQ(errorOf(makeService()->authManager().validAccessToken()), c.error);
    }
    EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 6);
    EXPECT_EQ(server.count("GET", "/v1/mdmServers"), 0) << "a redirect of the token POST is never followed";

    server.script("POST", "/auth/oauth2/v2/token", FakeApiServer::Reply{200, R"({"access_token":"x","expires_in":6)", {}, 0, true});
    EXPECT_TRUE(errorOf(makeService()->authManager().validAccessToken()).startsWith(QStringLiteral("Network error:")));

    // A token answer that never ends is cut off at 1 MiB.
    FakeApiServer::Reply endless{200, "{}"};
    endless.streamedBytes = std::size_t(1) << 30;
    server.script("POST", "/auth/oauth2/v2/token", endless);
    EXPECT_EQ(errorOf(makeService()->authManager().validAccessToken()),
              QStringLiteral("The server's answer is larger than 1 MiB; it was not read."));
}

TEST_F(AuthManagerTest, PeerRefusesAnAssertionSignedWithAnotherKey) {
    credentials.privateKeyPEM = generateP256Key().pkcs8Pem;
    EXPECT_EQ(errorOf(makeService()->authManager().validAccessToken()), QStringLiteral("Authentication Error: HTTP 401"));
    EXPECT_EQ(server.lastTokenRejection(), "signature");
}

TEST(ClientAssertion, EncodingDetails) {
    EXPECT_EQ(jwt::jsonString(QStringLiteral("https://a/b\"c")), QByteArray(R"("https:\/\/a\/b\"c")"));
    EXPECT_EQ(jwt::base64Url(QByteArray("\xfb\xff\xfe", 3)), QByteArray("-__-"));
}
