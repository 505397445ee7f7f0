/*
 * Drives the assembled dashboard widget against a fake server and checks what a user would see:
 * table rows, selection, inspector, filter button, stale banner and loading view. The fixture
 * fills the server with devices and two servers, then builds and shows the widget. A widget test
 * starts with showOrg, which waits for the first sync run, then finds children by object name and
 * changes state through the view or the search field. The last test needs none of this and hands
 * devices straight to an inspector pane.
 */
#include "DashboardFixture.h"

#include "ui/dashboard/DashboardWidget.h"
#include "ui/dashboard/FilterMenuButton.h"
#include "ui/dashboard/DeviceDetailsPane.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QTableView>
#include <QDir>
#include <QPainter>

class DashboardWidgetFixture : public DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        std::vector<std::string> list;
        const char* models[] = {"iPad Air 11-inch (M2) Wi-Fi", "iPhone 15", "MacBook Pro 14", "Apple TV 4K"};
        // i % 4 != 0 holds for 9 of the 12 devices (not for 4, 8 and 12), and 9 is the row count
        // the filter test expects for ASSIGNED.
        for (int i = 1; i <= 12; ++i) {
            std::string r = device("D" + std::to_string(i), "SER" + std::to_string(i), i % 3 ? "S1" : "", i % 4 != 0);
            const std::string from = "iPad Air 11-inch (M2) Wi-Fi";
            // The text from device() must contain this model name: otherwise find returns npos and
            // replace throws std::out_of_range. For i = 4 the index is 0 and the name replaces
            // itself; for i = 5 it becomes iPhone 15.
            r.replace(r.find(from), from.size(), models[i % 4]);
            list.push_back(r);
        }
        server.setDevices(list);
        server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Lab MDM"}}));
        widget = std::make_unique<DashboardWidget>(context);
        widget->view()->setCoordinator(&coordinator);
        widget->resize(1180, 640);
        widget->show();
    }
    void TearDown() override {
        // The widget was built on the fixture's context and coordinator, so it goes before the
        // base class tears its part down.
        widget.reset();
        DashboardFixture::TearDown();
    }
    // Waits on two conditions, because a view that has not begun loading also reports isLoading()
    // as false. A second call for the same organization finds the run count already above zero, so
    // it would rest on isLoading() alone. A failed ASSERT here leaves this helper, not the calling
    // test.
    void showOrg(const Item& item) {
        widget->setOrganization(item);
        ASSERT_TRUE(waitUntil([&] { return completedRuns(item.id) > 0 && !widget->view()->isLoading(); }));
        processEvents();
    }
    // Gives null when no child has both this object name and type T.
    template <typename T>
    T* child(const char* name) const {
        return widget->findChild<T*>(QLatin1String(name));
    }

    std::unique_ptr<DashboardWidget> widget;
};

TEST_F(DashboardWidgetFixture, DevicesAppearAndTheSelectionSurvivesFiltering) {
    showOrg(orgA);
    auto* table = child<QTableView>("deviceTable");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->model()->rowCount(), 12);

    // Select one row: the inspector shows it and loads its live details.
    table->selectRow(0);
    // Column 2 holds the serial number, and selectedDeviceIDs() is made of serials, not of API ids
    // such as D1.
    const QString serial = table->model()->index(0, 2).data().toString();
    EXPECT_EQ(widget->view()->selectedDeviceIDs(), QSet<QString>{serial});
    ASSERT_TRUE(waitUntil([&] { return widget->view()->realAssignmentDate() == QStringLiteral("N/A"); }));
    processEvents();
    auto* inspector = child<DeviceDetailsPane>("inspector");
    EXPECT_TRUE(inspector->isVisible());
    EXPECT_EQ(inspector->valueLabel(QStringLiteral("Act. Lock"))->text(), QStringLiteral("OFF"));
    saveScreenshot(widget.get(), QStringLiteral("dashboard_devices_inspector"));

    // A search that hides the selected row keeps it selected; clearing the search shows it selected again.
    child<QLineEdit>("searchField")->setText(QStringLiteral("no such device"));
    EXPECT_EQ(table->model()->rowCount(), 0);
    // With no rows left, the table's own selection model has nothing to select. The view must
    // therefore keep the serials itself and select the row again once the search text is cleared.
    EXPECT_EQ(widget->view()->selectedDeviceIDs(), QSet<QString>{serial});
    child<QLineEdit>("searchField")->setText(QString());
    EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);

    // Another sync hands the table its list back at the end: the row is still there and still selected.
    runTask(widget->view()->syncDashboard());
    processEvents();
    EXPECT_EQ(table->model()->rowCount(), 12);
    EXPECT_EQ(widget->view()->selectedDeviceIDs(), QSet<QString>{serial});
    // An ASSERT, because first() below must not run on an empty list.
    ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1);
    // selectedRows() returns indexes in column 0, hence the step across to the serial column.
    EXPECT_EQ(table->selectionModel()->selectedRows().first().siblingAtColumn(2).data().toString(), serial);

    // The DMS Servers tab counts devices per server and hides the inspector.
    widget->view()->setSelectedTab(1);
    processEvents();
    EXPECT_FALSE(inspector->isVisible());
    EXPECT_EQ(child<QListWidget>("serversList")->count(), 2);
    saveScreenshot(widget.get(), QStringLiteral("dashboard_servers_tab"));
}

