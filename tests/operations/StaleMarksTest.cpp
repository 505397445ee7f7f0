#include "OperationsFixture.h"

#include "operations/DeviceAssignment.h"
#include "operations/LiveDMSLookup.h"
#include "operations/RefetchAfterAssignment.h"

#include <QSignalSpy>

// After any operation every device's stale mark is judged again, not only the changed devices': names
// that passed their age limit since the last sync are marked, and only their rows are announced.
class StaleMarksTest : public OperationsFixture {
protected:
    void SetUp() override {
        OperationsFixture::SetUp();
        makeOperationsView();
    }
    // Selects one device and waits until the inspector's load has written back what it found.
    void inspect(const QString& serial) {
        select({});
        select({serial});
        ASSERT_TRUE(waitUntil([&] {
            const QString& date = view->inspector().realAssignmentDate();
            return date != kInspectorChecking && date != kInspectorLoading;
        }));
    }
};

TEST_F(StaleMarksTest, EveryOperationJudgesEveryMarkAgain) {
    // D1..D6 carry looked-up names that turn stale one hour apart, half an hour after each step below.
    const QDateTime start = clock.now();
    std::vector<std::string> list;
    for (int k = 1; k <= 6; ++k) {
        const QString id = QStringLiteral("D%1").arg(k);
        list.push_back(device(id.toStdString(), "SER-" + id.toStdString()));
        DeviceDMSCacheEntry row;
        row.organizationID = orgA.id;
        row.deviceAPIID = id;
        row.serialNumber = "SER-" + id;
        row.assignedServerID = QStringLiteral("S9");
        row.assignedServerName = QStringLiteral("Remote MDM");
        row.resolvedAt = start.addSecs(-(24 - k) * 3600 - 1800);
        row.resolutionSource = QStringLiteral("liveLookup");
        ASSERT_TRUE(store->upsertDmsCacheEntry(row));
    }
    list.push_back(unassigned("U1", "SER-U1"));
    list.push_back(unassigned("U2", "SER-U2"));
    list.push_back(device("X1", "SER-X1")); // assigned, no name known: the lookup's own device
    server.setAssignedServer("X1", "S1", "Main MDM");
    server.setDevices(list);
    showAndWait(orgA);
    ASSERT_TRUE(view->deviceList().staleDMSDeviceAPIIDs().isEmpty());

    const struct {
        const char* operation;
        std::function<void()> run;
        QString newlyStale;
    } steps[] = {
        {"assignment",
         [&] {
             select({"SER-U1"});
             runTask(assignSelectedDevices(view.get(), MDMServer{"S1", "Main MDM"}));
         },
         "D1"},
        {"unassignment", [&] { runTask(unassignSelectedDevices(view.get())); }, "D2"},
        {"refetch", [&] { runTask(refreshDevicesAfterAssignment(view.get(), {"U2"}, 4)); }, "D3"},
        {"live lookup", [&] { runTask(fetchLiveDMSNames(view.get())); }, "D4"},
        {"inspector lookup", [&] { inspect("SER-X1"); }, "D5"},
        {"inspector lookup of a server without a name",
         [&] {
             server.setAssignedServer("X1", "S4", "");
             inspect("SER-X1");
         },
         "D6"},
    };
    QSet<QString> expected;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.operation);
        clock.advance(std::chrono::hours(1));
        QSignalSpy announced(&view->deviceList(), &DeviceListModel::staleMarksChanged);
        step.run();
        expected.insert(step.newlyStale);
        EXPECT_EQ(view->deviceList().staleDMSDeviceAPIIDs(), expected);
        QList<qsizetype> positions;
        for (const QList<QVariant>& signal : announced)
            positions += signal.at(0).value<QList<qsizetype>>();
        qsizetype at = -1;
        for (qsizetype i = 0; i < view->deviceList().devices().size(); ++i)
            if (view->deviceList().devices().at(i).apiID == step.newlyStale)
                at = i;
        EXPECT_EQ(positions, QList<qsizetype>{at});
    }
    // The lookups' own device was found (at last under a server without a name) and is fresh.
    EXPECT_EQ(find("SER-X1")->liveDMS, QString());
    EXPECT_EQ(find("SER-X1")->assignedServerId, QStringLiteral("S4"));
    EXPECT_FALSE(view->deviceList().staleDMSDeviceAPIIDs().contains("X1"));
}
