// The dashboard's drawn images at scale 2. The scale is set before the application starts (the test
// entry creates it), so this program runs apart from the other dashboard tests.
#include "api/MSPDevice.h"
#include "common/Clock.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceListModel.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DeviceDetailsPane.h"
#include "ui/dashboard/DeviceFilterProxy.h"

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QTableView>

#include <gtest/gtest.h>

namespace {
// Checks that dashboard images carry twice the pixels of their logical size at scale 2. The
// variable is set during static initialization, before main, because Qt reads it when the
// application object is constructed. The test then reads back the inspector's symbol and the
// model's status dots as pixmaps.
const bool kScaled = qputenv("QT_SCALE_FACTOR", "2");

MSPDevice phone() {
    MSPDevice d;
    d.apiID = QStringLiteral("D1");
    d.serialNumber = QStringLiteral("SER1");
    d.model = QStringLiteral("iPhone 15");
    d.mdmStatus = QStringLiteral("ASSIGNED");
    return d;
}
} // namespace

TEST(HiDpi, TheInspectorSymbolAndTheStatusDotsAreDrawnAtTheScreensDensity) {
    ASSERT_TRUE(kScaled);
    // The factor multiplies the screen's own ratio, so this holds only where that ratio is 1.
    ASSERT_DOUBLE_EQ(qApp->devicePixelRatio(), 2.0);

    DeviceDetailsPane inspector;
    inspector.resize(320, 700);
    inspector.show();
    inspector.showDevice(phone(), {}, {}, {}, {});
    processEvents();
    const QPixmap symbol = inspector.iconLabel()->pixmap();
    EXPECT_DOUBLE_EQ(symbol.devicePixelRatio(), 2.0);
    // QPixmap::size() counts device pixels: 96 / 2 gives a 48-point symbol.
    EXPECT_EQ(symbol.size(), QSize(96, 96));
    saveScreenshot(&inspector, QStringLiteral("dashboard_inspector_scale2"));

    // Declared before their users, these objects are destroyed after them, so no pointer dangles.
    ManualClock clock;
    DeviceListModel list(&clock);
    DeviceFilterProxy model;
    model.setDeviceList(&list);
    MSPDevice unassigned = phone();
    unassigned.serialNumber = QStringLiteral("SER2");
    unassigned.mdmStatus = QStringLiteral("UNASSIGNED");
    list.setDevices({phone(), unassigned});
    for (int row = 0; row < 2; ++row) {
        // A missing decoration would yield a null pixmap, sized 0x0, and fail below.
        const auto dot = model.index(row, int(DeviceColumn::Status)).data(Qt::DecorationRole).value<QPixmap>();
        EXPECT_DOUBLE_EQ(dot.devicePixelRatio(), 2.0);
        EXPECT_EQ(dot.size(), QSize(16, 16));
        EXPECT_EQ(dot.deviceIndependentSize(), QSizeF(8, 8));
    }
    QTableView table;
    table.setModel(&model);
    table.resize(500, 120);
    table.show();
    processEvents();
    saveScreenshot(&table, QStringLiteral("dashboard_status_dots_scale2"));
}
