#pragma once

#include "api/MSPService.h"
#include "api/SyncCoordinator.h"
#include "common/Clock.h"
#include "support/FakeApiServer.h"
#include "support/TestApp.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

// A sleeper in virtual time that also notes each pause, with how many requests the peer had seen by
// then, in a shared event list (once told which).
class RecordingSleeper : public Sleeper {
public:
    explicit RecordingSleeper(ManualClock& clock) : m_inner(clock) {}
    void record(const FakeApiServer& server, QStringList& events) {
        m_server = &server;
        m_events = &events;
    }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        if (m_events)
            *m_events
                << QStringLiteral("sleep %1 after %2 requests").arg(duration.count()).arg(m_server->requests().size());
        co_await m_inner.sleep(duration);
    }
    const QList<qint64>& sleeps() const { return m_inner.sleeps(); }

private:
    VirtualSleeper m_inner;
    const FakeApiServer* m_server = nullptr;
    QStringList* m_events = nullptr;
};

inline const TestKeyPair& testKey() {
    static const TestKeyPair key = generateP256Key();
    return key;
}

// The fake peer and virtual time of TestApp, with a client for one organization's credentials.
class ApiFixture : public ::testing::Test, public TestApp<RecordingSleeper> {
protected:
    ApiFixture() { sleeper.record(server, events); }
    void SetUp() override {
        server.start();
        server.addClient({"BUSINESSAPI.client-1", "team-1", "key-1", testKey().publicPem.toStdString()});
        credentials.organizationID = QUuid::createUuid();
        credentials.clientId = QStringLiteral("BUSINESSAPI.client-1");
        credentials.teamId = QStringLiteral("team-1");
        credentials.keyId = QStringLiteral("key-1");
        credentials.privateKeyPEM = testKey().pkcs8Pem;
        credentials.type = OrgType::Business;
    }
    void TearDown() override {
        // Dropped clients hand their network managers to the event loop for deletion; deleting them now
        // closes their kept-alive connections, which the server would otherwise wait out when it stops.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        server.stop();
    }

    std::unique_ptr<MSPService> makeService() {
        auto service = std::make_unique<MSPService>(credentials, server.endpoints(), &sleeper, &clock);
        service->setCoordinator(&coordinator);
        return service;
    }

    // A reply with a status and a body, the rest left as it is by default.
    static FakeApiServer::Reply answer(int status, std::string body = {}) {
        FakeApiServer::Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }

    static std::vector<std::string> devices(int count, const std::string& prefix = "D") {
        std::vector<std::string> out;
        for (int i = 1; i <= count; ++i)
            out.push_back(FakeApiServer::deviceResource(prefix + std::to_string(i), "SER" + std::to_string(i)));
        return out;
    }

    OrganizationCredentials credentials;
    QStringList events;
    SyncCoordinator coordinator{clock, sleeper};
};

// QCoro::waitFor never returns when the awaited task throws, so throwing tasks are run inside a
// coroutine that turns the exception into its text.
template <typename T> QCoro::Task<std::pair<std::optional<T>, QString>> captured(QCoro::Task<T> task) {
    try {
        co_return std::pair<std::optional<T>, QString>{co_await std::move(task), QString()};
    } catch (...) {
        co_return std::pair<std::optional<T>, QString>{std::nullopt, apiErrorText(std::current_exception())};
    }
}

// The text of what the task threw; empty when it did not throw.
template <typename T> QString errorOf(QCoro::Task<T>&& task) {
    return runTask(captured(std::move(task))).second;
}

// The task's result; a throw fails the test and gives a default value.
template <typename T> T resultOf(QCoro::Task<T>&& task) {
    auto [value, error] = runTask(captured(std::move(task)));
    if (!value) {
        ADD_FAILURE() << "threw: " << error.toStdString();
        return T{};
    }
    return std::move(*value);
}
