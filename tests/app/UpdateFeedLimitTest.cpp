// The update feed is capped at 64 KiB while it arrives. The feed is https only and TLS is always verified,
// so the test serves it over TLS on loopback with a certificate made for the test and trusted for it.
#include "app/UpdateController.h"
#include "support/FakeApiServer.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <QCoreApplication>
#include <QFile>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files into `folder`.
bool writeLoopbackCertificate(const QString& folder) {
    const LoopbackCertificate made = generateLoopbackCertificate();
    for (const auto& [file, pem] : {std::pair{"/cert.pem", made.certificatePem}, std::pair{"/key.pem", made.keyPem}}) {
        QFile out(folder + file);
        if (!out.open(QIODevice::WriteOnly) || out.write(pem.toLatin1()) != pem.size())
            return false;
    }
    return true;
}

// Serves a newer version's feed `count` times over TLS, each answer held until the test releases it.
void serveHeldFeeds(FakeApiServer& peer, int count) {
    peer.startTls();
    peer.setRequireBearer(false);
    FakeApiServer::Reply feed;
    feed.body = R"({"version":"9.0.0","url":"https://example.com/release"})";
    feed.held = true;
    for (int i = 0; i < count; ++i)
        peer.script("GET", "/feed.json", feed);
}

} // namespace

TEST(UpdateFeedLimit, AFeedPastSixtyFourKiBIsCutOffWhileItArrives) {
    QTemporaryDir folder;
    ASSERT_TRUE(writeLoopbackCertificate(folder.path()));
    const QList<QSslCertificate> trusted = QSslCertificate::fromPath(folder.filePath("cert.pem"));
    ASSERT_EQ(trusted.size(), 1);
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration config = saved;
    config.addCaCertificate(trusted.first());
    QSslConfiguration::setDefaultConfiguration(config);

    httplib::SSLServer server(QFile::encodeName(folder.filePath("cert.pem")).constData(),
                              QFile::encodeName(folder.filePath("key.pem")).constData());
    ASSERT_TRUE(server.is_valid());
    // The client hangs up mid-feed, or stops taking it, and keeps its other connection open: do not wait long
    // on any of them.
    server.set_write_timeout(1, 0);
    server.set_keep_alive_timeout(1);
    // A feed that is small at the first request and from then on endless (256 MiB), counting what of it went
    // out before the client hung up, and telling when the server is done with it: all sent, or given up on a
    // client that took nothing for the write time-out.
    std::atomic<int> endlessRequests{0};
    std::atomic<size_t> sent{0};
    std::mutex endMutex;
    std::condition_variable endSignal;
    bool endlessEnded = false;
    const auto endEndless = [&] {
        std::lock_guard lock(endMutex);
        endlessEnded = true;
        endSignal.notify_all();
    };
    server.Get("/endless.json", [&](const httplib::Request&, httplib::Response& res) {
        if (endlessRequests++ == 0) {
            res.set_content(R"({"version":"9.0.0","url":"https://example.com/release"})", "application/vnd.api+json");
            return;
        }
        res.set_chunked_content_provider("application/vnd.api+json", [&](size_t offset, httplib::DataSink& sink) {
            if (offset >= (size_t(256) << 20)) {
                sink.done();
                endEndless();
                return true;
            }
            std::string chunk = offset == 0 ? std::string(R"({"version":")") : std::string();
            chunk.resize(16 * 1024, '9');
            if (!sink.write(chunk.data(), chunk.size())) {
                endEndless();
                return false;
            }
            sent += chunk.size();
            return true;
        });
    });
    // A feed of exactly `size` bytes: the release, padded with blanks inside the object.
    const auto sized = [](std::size_t size) {
        std::string feed = R"({"version":"9.0.0","url":"https://example.com/release")";
        feed.resize(size - 1, ' ');
        return feed + "}";
    };
    for (const auto& [path, size] :
         {std::pair{"/at-cap.json", std::size_t(64) << 10}, std::pair{"/over-cap.json", (std::size_t(64) << 10) + 1}}) {
        server.Get(path, [feed = sized(size)](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed, "application/vnd.api+json");
        });
    }
    server.Get("/feed.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"9.0.0","url":"https://example.com/release"})", "application/vnd.api+json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });

    const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(port);
    std::unique_ptr<UpdateController> small = UpdateController::create(origin + "/feed.json", QStringLiteral("1.0.0"));
    ASSERT_TRUE(small);
    const UpdateCheckResult ok = runTask(small->check());
    EXPECT_EQ(ok.outcome, UpdateCheckResult::Outcome::UpdateAvailable) << qPrintable(ok.error);

    // The cap is 64 KiB exactly: a feed of that size is read, one byte more is not.
    const struct {
        const char* path;
        UpdateCheckResult::Outcome outcome;
    } atTheCap[] = {
        {"/at-cap.json", UpdateCheckResult::Outcome::UpdateAvailable},
        {"/over-cap.json", UpdateCheckResult::Outcome::Failed},
    };
    for (const auto& c : atTheCap) {
        std::unique_ptr<UpdateController> controller =
            UpdateController::create(origin + QString::fromLatin1(c.path), QStringLiteral("1.0.0"));
        ASSERT_TRUE(controller);
        const UpdateCheckResult result = runTask(controller->check());
        EXPECT_EQ(result.outcome, c.outcome) << c.path << ": " << qPrintable(result.error);
    }

    // The endless feed comes on the connection its first, small answer left open. The client's main thread is
    // held from the moment the feed's headers are in until the server is done with it, while the client's
    // network thread reads what it is allowed to: when the cap holds in memory, that thread stops close to
    // the cap and the server gives up on the full connection; else the server sends the feed whole. What the
    // server got rid of also counts what waits in the kernel's buffers on both ends, hence the room.
    std::unique_ptr<UpdateController> endless =
        UpdateController::create(origin + "/endless.json", QStringLiteral("1.0.0"));
    EXPECT_EQ(runTask(endless->check()).outcome, UpdateCheckResult::Outcome::UpdateAvailable);
    QCoro::Task<UpdateCheckResult> cutting = endless->check();
    QNetworkReply* reply = nullptr;
    for (QNetworkReply* r : endless->findChildren<QNetworkReply*>())
        if (r->isRunning())
            reply = r;
    EXPECT_TRUE(reply) << "the check has sent its request";
    if (reply)
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
            std::unique_lock lock(endMutex);
            // Only a guard against a hang: the server ends long before.
            EXPECT_TRUE(endSignal.wait_for(lock, std::chrono::minutes(2), [&] { return endlessEnded; }));
        });
    const UpdateCheckResult cut = runTask(std::move(cutting));
    EXPECT_EQ(cut.outcome, UpdateCheckResult::Outcome::Failed);
    EXPECT_EQ(cut.error, QStringLiteral("The update feed could not be read."));
    EXPECT_TRUE(endless->canCheckForUpdates());
    EXPECT_EQ(endlessRequests.load(), 2);
    constexpr size_t kSocketBuffers = size_t(16) << 20;
    EXPECT_LT(sent.load(), (size_t(64) << 10) + kSocketBuffers) << "the server sent " << (sent.load() >> 20) << " MiB";

    server.stop();
    thread.join();
    QSslConfiguration::setDefaultConfiguration(saved);
}

