// The fake peer's device shapes and relationship routes, as the operations rely on them: Apple's links-only
// relationship by default, the server-id forms on request, and the two routes that name a server by id.
#include "OperationsFixture.h"

// The tests here read the peer's raw JSON next to what the client decodes from it, so they show
// both where an id was written and whether the client picks it up. Nothing goes through the view's
// own operations; the view serves to make a signed-in client.
class ApiPeerShapesTest : public OperationsFixture {
protected:
    // The devices must be set before the organization is shown, because showing it loads them. The
    // ASSERT on the client is fatal, so a test body does not run without one and get() may use it
    // unchecked.
    void SetUp() override {
        OperationsFixture::SetUp();
        makeOperationsView();
        // D1, D4 given with S1 and D3 with S2 but unassigned; D2 given without a server, known to be on S2.
        server.setDevices({device("D1", "SER1", "S1"), device("D2", "SER2"), device("D3", "SER3", "S2", false),
                           device("D4", "SER4", "S1")},
                          1);
        // D2's own record stays without a server; this sets what the peer's routes answer. That is
        // why D2 lists as "" in all four shapes while its relationship route names S2.
        server.setAssignedServer("D2", "S2", "Lab MDM");
        showAndWait(orgA);
        client = runTask(view->makeService());
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        client.reset();
        OperationsFixture::TearDown();
    }
    // A status mismatch is a non-fatal failure and the read goes on. A body that is not a JSON
    // object gives an empty object, so the chained lookups in the tests end in empty values.
    QJsonObject get(const QString& path, int expectedStatus = 200) {
        const MSPService::HttpAnswer answer = runTask(client->authorizedGET(path));
        EXPECT_EQ(answer.statusCode, expectedStatus) << path.toStdString();
        return QJsonDocument::fromJson(answer.body).object();
    }
    std::unique_ptr<MSPService> client;
};

TEST_F(ApiPeerShapesTest, DeviceReadsNameTheServerAsEachShapeDoes) {
    using Shape = FakeApiServer::DeviceShape;
    const QString origin = QString::fromStdString(server.origin());
    const struct {
        const char* name;
        Shape shape;
        QStringList listedServers; // D1..D4 as the client decodes the list ("" for none)
    } cases[] = {
        {"Apple's links only", Shape::Apple, {"", "", "", ""}},
        {"relationship data", Shape::RelationshipData, {"S1", "", "S2", "S1"}},
        {"mdmServerId attribute", Shape::ServerIdAttribute, {"S1", "", "S2", "S1"}},
        {"as given", Shape::AsGiven, {"S1", "", "S2", "S1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setDeviceShape(c.shape);
        QStringList listed;
        // The peer pages by one device, so this list is put together from several pages. A missing
        // id becomes a null QString, which Qt compares equal to the "" in the table.
        for (const MSPDevice& d : runTask(client->fetchAllDevices()))
            listed << d.assignedServerId.value_or(QString());
        EXPECT_EQ(listed, c.listedServers);

        // The single read is checked as raw JSON because the decoded device no longer tells
        // whether the id came from the relationship or from the attribute.
        const QJsonObject single = get("orgDevices/D1").value("data").toObject();
        const QJsonObject relationship = single.value("relationships").toObject().value("assignedServer").toObject();
        const QJsonObject attributes = single.value("attributes").toObject();
        if (c.shape == Shape::Apple) {
            EXPECT_FALSE(relationship.contains("data"));
            EXPECT_FALSE(attributes.contains("mdmServerId"));
            EXPECT_EQ(relationship.value("links").toObject().value("self").toString(),
                      origin + "/v1/orgDevices/D1/relationships/assignedServer");
            EXPECT_EQ(relationship.value("links").toObject().value("related").toString(),
                      origin + "/v1/orgDevices/D1/assignedServer");
        } else if (c.shape == Shape::ServerIdAttribute) {
            EXPECT_FALSE(relationship.contains("data"));
            EXPECT_EQ(attributes.value("mdmServerId").toString(), "S1");
        } else {
            // Covers both RelationshipData and AsGiven. D1 was given with S1, so the two shapes
            // agree on it.
            EXPECT_EQ(relationship.value("data").toObject().value("id").toString(), "S1");
        }
        // This call takes the server id from the attribute alone: with relationship data present
        // it still answers nullopt.
        EXPECT_EQ(runTask(client->fetchDeviceAttributes("D1"))->mdmServerId,
                  c.shape == Shape::ServerIdAttribute ? std::optional<QString>("S1") : std::nullopt);
    }
}

TEST_F(ApiPeerShapesTest, RelationshipRoutesNameServersAndFollowActivities) {
    // Returns the bare value, not an object, so that a JSON null can be told from a missing
    // "data": a missing key reads as undefined, for which isNull() is false.
    const auto assignedServer = [&](const QString& id) {
        return get("orgDevices/" + id + "/relationships/assignedServer").value("data");
    };
    EXPECT_EQ(assignedServer("D1").toObject().value("id").toString(), "S1");
    EXPECT_EQ(assignedServer("D1").toObject().value("type").toString(), "mdmServers");
    EXPECT_EQ(assignedServer("D2").toObject().value("id").toString(), "S2");
    EXPECT_TRUE(assignedServer("D3").isNull()); // unassigned
    get("orgDevices/D404/relationships/assignedServer", 404);

    // A server's devices, one per page here, with an absolute next link.
    const QJsonObject first = get("mdmServers/S1/relationships/devices");
    EXPECT_EQ(first.value("data").toArray(), (QJsonArray{QJsonObject{{"type", "orgDevices"}, {"id", "D1"}}}));
    const QString next = first.value("links").toObject().value("next").toString();
    // The cursor counts within S1's own devices, D1 and D4, and not within the whole list. Cursor
    // 1 therefore leads to D4, though D4 is the fourth device given.
    EXPECT_EQ(next, QString::fromStdString(server.origin()) + "/v1/mdmServers/S1/relationships/devices?cursor=1");
    const QJsonObject second = get("mdmServers/S1/relationships/devices?cursor=1");
    EXPECT_EQ(second.value("data").toArray(), (QJsonArray{QJsonObject{{"type", "orgDevices"}, {"id", "D4"}}}));
    EXPECT_FALSE(second.value("links").toObject().contains("next"));
    get("mdmServers/S9/relationships/devices", 404);

    // An accepted activity moves the device in both routes.
    EXPECT_FALSE(runTask(client->performDeviceActivity("ASSIGN_DEVICES", {"D3"}, QStringLiteral("S1"))));
    EXPECT_EQ(assignedServer("D3").toObject().value("id").toString(), "S1");
    EXPECT_EQ(get("mdmServers/S1/relationships/devices?cursor=1")
                  .value("data")
                  .toArray()
                  .first()
                  .toObject()
                  .value("id")
                  .toString(),
              "D3"); // in list order: D1, D3, D4
    // The result is false when the activity was accepted, which is why success is checked with
    // EXPECT_FALSE.
    EXPECT_FALSE(runTask(client->performDeviceActivity("UNASSIGN_DEVICES", {"D1"}, QStringLiteral("S1"))));
    EXPECT_TRUE(assignedServer("D1").isNull());
}
