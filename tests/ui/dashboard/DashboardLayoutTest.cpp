// How the dashboard shares out its width: the toolbar keeps its buttons whatever the export's outcome
// says, and the table's columns are as wide as what they hold.
#include "dashboard/DashboardFixture.h"

#include "dashboard/DeviceListModel.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/dashboard/ShownDashboard.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QToolBar>

namespace {
const char* const kLongModel = "iPad Pro 13-inch (M4) Wi-Fi + Cellular";
} // namespace

class DashboardLayoutTest : public ShownDashboard<DashboardFixture> {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        std::vector<std::string> list;
        for (int i = 1; i <= 6; ++i) {
            // No server assigned: the DMS column holds "-" only.
            std::string r = device("D" + std::to_string(i), "SER" + std::to_string(i), "", false);
            const std::string from = "iPad Air 11-inch (M2) Wi-Fi";
            r.replace(r.find(from), from.size(), kLongModel);
            list.push_back(r);
        }
        server.setDevices(list);
        server.setServers(servers({{"S1", "Main MDM"}}));
        showDashboard(&coordinator);
    }
    QAction* action(const char* name) const { return widget->findChild<QAction*>(QLatin1String(name)); }
    // A toolbar button shown in the bar itself, not moved into its "»" menu.
    bool onTheBar(const char* name) const {
        QWidget* button = child<QToolBar>("dashboardToolbar")->widgetForAction(action(name));
        return button && button->isVisible();
    }
};

TEST_F(DashboardLayoutTest, AnExportFailureLeavesSyncOnTheToolbar) {
    widget->resize(760, 600);
    showOrg(orgA);
    ASSERT_TRUE(onTheBar("syncAction"));
    const QString failure = QStringLiteral("Couldn't save inventory-2026-12-17.csv: The folder "
                                           "/home/admin/Documents/Exports/Quarterly/Archive is not writable.");
    widget->view()->progress().setStatusText(failure);
    processEvents();
    auto* line = child<QLabel>("exportStatusLine");
    ASSERT_TRUE(line->isVisible());
    for (const char* name : {"loadDMSAction", "bulkAssignAction", "exportAction", "syncAction"})
        EXPECT_TRUE(onTheBar(name)) << name;
    // Shortened to the room left, the whole outcome is in the tooltip and read to assistive tools.
    EXPECT_NE(line->text(), failure);
    // A sentence is shortened at its end, so it still begins with what happened.
    EXPECT_TRUE(line->text().startsWith(QStringLiteral("Couldn't save")) && line->text().endsWith(QChar(0x2026)))
        << line->text().toStdString();
    EXPECT_TRUE(line->toolTip().contains(QStringLiteral("Quarterly/Archive is not writable.")));
    EXPECT_EQ(line->accessibleName(), failure);
    saveScreenshot(widget.get(), QStringLiteral("dashboard_export_failure_narrow"));

    // Once the outcome is gone, every button still stands on the bar.
    widget->view()->progress().setStatusText(QString());
    processEvents();
    EXPECT_FALSE(line->isVisible());
    for (const char* name : {"loadDMSAction", "bulkAssignAction", "exportAction", "syncAction"})
        EXPECT_TRUE(onTheBar(name)) << name;
}

TEST_F(DashboardLayoutTest, ColumnsAreAsWideAsWhatTheyHold) {
    widget->resize(700, 600);
    showOrg(orgA);
    auto* table = child<QTableView>("deviceTable");
    QHeaderView* header = table->horizontalHeader();
    QFont bold = table->font();
    bold.setBold(true);
    const int modelText = QFontMetrics(bold).horizontalAdvance(QString::fromLatin1(kLongModel));
    const int dmsWidth = header->sectionSize(int(DeviceColumn::AssignedDMS));
    // The longest texts are shown whole; a column of "-" takes no more than its title needs.
    EXPECT_GE(header->sectionSize(int(DeviceColumn::Model)), modelText);
    EXPECT_LE(dmsWidth, header->fontMetrics().horizontalAdvance(QStringLiteral("Assigned DMS")) + 60);
    EXPECT_GE(header->sectionSize(int(DeviceColumn::Serial)),
              table->fontMetrics().horizontalAdvance(QStringLiteral("SER1")));
    saveScreenshot(widget.get(), QStringLiteral("dashboard_columns_from_content"));

    // The width left over goes to Model; a column the user sets keeps its width.
    const int model = header->sectionSize(int(DeviceColumn::Model));
    widget->resize(1300, 600);
    processEvents();
    EXPECT_GT(header->sectionSize(int(DeviceColumn::Model)), model);
    EXPECT_EQ(header->sectionSize(int(DeviceColumn::AssignedDMS)), dmsWidth);
    header->resizeSection(int(DeviceColumn::Model), 150);
    widget->resize(1200, 600);
    processEvents();
    EXPECT_EQ(header->sectionSize(int(DeviceColumn::Model)), 150);

    // Another organization's devices are fitted again: the widths set for the last one were for its texts.
    showOrg(orgB);
    processEvents();
    EXPECT_GE(header->sectionSize(int(DeviceColumn::Model)), modelText);
}

// A single device's change is measured by its own row: a longer name found later widens its column, without
// sampling the list again.
TEST_F(DashboardLayoutTest, AChangedRowWidensItsColumn) {
    widget->resize(1100, 600);
    showOrg(orgA);
    auto* table = child<QTableView>("deviceTable");
    QHeaderView* header = table->horizontalHeader();
    const int before = header->sectionSize(int(DeviceColumn::AssignedDMS));
    MSPDevice changed = widget->view()->deviceList().devices().at(3);
    changed.liveDMS = QStringLiteral("Intune for Education (Northwind Campus)");
    widget->view()->deviceList().replaceDevice(changed);
    processEvents();
    const int nameWidth = table->fontMetrics().horizontalAdvance(*changed.liveDMS);
    EXPECT_GT(header->sectionSize(int(DeviceColumn::AssignedDMS)), before);
    EXPECT_GE(header->sectionSize(int(DeviceColumn::AssignedDMS)), nameWidth);
}
