/*
 * Records the signals of the device list model and compares them with the exact row and column
 * ranges expected. A listener turns each dataChanged into a short text, and a table of steps runs
 * in order on one model, so a step starts from the rows and stale marks the earlier ones left. The
 * checks after the loop read the state the last step leaves behind.
 */
#include "dashboard/DeviceListModel.h"
#include "common/Clock.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace {
// Status and server are fixed, so two calls with the same arguments give equal devices. The "same
// device again" step relies on this to stay silent.
MSPDevice device(const QString& id, const QString& serial, const QString& model = QStringLiteral("iPad")) {
    MSPDevice d;
    d.apiID = id;
    d.serialNumber = serial;
    d.model = model;
    d.mdmStatus = QStringLiteral("ASSIGNED");
    d.assignedServerId = QStringLiteral("S1");
    return d;
}

// What a view of the model heard: resets, and each dataChanged as "rows first-last, columns first-last"
// with its roles.
struct Heard {
    int resets = 0;
    QStringList changes;
    bool operator==(const Heard&) const = default;
};
} // namespace

// The model announces each change the way a table needs it: a new list is one reset, a device changed in
// place is an update of its row (no roles, so a proxy places it anew), a stale mark that flips or new
// server names repaint only the DMS cells. A table reading the model never sees rows that are gone.
TEST(DeviceListModelTest, EachChangeIsAnnouncedAsTheRowsItTouches) {
    ManualClock clock;
    DeviceListModel model(&clock);
    Heard heard;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++heard.resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                         QString change = QStringLiteral("rows %1-%2, columns %3-%4")
                                              .arg(from.row())
                                              .arg(to.row())
                                              .arg(from.column())
                                              .arg(to.column());
                         // In Qt an empty role list means that any role may have changed, and it
                         // adds nothing to the text. A list with StaleRole adds ", look"; another
                         // list would add ", roles", which no step expects.
                         if (!roles.isEmpty())
                             change += roles.contains(DeviceListModel::StaleRole) ? QStringLiteral(", look")
                                                                                  : QStringLiteral(", roles");
                         heard.changes << change;
                     });
    const int dms = int(DeviceColumn::AssignedDMS);
    // arg() fills both %1 marks with the same number, which gives a range of one column.
    const QString dmsColumn = QStringLiteral("columns %1-%1, look").arg(dms);
    DeviceDMSCacheEntry oldRow;
    oldRow.deviceAPIID = QStringLiteral("D2");
    oldRow.assignedServerName = QStringLiteral("Main MDM");
    // Two days before the clock the model was given, an age the stale step expects to count as too
    // old.
    oldRow.resolvedAt = clock.now().addDays(-2);

    const struct {
        const char* name;
        std::function<void()> change;
        Heard expected;
    } steps[] = {
        {"a new list",
         [&] {
             model.setDevices({device("D1", "SER1"), device("D2", "SER2"), device("D3", "SER3")});
         },
         {1, {}}},
        {"two devices changed in place, one of them unchanged",
         [&] {
             // The devices come in reverse order, so rows are matched by device and not by
             // position. D1 and D3 become Mac and are announced as rows 0 and 2; D2 equals the
             // stored device, so row 1 is left out instead of being covered by one range 0-2.
             model.replaceDevices({device("D3", "SER3", QStringLiteral("Mac")), device("D2", "SER2"),
                                   device("D1", "SER1", QStringLiteral("Mac"))});
         },
         {0, {"rows 0-0, columns 0-4", "rows 2-2, columns 0-4"}}},
        {"the same device again", [&] { model.replaceDevice(device("D1", "SER1", QStringLiteral("Mac"))); }, {}},
        {"a device whose cached name is too old",
         [&] {
             // The lookup hands back a pointer to oldRow for D2 and null for other ids. D2's mark
             // flips to stale, so row 1 alone is announced.
             model.judgeStaleMarks({device("D2", "SER2")},
                                   [&](const QString& id) { return id == oldRow.deviceAPIID ? &oldRow : nullptr; });
         },
         {0, {"rows 1-1, " + dmsColumn}}},
        {"new server names",
         [&] {
             model.setDmsList({{QStringLiteral("S1"), QStringLiteral("Main MDM")}});
         },
         {0, {"rows 0-2, " + dmsColumn}}},
        {"a fresh name written back",
         [&] {
             MSPDevice d = device("D2", "SER2");
             d.liveDMS = QStringLiteral("Main MDM");
             // Two signals are expected for row 1: the whole row for the new device data, then the
             // DMS cell, because the stale mark set two steps earlier goes away.
             model.applyWriteBack(1, d, true);
         },
         {0, {"rows 1-1, columns 0-4", "rows 1-1, " + dmsColumn}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Emptied before the change, so what is compared below was raised by this step alone.
        heard = {};
        step.change();
        EXPECT_EQ(heard.resets, step.expected.resets);
        EXPECT_EQ(heard.changes, step.expected.changes);
    }

    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.index(0, int(DeviceColumn::Model)).data().toString(), QStringLiteral("Mac"));
    EXPECT_EQ(model.index(1, dms).data().toString(), QStringLiteral("Main MDM"));
    EXPECT_FALSE(model.index(1, dms).data(DeviceListModel::StaleRole).toBool());
    EXPECT_EQ(model.index(1, dms).data(DeviceListModel::DMSToneRole).toInt(), int(DeviceListModel::DMSTone::Live));
    // SER3 is still in row 2 although replaceDevices was given it first: replacing keeps the row
    // order.
    EXPECT_EQ(model.rowOfSerial(QStringLiteral("SER3")), 2);
}