TEST_F(DashboardWidgetFixture, FilterMenuStaleBannerAndLoadingRender) {
    showOrg(orgA);
    auto* statusMenu = child<FilterMenuButton>("filterStatus");
    ASSERT_TRUE(statusMenu);
    DeviceFilters f;
    f.status = QStringLiteral("ASSIGNED");
    widget->view()->setFilters(f);
    processEvents();
    EXPECT_TRUE(child<QWidget>("resetFilters")->isVisible());
    EXPECT_EQ(child<QTableView>("deviceTable")->model()->rowCount(), 9);
    // popup() returns at once, whereas exec() would block the test until the menu closes.
    statusMenu->menu()->popup(statusMenu->mapToGlobal(QPoint(0, statusMenu->height())));
    processEvents();
    QPixmap shot = widget->grab();
    {
        // The popup is its own window; draw it onto the dashboard shot where it opened.
        QPainter p(&shot);
        // A popup's pos() is in screen coordinates, so it is mapped into the widget to find where
        // to paint.
        const QPoint at = widget->mapFromGlobal(statusMenu->menu()->pos());
        p.drawPixmap(at, statusMenu->menu()->grab());
    }
    // QPixmap::save does not create folders, so the path must exist first. The macro has to expand
    // to a string literal, because the file name is joined to it at compile time.
    QDir().mkpath(QStringLiteral(PELLORAN_SCREENSHOT_DIR));
    shot.save(QStringLiteral(PELLORAN_SCREENSHOT_DIR "/dashboard_filter_menu.png"));
    statusMenu->menu()->close();
    widget->view()->resetFilters();
    processEvents();
    EXPECT_FALSE(child<QWidget>("resetFilters")->isVisible());

    // A three-day-old cached name for devices whose server is not listed turns them stale.
    for (const MSPDevice& d : widget->view()->devices()) {
        // Devices that are not assigned, or that already carry a server id, get no cache entry.
        if (d.mdmStatus != QLatin1String("ASSIGNED") || d.assignedServerId)
            continue;
        DeviceDMSCacheEntry e;
        e.organizationID = orgA.id;
        e.deviceAPIID = d.apiID;
        e.serialNumber = d.serialNumber;
        e.assignedServerName = QStringLiteral("Old MDM");
        e.resolvedAt = clock.now().addDays(-3);
        e.resolutionSource = QLatin1String(kResolutionLiveLookup);
        ASSERT_TRUE(store->upsertDmsCacheEntry(e));
    }
    // The entries went straight into the store, so another sync is run to let the view take them
    // up.
    runTask(widget->view()->syncDashboard());
    processEvents();
    EXPECT_TRUE(child<QWidget>("staleBanner")->isVisible());
    EXPECT_FALSE(widget->view()->staleDMSDeviceAPIIDs().isEmpty());
    saveScreenshot(widget.get(), QStringLiteral("dashboard_stale_banner"));

    // Loading: a held-back page keeps the loading view up with the progress text.
    FakeApiServer::Reply held{200, page({device("D1", "SER1")})};
    held.delayMs = 600;
    server.script("GET", "/v1/orgDevices", held);
    widget->view()->startSync();
    // showOrg and the sync above already asked for this list, so the third request is the one from
    // startSync. Once it has arrived, its answer is still 600 ms away, which leaves time to check
    // the loading view.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices") >= 3; }));
    processEvents();
    EXPECT_TRUE(child<QWidget>("loadingView")->isVisible());
    EXPECT_FALSE(child<QLineEdit>("searchField")->isVisible());
    saveScreenshot(widget.get(), QStringLiteral("dashboard_loading"));
    // Lets the delayed run finish before TearDown destroys the widget.
    ASSERT_TRUE(waitUntil([&] { return !widget->view()->isLoading(); }));
}

TEST(InspectorRows, StatusAndDateRowsShowWhatTheDeviceHolds) {
    DeviceDetailsPane inspector;
    struct Case {
        const char* name;
        QString status;
        QString shownStatus;
    };
    const QList<Case> cases = {
        {"assigned", QStringLiteral("ASSIGNED"), QStringLiteral("ASSIGNED")},
        {"lower case", QStringLiteral("assigned"), QStringLiteral("assigned")},
        {"empty status is a value, not a missing one", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MSPDevice d;
        d.mdmStatus = c.status;
        // Noon UTC is still 20 February in zones less than twelve hours away.
        d.orderDate = QDateTime(QDate(2024, 2, 20), QTime(12, 0), Qt::UTC);
        inspector.showDevice(d, {}, {}, {}, {});
        EXPECT_EQ(inspector.valueLabel(QStringLiteral("Status"))->text(), c.shownStatus);
        // A numeric date: digits and separators, no month name.
        const QString date = inspector.valueLabel(QStringLiteral("Order Date"))->text();
        // The day itself supplies the "20", so the check holds for different field orders and for
        // a two-digit year.
        EXPECT_TRUE(date.contains(QLatin1String("20"))) << date.toStdString();
        EXPECT_FALSE(std::any_of(date.cbegin(), date.cend(), [](QChar ch) { return ch.isLetter(); })) << date.toStdString();
        EXPECT_EQ(inspector.valueLabel(QStringLiteral("DMS"))->text(), QStringLiteral("-"));
    }
    // With true, a missing value reads "Unknown". With false the result is "-" even for a value
    // that is present but empty, unlike the Status row above, where an empty status stays empty.
    EXPECT_EQ(DeviceDetailsPane::rowText(std::nullopt, true), QStringLiteral("Unknown"));
    EXPECT_EQ(DeviceDetailsPane::rowText(QString(), false), QStringLiteral("-"));
}
