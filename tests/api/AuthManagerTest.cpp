#include "ApiFixture.h"

#include "api/AuthManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {
QJsonObject claimsOf(const std::string& assertion) {
    const QList<QByteArray> parts = QByteArray::fromStdString(assertion).split('.');
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding)).object();
}
// How often `needle` stands in the process's writable private memory (heap and anonymous mappings), not
// counting the test's own copy at `own`. Read through /proc/self/mem in chunks into one buffer made
// beforehand, which is left out too. Mappings past 1 GiB (a sanitizer's reserves) are skipped.
int occurrencesInMemory(const QByteArray& needle, const char* own) {
    std::stringstream maps;
    maps << std::ifstream("/proc/self/maps").rdbuf();
    constexpr size_t kChunk = 1 << 20;
    static std::vector<char> chunk(kChunk + 4096);
    const auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    const std::uintptr_t chunkStart = address(chunk.data()), chunkEnd = chunkStart + chunk.size();
    const int mem = ::open("/proc/self/mem", O_RDONLY);
    if (mem < 0)
        return -1;
    int count = 0;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        char path[512] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %511s", &start, &end, perms, path) < 3)
            continue;
        const bool anonymous = path[0] == 0 || strcmp(path, "[heap]") == 0;
        if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p' || !anonymous || end - start > (1ul << 30))
            continue;
        for (unsigned long at = start; at < end; at += kChunk) {
            // Each read overlaps the next by the needle's length less one, so no occurrence falls between.
            const size_t want = std::min<unsigned long>(kChunk + size_t(needle.size()) - 1, end - at);
            const ssize_t got = pread(mem, chunk.data(), want, off_t(at));
            const char* const last = chunk.data() + std::max<ssize_t>(got, 0);
            for (const char* p = chunk.data();
                 (p = static_cast<const char*>(memmem(p, size_t(last - p), needle.constData(), size_t(needle.size()))));
                 ++p) {
                const std::uintptr_t found = at + std::uintptr_t(p - chunk.data());
                if (found != address(own) && (found < chunkStart || found >= chunkEnd) &&
                    size_t(p - chunk.data()) < kChunk)
                    ++count;
            }
        }
    }
    ::close(mem);
    return count;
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
    const QString pemWithParams =
        QStringLiteral("-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n") +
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
    // The answer is held until both callers wait for it.
    FakeApiServer::Reply held{200};
    held.held = true;
    server.script("POST", "/auth/oauth2/v2/token", held);
    auto service = makeService();
    auto first = service->authManager().validAccessToken();
    auto second = service->authManager().validAccessToken();
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/auth/oauth2/v2/token") == 1; }));
    EXPECT_EQ(service->authManager().requestCount(), 1);
    server.releaseHeld();
    const QString a = resultOf(std::move(first));
    const QString b = resultOf(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(server.count("POST", "/auth/oauth2/v2/token"), 1);
}

