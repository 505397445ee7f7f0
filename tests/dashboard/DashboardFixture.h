/*
 * Gives each dashboard test a running fake server, two organizations with credentials that server
 * knows, and helpers that carry a sync run to its end. A test fills the server, calls makeView,
 * then showAndWait or syncAndWait, and reads the outcome from the view or from the store through
 * the lookup helpers. The end of a run is taken from the audit trail, so the waiting depends on a
 * run writing its closing event.
 */
#pragma once

#include "api/SyncCoordinator.h"
#include "common/AppContext.h"
#include "common/Clock.h"
#include "dashboard/DashboardSync.h"
#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "dashboard/LiveDeviceDetails.h"
#include "dashboard/OperationProgress.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestApp.h"
#include "support/TestKeys.h"
#include "support/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>

// Serial numbers of a device list, in order.
inline QStringList serials(const QList<MSPDevice>& devices) {
    QStringList out;
    for (const MSPDevice& d : devices)
        out << d.serialNumber;
    return out;
}

// Generated once per process: the server gets the public half in SetUp and the organizations store
// the private half, so both must come from the same pair.
inline const TestKeyPair& dashboardTestKey() {
    static const TestKeyPair key = generateP256Key();
    return key;
}

// An in-memory store, settings in a scratch file, a memory keyring, virtual time and the fake API peer.
class DashboardFixture : public ::testing::Test, public TestApp<> {
protected:
    void SetUp() override {
        server.start();
        // Dashboard tests build on list entries that name their server by id; tests of the links-only
        // shape select it themselves.
        server.setDeviceShape(FakeApiServer::DeviceShape::RelationshipData);
        // Client, team and key ids must stay the same as in addOrganization, whose items sign in
        // as this client.
        server.addClient({"BUSINESSAPI.client-1", "team-1", "key-1", dashboardTestKey().publicPem.toStdString()});
        context = makeContext();
        orgA = addOrganization(QStringLiteral("Acme Schools"));
        orgB = addOrganization(QStringLiteral("Bravo Retail"));
    }
    void TearDown() override {
        // The view goes first so that the drained work has no view left to act on, and the server
        // last because that work may still be waiting for its answers.
        view.reset();
        drainWorkInFlight();
        server.stop();
    }

    // The organizations share one set of credentials and differ by id and name. Without a key the
    // item is stored all the same, which gives a run that stops before its first request.
    Item addOrganization(const QString& name, bool withKey = true) {
        Item item;
        item.id = QUuid::createUuid();
        item.name = name;
        item.type = OrgType::Business;
        item.clientID = QStringLiteral("BUSINESSAPI.client-1");
        item.teamID = QStringLiteral("team-1");
        item.keyID = QStringLiteral("key-1");
        item.addedDate = clock.now();
        EXPECT_TRUE(store->insertItem(item));
        if (withKey)
            secrets.put(OrganizationCredentialStore::accountName(item.id), dashboardTestKey().pkcs8Pem);
        return item;
    }

    // A dashboard that has not synced yet, showing nothing.
    DashboardView* makeView() {
        view = std::make_unique<DashboardView>(context, Item{});
        view->setCoordinator(&coordinator);
        // Connected before an organization is set, so the first text of the first run is recorded
        // too. The list is not cleared here; a second view adds to it.
        QObject::connect(&view->sync(), &DashboardSync::syncStatusTextChanged,
                         [this](const QString& t) { progress << t; });
        return view.get();
    }

    // Shows an organization and waits until its first run has ended.
    void showAndWait(const Item& item) {
        // Earlier runs stay in the trail: an organization shown for the second time may start at
        // 1, so the wait is for 2, not for a non-zero count.
        const qsizetype before = completedRuns(item.id);
        view->setOrganization(item);
        ASSERT_TRUE(waitUntil([&] { return completedRuns(item.id) > before; }));
        processEvents();
    }
    void syncAndWait() {
        runTask(view->syncDashboard());
        processEvents();
    }

    // Runs that ended (completed or failed) for an organization, from the audit trail.
    qsizetype completedRuns(const QUuid& id) const {
        qsizetype n = 0;
        for (const SyncAuditEvent& e : store->auditEvents().value_or(QList<SyncAuditEvent>()))
            if (e.organizationID == id && e.eventKind != QLatin1String("dashboardSyncStarted"))
                ++n;
        return n;
    }
    // The organization's audit events, oldest first, as "kind: message".
    QStringList auditTrail(const QUuid& id) const {
        QStringList out;
        for (const SyncAuditEvent& e : store->auditEvents().value_or(QList<SyncAuditEvent>()))
            if (e.organizationID == id)
                out.prepend(e.eventKind + QStringLiteral(": ") + e.message);
        return out;
    }
    OrganizationSyncMetrics metrics(const QUuid& id) const {
        bool ok = false;
        return store->metricsFor(id, &ok).value_or(OrganizationSyncMetrics{});
    }
    QMap<QString, GlobalDeviceIndexEntry> indexRows(const QUuid& id) const {
        QMap<QString, GlobalDeviceIndexEntry> rows;
        for (const GlobalDeviceIndexEntry& r : store->indexEntries(id).value_or(QList<GlobalDeviceIndexEntry>()))
            rows.insert(r.deviceAPIID, r);
        return rows;
    }

    static std::string device(const std::string& id, const std::string& serial, const std::string& serverId = {},
                              bool assigned = true) {
        std::string r = FakeApiServer::deviceResource(id, serial, serverId);
        // Ten characters are replaced: the eight letters and both quotes. The text must be
        // present, since replace throws when find gives no position.
        if (!assigned)
            r.replace(r.find("\"ASSIGNED\""), 10, "\"UNASSIGNED\"");
        return r;
    }
    static std::string page(const std::vector<std::string>& resources) {
        std::string body = R"({"data":[)";
        for (size_t i = 0; i < resources.size(); ++i)
            body += (i ? "," : "") + resources[i];
        return body + "]}";
    }
    // Gives the bare JSON array; a scripted reply has to wrap it in a data object.
    static std::string servers(const std::vector<std::pair<std::string, std::string>>& list) {
        return FakeApiServer::serverResources(list);
    }

    SyncCoordinator coordinator{clock, sleeper};
    AppContext context;
    Item orgA;
    Item orgB;
    std::unique_ptr<DashboardView> view;
    QStringList progress;
};