// The feed goes over HTTP/1.1 as well, where its cap holds in memory: its TLS handshake never offers HTTP/2.
TEST(UpdateFeedLimit, TheFeedNeverOffersHttp2) {
    FakeApiServer peer;
    peer.startTls();
    peer.setRequireBearer(false);
    FakeApiServer::Reply feed;
    feed.body = R"({"version":"9.0.0","url":"https://example.com/release"})";
    peer.script("GET", "/feed.json", feed);
    std::unique_ptr<UpdateController> controller =
        UpdateController::create(QString::fromStdString(peer.origin()) + "/feed.json", QStringLiteral("1.0.0"));
    ASSERT_TRUE(controller);
    const UpdateCheckResult result = runTask(controller->check());
    EXPECT_EQ(result.outcome, UpdateCheckResult::Outcome::UpdateAvailable) << qPrintable(result.error);
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const std::vector<std::vector<std::string>> handshakes = peer.tlsHandshakes();
    EXPECT_EQ(handshakes.size(), 1u);
    for (const std::vector<std::string>& offered : handshakes)
        EXPECT_THAT(offered, ::testing::Not(::testing::Contains("h2")));
}

// A feed that arrived but cannot be read is told in the app's words, as a feed that is no feed is: broken or cut
// short in its compression, or answered with a status instead of the feed. Whole, compressed either way, it is read.
TEST(UpdateFeedLimit, AFeedThatCannotBeReadIsToldInTheAppsWords) {
    FakeApiServer peer;
    peer.startTls();
    peer.setRequireBearer(false);
    const std::string feed = R"({"version":"9.0.0","url":"https://example.com/release"})";
    const std::string gzipped = FakeApiServer::gzipped(feed);
    using Reply = FakeApiServer::Reply;
    const auto encoded = [](std::string body, const char* encoding) {
        return Reply{.body = std::move(body), .headers = {{"Content-Encoding", encoding}}};
    };
    Reply brokenChunked = encoded(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + "\x07 no deflate data", "gzip");
    brokenChunked.chunked = true;
    const struct {
        const char* name;
        Reply reply;
        UpdateCheckResult::Outcome outcome;
    } cases[] = {
        {"gzip", encoded(gzipped, "gzip"), UpdateCheckResult::Outcome::UpdateAvailable},
        {"deflate", encoded(FakeApiServer::deflated(feed), "deflate"), UpdateCheckResult::Outcome::UpdateAvailable},
        {"gzip, broken after its header",
         encoded(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + "\x07 no deflate data", "gzip"),
         UpdateCheckResult::Outcome::Failed},
        {"gzip, broken after its header, chunked", brokenChunked, UpdateCheckResult::Outcome::Failed},
        {"gzip, cut short", encoded(gzipped.substr(0, gzipped.size() * 6 / 10), "gzip"),
         UpdateCheckResult::Outcome::Failed},
        {"an encoding not asked for", encoded(feed, "compress"), UpdateCheckResult::Outcome::Failed},
        {"401", Reply{.status = 401, .body = "{}", .headers = {{"WWW-Authenticate", "Basic realm=\"feed\""}}},
         UpdateCheckResult::Outcome::Failed},
        {"404", Reply{.status = 404, .body = "{}"}, UpdateCheckResult::Outcome::Failed},
    };
    for (const auto& c : cases) {
        peer.script("GET", "/feed.json", c.reply);
        std::unique_ptr<UpdateController> controller =
            UpdateController::create(QString::fromStdString(peer.origin()) + "/feed.json", QStringLiteral("1.0.0"));
        ASSERT_TRUE(controller);
        const UpdateCheckResult result = runTask(controller->check());
        EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << qPrintable(result.error);
        if (c.outcome == UpdateCheckResult::Outcome::Failed) {
            EXPECT_EQ(result.error, QStringLiteral("The update feed could not be read.")) << c.name;
        }
        EXPECT_TRUE(controller->canCheckForUpdates()) << c.name;
    }
}