TEST_F(AuthManagerTest, AFailedRequestFailsEveryWaiterAndTheNextCallAsksAgain) {
    FakeApiServer::Reply held{500, "{}"};
    held.held = true;
    server.script("POST", "/auth/oauth2/v2/token", held);
    auto service = makeService();
    auto first = service->authManager().validAccessToken();
    auto second = service->authManager().validAccessToken();
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/auth/oauth2/v2/token") == 1; }));
    server.releaseHeld();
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

// A lifetime at or under the reuse margin, none or one already spent: the token goes to the callers that
// asked for it and is never handed out again, and each later call makes exactly one request of its own.
TEST_F(AuthManagerTest, ShortAndSpentLifetimesAreNeverReused) {
    const struct {
        int lifetime;
        bool reusedAtOnce;
    } cases[] = {{31, true}, {30, false}, {1, false}, {0, false}, {-1, false}, {-86400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lifetime);
        server.setTokenLifetime(c.lifetime);
        auto service = makeService();
        AuthManager& auth = service->authManager();
        const QString first = resultOf(auth.validAccessToken());
        EXPECT_FALSE(first.isEmpty());
        const QString again = resultOf(auth.validAccessToken());
        EXPECT_EQ(again == first, c.reusedAtOnce);
        EXPECT_EQ(auth.requestCount(), c.reusedAtOnce ? 1 : 2);
        // One second on, none of them has more than 30 s left: the next call asks again, and so does every
        // call after it unless the new token has more than 30 s.
        clock.advance(std::chrono::seconds(1));
        const int before = auth.requestCount();
        EXPECT_NE(resultOf(auth.validAccessToken()), first);
        EXPECT_EQ(auth.requestCount(), before + 1);
        for (int call = 2; call <= 3; ++call) {
            EXPECT_FALSE(resultOf(auth.validAccessToken()).isEmpty());
            EXPECT_EQ(auth.requestCount(), before + (c.reusedAtOnce ? 1 : call));
        }
    }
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
    server.script("POST", "/auth/oauth2/v2/token", FakeApiServer::Reply{.status = 0, .hang = true});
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
    ASSERT_TRUE(waitUntil([&] { return (*outcomes)[0].done && (*outcomes)[1].done; }));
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

    server.script(
        "POST", "/auth/oauth2/v2/token",
        FakeApiServer::Reply{.status = 200, .body = R"({"access_token":"x","expires_in":6)", .truncated = true});
    EXPECT_TRUE(errorOf(makeService()->authManager().validAccessToken()).startsWith(QStringLiteral("Network error:")));

    // A token answer that never ends is cut off at the small-read cap (1 MiB in the program, 4 KiB here), and
    // one that announces more than the program's cap is refused before its body is read.
    FakeApiServer::Reply endless{200, "{}"};
    endless.streamedBytes = std::size_t(1) << 30;
    server.script("POST", "/auth/oauth2/v2/token", endless);
    TransferLimits small;
    small.smallReadBytes = 4 << 10;
    auto service = makeService();
    service->setTransferLimits(small);
    EXPECT_EQ(errorOf(service->authManager().validAccessToken()),
              QStringLiteral("The server's answer is larger than 4 KiB; it was not read."));
    FakeApiServer::Reply announced = answer(200, "{");
    announced.announcedBytes = (std::size_t(1) << 20) + 1;
    server.script("POST", "/auth/oauth2/v2/token", announced);
    service = makeService();
    service->setTransferLimits(TransferLimits());
    EXPECT_EQ(errorOf(service->authManager().validAccessToken()),
              QStringLiteral("The server's answer is larger than 1 MiB; it was not read."));
}

TEST_F(AuthManagerTest, PeerRefusesAnAssertionSignedWithAnotherKey) {
    credentials.privateKeyPEM = generateP256Key().pkcs8Pem;
    EXPECT_EQ(errorOf(makeService()->authManager().validAccessToken()),
              QStringLiteral("Authentication Error: HTTP 401"));
    EXPECT_EQ(server.lastTokenRejection(), "signature");
}

TEST(ClientAssertion, EncodingDetails) {
    EXPECT_EQ(jwt::jsonString(QStringLiteral("https://a/b\"c")), QByteArray(R"("https:\/\/a\/b\"c")"));
    EXPECT_EQ(jwt::base64Url(QByteArray("\xfb\xff\xfe", 3)), QByteArray("-__-"));
}

// Signing leaves no working copy of the key behind in memory: not the base64 body joined without its line
// breaks (as text or as UTF-16), not the decoded DER. The needles are windows over the middle of each (the
// allocator reuses the first bytes of freed blocks), built so that the test holds each only once.
TEST(ClientAssertion, SigningLeavesNoWorkingCopyOfTheKeyInMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed blocks back whole, so copies that other code (Qt, the test's key
    // generator) frees without wiping are still found; without it they are reused at once.
    GTEST_SKIP() << "freed memory is held back whole under the address sanitizer";
#endif
    const QString pem = generateP256Key().pkcs8Pem;
    // The body without its armour and line breaks, in a buffer on the stack that is wiped at the end.
    char joined[512] = {};
    int length = 0;
    for (const QString& line : pem.split(u'\n', Qt::SkipEmptyParts))
        if (!line.startsWith(u'-'))
            for (const QChar c : line)
                joined[length++] = char(c.unicode());
    unsigned char der[384] = {};
    const int derLength = EVP_DecodeBlock(der, reinterpret_cast<const unsigned char*>(joined), length);
    ASSERT_GT(derLength, 100);

    QByteArray latin1;
    latin1.reserve(64);
    latin1.append(joined + 24, 64); // spans the first line break of the PEM text
    QByteArray utf16;
    utf16.reserve(128);
    for (int i = 24; i < 88; ++i)
        utf16.append(joined[i]).append('\0');
    QByteArray derWindow;
    derWindow.reserve(48);
    derWindow.append(reinterpret_cast<const char*>(der) + 20, 48); // the private scalar and what leads to it
    OPENSSL_cleanse(joined, sizeof joined);
    OPENSSL_cleanse(der, sizeof der);

    const std::pair<const char*, const QByteArray*> needles[] = {
        {"joined base64", &latin1}, {"joined base64 as UTF-16", &utf16}, {"DER", &derWindow}};
    int before[3];
    for (int i = 0; i < 3; ++i)
        before[i] = occurrencesInMemory(*needles[i].second, needles[i].second->constData());
    ASSERT_GE(before[0], 0) << "process memory cannot be read here";

    OrganizationCredentials credentials{QUuid::createUuid(), "c", "t", "k", pem, OrgType::Business};
    for (int round = 0; round < 3; ++round)
        EXPECT_FALSE(jwt::makeClientAssertion(credentials, QStringLiteral("https://t.test/token"), 1, "j").isEmpty());

    for (int i = 0; i < 3; ++i) {
        const auto& [name, needle] = needles[i];
        EXPECT_EQ(occurrencesInMemory(*needle, needle->constData()), before[i]) << name;
    }
}
