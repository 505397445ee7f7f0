#pragma once

#include "dashboard/DashboardFixture.h"

#include "api/MSPService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QCoreApplication>

#include <functional>

// Sleeps in virtual time like VirtualSleeper and lets a test look at the state as each sleep begins.
class HookSleeper : public Sleeper {
public:
    explicit HookSleeper(ManualClock& clock) : m_inner(clock) {}
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        if (onSleep)
            onSleep(duration.count());
        co_await m_inner.sleep(duration);
    }
    const QList<qint64>& sleeps() const { return m_inner.sleeps(); }
    std::function<void(qint64)> onSleep;

private:
    VirtualSleeper m_inner;
};

// The dashboard fixture with the operations' own sleeper (the coordinator's waits go to a sleeper of their
// own, so the operation's pauses can be read apart), and helpers to arrange devices and read the result.
class OperationsFixture : public DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        context.sleeper = &opSleeper;
        server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Lab MDM"}, {"S3", "-"}}));
    }

    void TearDown() override {
        // The inspector's live reads that a single selection started end in the fixture's drain.
        DashboardFixture::TearDown();
    }

    DashboardView* makeOperationsView() {
        DashboardView* v = makeView();
        v->setCoordinator(&lookupCoordinator);
        return v;
    }

    // The sleeps the operation itself took since `from` (an index into the sleeper's list).
    QList<qint64> sleepsSince(qsizetype from) const { return opSleeper.sleeps().mid(from); }

    static std::string unassigned(const std::string& id, const std::string& serial) {
        return device(id, serial, {}, false);
    }
    // A device resource as the per-device read answers it.
    static std::string attributesBody(const std::string& id, const std::string& status, const std::string& serverId,
                                      const std::string& capacity) {
        std::string attributes = R"("status":")" + status + "\"";
        if (!serverId.empty())
            attributes += R"(,"mdmServerId":")" + serverId + "\"";
        if (!capacity.empty())
            attributes += R"(,"deviceCapacity":")" + capacity + "\"";
        return R"({"data":{"type":"orgDevices","id":")" + id + R"(","attributes":{)" + attributes + "}}}";
    }
    static FakeApiServer::Reply answer(int status, std::string body = "{}") {
        FakeApiServer::Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static FakeApiServer::Reply throttled(std::string retryAfter = {}) {
        FakeApiServer::Reply r{.status = 429, .body = R"({"errors":[{"status":"429"}]})"};
        if (!retryAfter.empty())
            r.headers.push_back({"Retry-After", retryAfter});
        return r;
    }

    // Selects devices by serial number.
    void select(const QStringList& serialsToSelect) {
        view->setSelectedDeviceIDs(QSet<QString>(serialsToSelect.cbegin(), serialsToSelect.cend()));
    }
    const MSPDevice* find(const QString& serial) const {
        for (const MSPDevice& d : view->deviceList().devices())
            if (d.serialNumber == serial)
                return &d;
        return nullptr;
    }
    QMap<QString, DeviceDMSCacheEntry> cacheRows(const QUuid& id) const {
        QMap<QString, DeviceDMSCacheEntry> rows;
        for (const DeviceDMSCacheEntry& e : store->dmsCacheEntries(id).value_or(QList<DeviceDMSCacheEntry>()))
            rows.insert(e.deviceAPIID, e);
        return rows;
    }
    // Activity requests as (activity type, server id, device ids).
    struct Activity {
        QString type;
        QString server;
        QStringList devices;
        bool operator==(const Activity&) const = default;
    };
    QList<Activity> activities() const {
        QList<Activity> out;
        for (const auto& r : server.requests("POST", "/v1/orgDeviceActivities")) {
            const QJsonObject data =
                QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object()["data"].toObject();
            Activity a;
            a.type = data["attributes"].toObject()["activityType"].toString();
            const QJsonObject rel = data["relationships"].toObject();
            a.server = rel["mdmServer"].toObject()["data"].toObject()["id"].toString();
            for (const QJsonValue& d : rel["devices"].toObject()["data"].toArray())
                a.devices << d.toObject()["id"].toString();
            out << a;
        }
        return out;
    }
    // Per-device reads (GET /v1/orgDevices/<id>), by id, in order.
    QStringList deviceReads() const {
        QStringList ids;
        for (const auto& r : server.requests()) {
            const QString path = QString::fromStdString(r.path);
            if (r.method == "GET" && path.startsWith("/v1/orgDevices/") && path.count('/') == 3)
                ids << path.mid(15);
        }
        return ids;
    }

    HookSleeper opSleeper{clock};
    VirtualSleeper coordinatorSleeper{clock};
    SyncCoordinator lookupCoordinator{clock, coordinatorSleeper};
};