// A feed that stops moving ends the check with its time-out, told as one: Qt reports it as an operation that
// was cancelled, which is not what happened.
TEST(UpdateFeedLimit, AFeedThatStopsMovingIsToldAsATimeOut) {
    FakeApiServer peer;
    serveHeldFeeds(peer, 1);
    std::unique_ptr<UpdateController> controller =
        UpdateController::create(QString::fromStdString(peer.origin()) + "/feed.json", QStringLiteral("1.0.0"));
    ASSERT_TRUE(controller);
    controller->setTransferTimeout(200);
    const UpdateCheckResult result = runTask(controller->check());
    EXPECT_EQ(result.outcome, UpdateCheckResult::Outcome::Failed);
    EXPECT_EQ(result.error, QStringLiteral("The update check timed out."));
    EXPECT_TRUE(controller->canCheckForUpdates());
    peer.releaseHeld();
}

// A check ends when its controller goes while the feed is awaited (the network manager and the reply go with
// the controller), right there: the controller goes with the application after its event loop has ended, so a
// check that waited for another turn of it would stay suspended for good, its frames never freed. Both the
// check itself and the user's check, whose frame nothing holds, are left pending; under LeakSanitizer nothing of
// them may be left once the controller has gone.
TEST(UpdateFeedLimit, ACheckEndsWhenItsControllerGoes) {
    FakeApiServer peer;
    serveHeldFeeds(peer, 2);
    const QString url = QString::fromStdString(peer.origin()) + "/feed.json";
    std::unique_ptr<UpdateController> controller = UpdateController::create(url, QStringLiteral("1.0.0"));
    std::unique_ptr<UpdateController> asked = UpdateController::create(url, QStringLiteral("1.0.0"));
    ASSERT_TRUE(controller && asked);
    QCoro::Task<UpdateCheckResult> check = controller->check();
    bool told = false;
    QObject::connect(asked.get(), &UpdateController::checkFinished, [&] { told = true; });
    asked->checkForUpdates(nullptr);
    ASSERT_TRUE(waitUntil([&] { return peer.count("GET", "/feed.json") == 2; }));
    controller.reset();
    asked.reset();
    // No turn of the event loop in between, as after the application's last.
    EXPECT_TRUE(check.isReady());
    if (check.isReady()) {
        const UpdateCheckResult result = runTask(std::move(check));
        EXPECT_EQ(result.outcome, UpdateCheckResult::Outcome::Failed);
        EXPECT_EQ(result.error, QStringLiteral("The update check was cancelled."));
    }
    EXPECT_FALSE(told) << "a check whose controller has gone tells nobody";
    peer.releaseHeld();
}
