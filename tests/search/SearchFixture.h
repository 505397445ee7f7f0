#pragma once

#include "common/AppContext.h"
#include "common/Clock.h"
#include "search/IndexSearchEngine.h"
#include "search/IndexedSearch.h"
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

inline const TestKeyPair& searchTestKey() {
    static const TestKeyPair key = generateP256Key();
    return key;
}

// An in-memory store with organizations, a memory keyring, virtual time and the fake API peer, where every
// organization has a client of its own and so a device list of its own.
class SearchFixture : public ::testing::Test, public TestApp<> {
protected:
    void SetUp() override {
        server.start();
        context = makeContext();
    }
    void TearDown() override {
        drainWorkInFlight();
        server.stop();
    }

    Item addOrganization(const QString& name, bool withKey = true, OrgType type = OrgType::Business) {
        Item item;
        item.id = QUuid::createUuid();
        item.name = name;
        item.type = type;
        item.clientID = QStringLiteral("client-%1").arg(++m_clients);
        item.teamID = QStringLiteral("team-1");
        item.keyID = QStringLiteral("key-1");
        item.addedDate = clock.now();
        EXPECT_TRUE(store->insertItem(item));
        server.addClient({item.clientID.toStdString(), "team-1", "key-1", searchTestKey().publicPem.toStdString()});
        if (withKey)
            secrets.put(OrganizationCredentialStore::accountName(item.id), searchTestKey().pkcs8Pem);
        return item;
    }

    // One index row; `ageSeconds` before now (negative: in the future).
    GlobalDeviceIndexEntry row(const Item& org, const QString& serial, qint64 ageSeconds = 60,
                               const QString& model = QStringLiteral("iPad Air"),
                               const QString& dms = QStringLiteral("-")) {
        GlobalDeviceIndexEntry e;
        e.organizationID = org.id;
        e.organizationName = org.name;
        e.organizationType = orgTypeRawValue(org.type);
        e.deviceAPIID = QStringLiteral("api-") + serial;
        e.serialNumber = serial;
        e.model = model;
        e.imei = QStringLiteral("35%1").arg(qHash(serial) % 100000000, 8, 10, QLatin1Char('0'));
        e.orderNumber = QStringLiteral("ORD-") + serial;
        e.mdmStatus = QStringLiteral("ASSIGNED");
        e.assignedServerName = dms;
        e.lastSeenAt = e.lastSyncedAt = clock.now().addSecs(-ageSeconds);
        return e;
    }

    static QStringList serialsOf(const QList<GlobalDeviceIndexEntry>& rows) {
        QStringList out;
        for (const GlobalDeviceIndexEntry& e : rows)
            out << e.serialNumber;
        return out;
    }

    // The indexed list as the engine gives it, checked against the plain computation over all rows.
    QStringList search(const QString& query, FreshnessFilter filter = FreshnessFilter::All) {
        IndexSearchEngine engine(*store);
        const QList<GlobalDeviceIndexEntry> fast = engine.filteredEntries(query, filter, clock.now());
        const QList<GlobalDeviceIndexEntry> plain = filterIndexEntries(
            store->indexEntries().value_or(QList<GlobalDeviceIndexEntry>()), query, filter, clock.now());
        EXPECT_EQ(fast, plain) << "query: " << query.toStdString();
        return serialsOf(fast);
    }

    AppContext context;

private:
    int m_clients = 0;
};
