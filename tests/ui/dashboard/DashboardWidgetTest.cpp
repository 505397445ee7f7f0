#include "dashboard/DashboardFixture.h"

#include "ui/PlainText.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/dashboard/DeviceDetailsPane.h"
#include "ui/dashboard/ElidedLabel.h"
#include "ui/dashboard/FilterMenuButton.h"

#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DeviceFilterProxy.h"
#include "ui/dashboard/DeviceTableView.h"
#include "ui/dashboard/ShownDashboard.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QToolBar>

class DashboardWidgetFixture : public ShownDashboard<DashboardFixture> {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        std::vector<std::string> list;
        const char* models[] = {"iPad Air 11-inch (M2) Wi-Fi", "iPhone 15", "MacBook Pro 14", "Apple TV 4K"};
        for (int i = 1; i <= 12; ++i) {
            std::string r = device("D" + std::to_string(i), "SER" + std::to_string(i), i % 3 ? "S1" : "", i % 4 != 0);
            const std::string from = "iPad Air 11-inch (M2) Wi-Fi";
            r.replace(r.find(from), from.size(), models[i % 4]);
            list.push_back(r);
        }
        server.setDevices(list);
        server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Lab MDM"}}));
        showDashboard(&coordinator);
    }
    // The table row (view order) showing a serial number, or an invalid index.
    QModelIndex rowOf(const QString& serial) const {
        QAbstractItemModel* model = child<QTableView>("deviceTable")->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, int(DeviceColumn::Serial)).data().toString() == serial)
                return model->index(row, 0);
        return {};
    }
    QString currentSerial() const {
        return child<QTableView>("deviceTable")
            ->currentIndex()
            .siblingAtColumn(int(DeviceColumn::Serial))
            .data()
            .toString();
    }
    bool inspectorSettled() const {
        const QString& date = widget->view()->inspector().realAssignmentDate();
        return date != kInspectorChecking && date != kInspectorLoading;
    }
};

TEST_F(DashboardWidgetFixture, DevicesAppearAndTheSelectionSurvivesFiltering) {
    showOrg(orgA);
    auto* table = child<QTableView>("deviceTable");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->model()->rowCount(), 12);

    // Select one row: the inspector shows it and loads its live details.
    table->selectRow(0);
    const QString serial = table->model()->index(0, 2).data().toString();
    EXPECT_EQ(widget->view()->selectedDeviceIDs(), QSet<QString>{serial});
    ASSERT_TRUE(waitUntil([&] { return widget->view()->inspector().realAssignmentDate() == QStringLiteral("N/A"); }));
    processEvents();
    auto* inspector = child<DeviceDetailsPane>("inspector");
    EXPECT_TRUE(inspector->isVisible());
    EXPECT_EQ(inspector->valueLabel(QStringLiteral("Act. Lock"))->text(), QStringLiteral("OFF"));
    saveScreenshot(widget.get(), QStringLiteral("dashboard_devices_inspector"));

    // A search that hides the selected row keeps it selected; clearing the search shows it selected again.
    child<QLineEdit>("searchField")->setText(QStringLiteral("no such device"));
    EXPECT_EQ(table->model()->rowCount(), 0);
    EXPECT_EQ(widget->view()->selectedDeviceIDs(), QSet<QString>{serial});
    child<QLineEdit>("searchField")->setText(QString());
    EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);

    // Another sync hands the table its list back at the end: the row is still there and still selected.
    runTask(widget->view()->syncDashboard());
    processEvents();
    EXPECT_EQ(table->model()->rowCount(), 12);
    EXPECT_EQ(widget->view()->selectedDeviceIDs(), QSet<QString>{serial});
    ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(table->selectionModel()->selectedRows().first().siblingAtColumn(2).data().toString(), serial);

    // The DMS Servers tab counts devices per server and hides the inspector.
    widget->view()->setSelectedTab(1);
    processEvents();
    EXPECT_FALSE(inspector->isVisible());
    EXPECT_EQ(child<QListWidget>("serversList")->count(), 2);
    saveScreenshot(widget.get(), QStringLiteral("dashboard_servers_tab"));
}

// Another organization chosen while the table shows rows: the table lets the old rows go and reads the
// new organization's list, with nothing selected.
TEST_F(DashboardWidgetFixture, AnotherOrganizationReplacesTheShownRows) {
    showOrg(orgA);
    auto* table = child<QTableView>("deviceTable");
    table->selectRow(3);
    ASSERT_EQ(widget->view()->selectedDeviceIDs().size(), 1);
    showOrg(orgB);
    EXPECT_EQ(widget->view()->item().id, orgB.id);
    EXPECT_EQ(table->model()->rowCount(), 12);
    EXPECT_TRUE(widget->view()->selectedDeviceIDs().isEmpty());
}

// A filter menu's name says the filter and its choice; its description does not say them again (nor
// offer the tooltip's markup in their place).
TEST_F(DashboardWidgetFixture, FilterMenusSayTheirChoiceOnce) {
    showOrg(orgA);
    auto* statusMenu = child<FilterMenuButton>("filterStatus");
    ASSERT_TRUE(statusMenu);
    for (const std::optional<QString>& choice :
         {std::optional<QString>(), std::optional<QString>(QStringLiteral("ASSIGNED"))}) {
        DeviceFilters f;
        f.status = choice;
        widget->view()->setFilters(f);
        processEvents();
        const QString spoken = choice ? QStringLiteral("Status: ") + *choice : QStringLiteral("Status");
        SCOPED_TRACE(spoken.toStdString());
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(statusMenu);
        ASSERT_TRUE(iface);
        EXPECT_EQ(iface->text(QAccessible::Name), spoken);
        EXPECT_TRUE(iface->text(QAccessible::Description).trimmed().isEmpty())
            << iface->text(QAccessible::Description).toStdString();
        EXPECT_EQ(statusMenu->toolTip(), plainToolTip(spoken));
    }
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
    statusMenu->menu()->popup(statusMenu->mapToGlobal(QPoint(0, statusMenu->height())));
    processEvents();
    QPixmap shot = widget->grab();
    {
        // The popup is its own window; draw it onto the dashboard shot where it opened.
        QPainter p(&shot);
        const QPoint at = widget->mapFromGlobal(statusMenu->menu()->pos());
        p.drawPixmap(at, statusMenu->menu()->grab());
    }
    QDir().mkpath(QStringLiteral(PELLORAN_SCREENSHOT_DIR));
    shot.save(QStringLiteral(PELLORAN_SCREENSHOT_DIR "/dashboard_filter_menu.png"));
    // The open menu offers "All" and each status the list holds, once, sorted; the button names the choice.
    ASSERT_TRUE(statusMenu->menu()->isVisible());
    QStringList entries;
    for (const QAction* a : statusMenu->menu()->actions())
        entries << a->text();
    EXPECT_EQ(entries, (QStringList{QStringLiteral("All"), QStringLiteral("ASSIGNED"), QStringLiteral("UNASSIGNED")}));
    EXPECT_EQ(statusMenu->text(), QStringLiteral("ASSIGNED  \u25C9"));
    statusMenu->menu()->close();
    // Choosing an entry filters the list by it.
    statusMenu->menu()->actions().at(2)->trigger();
    processEvents();
    EXPECT_EQ(widget->view()->filters().status, QStringLiteral("UNASSIGNED"));
    EXPECT_EQ(child<QTableView>("deviceTable")->model()->rowCount(), 3);
    widget->view()->resetFilters();
    processEvents();
    EXPECT_FALSE(child<QWidget>("resetFilters")->isVisible());

    // A three-day-old cached name for devices whose server is not listed turns them stale.
    for (const MSPDevice& d : widget->view()->deviceList().devices()) {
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
    runTask(widget->view()->syncDashboard());
    processEvents();
    EXPECT_TRUE(child<QWidget>("staleBanner")->isVisible());
    EXPECT_FALSE(widget->view()->deviceList().staleDMSDeviceAPIIDs().isEmpty());
    saveScreenshot(widget.get(), QStringLiteral("dashboard_stale_banner"));
    // A stale name is read out with its tag, as it is seen; other names alone.
    {
        auto* table = child<QTableView>("deviceTable");
        QAccessibleInterface* cells = QAccessible::queryAccessibleInterface(table);
        ASSERT_TRUE(cells && cells->tableInterface());
        const int dms = int(DeviceColumn::AssignedDMS);
        int stale = 0;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QModelIndex index = table->model()->index(row, dms);
            const bool isStale = index.data(DeviceListModel::StaleRole).toBool();
            stale += isStale ? 1 : 0;
            QAccessibleInterface* cell = cells->tableInterface()->cellAt(row, dms);
            ASSERT_TRUE(cell);
            EXPECT_EQ(cell->text(QAccessible::Name),
                      index.data().toString() + (isStale ? QStringLiteral(", stale") : QString()))
                << row;
        }
        EXPECT_GT(stale, 0);
        EXPECT_LT(stale, table->model()->rowCount());
    }

    // Loading: a held-back page keeps the loading view up with the progress text.
    FakeApiServer::Reply held{200, page({device("D1", "SER1")})};
    held.held = true;
    server.script("GET", "/v1/orgDevices", held);
    widget->view()->startSync();
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/v1/orgDevices") >= 3; }));
    processEvents();
    EXPECT_TRUE(child<QWidget>("loadingView")->isVisible());
    EXPECT_FALSE(child<QLineEdit>("searchField")->isVisible());
    saveScreenshot(widget.get(), QStringLiteral("dashboard_loading"));
    server.releaseHeld();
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
        d.orderDate = QDateTime(QDate(2024, 2, 20), QTime(12, 0), Qt::UTC);
        inspector.showDevice(d, {}, {}, {}, {});
        EXPECT_EQ(inspector.valueLabel(QStringLiteral("Status"))->text(), c.shownStatus);
        // A numeric date: digits and separators, no month name.
        const QString date = inspector.valueLabel(QStringLiteral("Order Date"))->text();
        EXPECT_TRUE(date.contains(QLatin1String("20"))) << date.toStdString();
        EXPECT_FALSE(std::any_of(date.cbegin(), date.cend(), [](QChar ch) { return ch.isLetter(); }))
            << date.toStdString();
        EXPECT_EQ(inspector.valueLabel(QStringLiteral("DMS"))->text(), QStringLiteral("-"));
    }
    EXPECT_EQ(DeviceDetailsPane::rowText(std::nullopt, true), QStringLiteral("Unknown"));
    EXPECT_EQ(DeviceDetailsPane::rowText(QString(), false), QStringLiteral("-"));
}

// A long stale name in a narrow column is elided so that the name, the 6-point gap and the "Stale" tag all
// fit the cell, in the default font and in a large one given in pixels; a column too narrow for the tag
// shows no name.
TEST(StaleCell, TheNameLeavesRoomForTheGapAndTheTag) {
    const QString name = QStringLiteral("Intune for Education");
    QFont large = QApplication::font();
    large.setPixelSize(24);
    for (const QFont& font : {QApplication::font(), large}) {
        const QFontMetrics nameMetrics(font);
        const QFontMetrics tagMetrics(DMSCellDelegate::tagFont(font));
        const int tagWidth = tagMetrics.horizontalAdvance(QStringLiteral("Stale"));
        const int fits = nameMetrics.horizontalAdvance(name) + kStaleTagGap + tagWidth;
        for (const int width : {fits + 40, fits - 1, 120, tagWidth + kStaleTagGap + 1, tagWidth / 2}) {
            SCOPED_TRACE(
                QStringLiteral("font %1 px, cell %2").arg(QFontInfo(font).pixelSize()).arg(width).toStdString());
            const QRect cell(10, 0, width, 24);
            const StaleCellLayout layout = layoutStaleCell(cell, name, nameMetrics, tagMetrics);
            EXPECT_EQ(layout.name == name, width > fits);
            if (!layout.name.isEmpty()) {
                EXPECT_LE(nameMetrics.horizontalAdvance(layout.name) + kStaleTagGap + tagWidth, width);
                EXPECT_GE(layout.nameRect.width(), nameMetrics.horizontalAdvance(layout.name));
                EXPECT_GE(layout.tagRect.left(), layout.nameRect.right() + 1 + kStaleTagGap);
                EXPECT_EQ(layout.tagRect.width(), tagWidth);
            }
            EXPECT_TRUE(cell.contains(layout.tagRect)) << layout.tagRect.left() << "+" << layout.tagRect.width();
        }
    }
}

// Painted, a stale cell shows the name only where the layout puts it: nothing in the gap before the tag
// (the whole name drawn under the tag would fill it) and nothing past the cell's edge.
TEST(StaleCell, TheNameIsPaintedOnlyBeforeTheGap) {
    const QString name = QStringLiteral("Intune for Education");
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), name);
    model.setData(model.index(0, 0), true, DeviceListModel::StaleRole);
    DMSCellDelegate delegate;
    QFont large = QApplication::font();
    large.setPixelSize(24);
    for (const QFont& font : {QApplication::font(), large}) {
        for (const int width : {120, 170}) {
            SCOPED_TRACE(
                QStringLiteral("font %1 px, cell %2").arg(QFontInfo(font).pixelSize()).arg(width).toStdString());
            QImage image(width + 100, 32, QImage::Format_ARGB32);
            image.fill(Qt::white);
            QStyleOptionViewItem option;
            option.rect = QRect(0, 0, width, 32);
            option.font = font;
            option.fontMetrics = QFontMetrics(font);
            option.palette = QApplication::palette();
            option.state = QStyle::State_Enabled;
            {
                QPainter painter(&image);
                delegate.paint(&painter, option, model.index(0, 0));
            }
            const StaleCellLayout layout =
                layoutStaleCell(option.rect.adjusted(4, 0, -4, 0), name, QFontMetrics(font, &image),
                                QFontMetrics(DMSCellDelegate::tagFont(font), &image));
            ASSERT_FALSE(layout.name.isEmpty());
            const auto paintedIn = [&](int from, int to) {
                int painted = 0;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = from; x < to; ++x)
                        painted += image.pixel(x, y) != qRgb(255, 255, 255);
                return painted;
            };
            EXPECT_GT(paintedIn(layout.nameRect.left(), layout.nameRect.right() + 1), 0);
            EXPECT_GT(paintedIn(layout.tagRect.left(), layout.tagRect.right() + 1), 0);
            EXPECT_EQ(paintedIn(layout.nameRect.right() + 1, layout.tagRect.left()), 0) << "gap";
            EXPECT_EQ(paintedIn(width, image.width()), 0) << "past the cell";
        }
    }
}

namespace {
const QString kMarkup = QStringLiteral(R"(<b>x</b><a href="file:///etc/passwd">y</a>)");
} // namespace

TEST_F(DashboardWidgetFixture, OutsideTextIsShownLiterallyInTheInspectorServerRowsAndMenus) {
    const std::string markup = kMarkup.toStdString();
    std::string escaped; // as JSON text
    for (char c : markup)
        escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    std::string r = device("D1", "SER1", "S1");
    const std::string model = "iPad Air 11-inch (M2) Wi-Fi";
    r.replace(r.find(model), model.size(), escaped);
    server.setDevices({r});
    server.setServers(servers({{"S1", escaped + " & Co"}}));
    server.setAssignedServer("D1", "S1", escaped + " & Co");
    showOrg(orgA);
    widget->view()->setSelectedDeviceIDs({QStringLiteral("SER1")});
    ASSERT_TRUE(waitUntil([&] { return inspectorSettled(); }));
    processEvents();

    // Every label that holds the text holds it literally and is never read as markup.
    int shown = 0;
    for (QLabel* label : widget->findChildren<QLabel*>()) {
        const QString text = label->text();
        if (!text.contains(QLatin1String("<b>")) && !label->toolTip().contains(QLatin1String("&lt;b&gt;")))
            continue;
        ++shown;
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->openExternalLinks());
    }
    EXPECT_GE(shown, 3); // inspector title, DMS row, server row
    auto* inspector = child<DeviceDetailsPane>("inspector");
    EXPECT_EQ(static_cast<ElidedLabel*>(inspector->modelLabel())->fullText(), kMarkup);

    // Menus: the DMS filter offers the server's name as it stands, "&" included.
    auto* dmsMenu = child<FilterMenuButton>("filterDMS");
    ASSERT_EQ(dmsMenu->menu()->actions().size(), 2);
    EXPECT_EQ(dmsMenu->menu()->actions()[1]->text(), kMarkup + QStringLiteral(" && Co"));
    widget->view()->setSelectedTab(1);
    processEvents();
    saveScreenshot(widget.get(), QStringLiteral("dashboard_markup_servers"));
}

TEST_F(DashboardWidgetFixture, TheKeyboardPositionSurvivesAWriteBackDeviceUpdatesAndTheEndOfASync) {
    std::vector<std::string> list;
    for (int i = 1; i <= 80; ++i)
        list.push_back(device("D" + std::to_string(i), "SER" + std::to_string(i), "S1"));
    server.setDevices(list);
    server.setAssignedServer("D40", "S2", "Lab MDM");
    showOrg(orgA);
    auto* table = child<QTableView>("deviceTable");
    ASSERT_EQ(table->model()->rowCount(), 80);
    int resets = 0;
    QObject::connect(table->model(), &QAbstractItemModel::modelAboutToBeReset, [&] { ++resets; });

    // The keyboard stands on SER40 (selected, so the inspector loads and writes its live DMS back).
    table->setFocus();
    table->selectionModel()->setCurrentIndex(rowOf(QStringLiteral("SER40")),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_EQ(widget->view()->selectedDeviceIDs(), QSet<QString>{"SER40"});
    const int scroll = 25;
    table->verticalScrollBar()->setValue(scroll);
    ASSERT_EQ(table->verticalScrollBar()->value(), scroll);
    const auto liveName = [&](const QString& serial) {
        for (const MSPDevice& d : widget->view()->deviceList().devices())
            if (d.serialNumber == serial)
                return d.liveDMS.value_or(QString());
        return QString();
    };
    ASSERT_TRUE(waitUntil([&] { return liveName(QStringLiteral("SER40")) == QStringLiteral("Lab MDM"); }));
    processEvents();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(currentSerial(), QStringLiteral("SER40"));
    EXPECT_EQ(table->verticalScrollBar()->value(), scroll);
    EXPECT_EQ(rowOf(QStringLiteral("SER40")).siblingAtColumn(int(DeviceColumn::AssignedDMS)).data().toString(),
              QStringLiteral("Lab MDM"));

    // Devices changed by an operation: rows update in place, nothing is added.
    QList<MSPDevice> changed;
    for (const MSPDevice& d : widget->view()->deviceList().devices())
        if (d.serialNumber == QLatin1String("SER5") || d.serialNumber == QLatin1String("SER6"))
            changed << d;
    ASSERT_EQ(changed.size(), 2);
    for (MSPDevice& d : changed)
        d.model = QStringLiteral("Changed Model");
    MSPDevice stranger = changed.first();
    stranger.serialNumber = QStringLiteral("NOT-LISTED");
    changed << stranger;
    widget->view()->deviceList().replaceDevices(changed);
    processEvents();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(table->model()->rowCount(), 80);
    EXPECT_EQ(rowOf(QStringLiteral("SER6")).siblingAtColumn(int(DeviceColumn::Model)).data().toString(),
              QStringLiteral("Changed Model"));
    EXPECT_EQ(currentSerial(), QStringLiteral("SER40"));
    EXPECT_EQ(table->verticalScrollBar()->value(), scroll);

    // The end of a sync hands the table a new list: same current device, selection and scroll position.
    runTask(widget->view()->syncDashboard());
    processEvents();
    EXPECT_EQ(currentSerial(), QStringLiteral("SER40"));
    EXPECT_EQ(table->verticalScrollBar()->value(), scroll);
    EXPECT_EQ(widget->view()->selectedDeviceIDs(), QSet<QString>{"SER40"});
    ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(
        table->selectionModel()->selectedRows().first().siblingAtColumn(int(DeviceColumn::Serial)).data().toString(),
        QStringLiteral("SER40"));

    // Down goes on from there, not from the top.
    const int row = table->currentIndex().row();
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(table->currentIndex().row(), row + 1);
}

TEST_F(DashboardWidgetFixture, TheInspectorFitsItsPaneAndWidensWithTheSplitter) {
    std::string r = device("D1", "SER1", "S1");
    const std::string model = "iPad Air 11-inch (M2) Wi-Fi";
    r.replace(r.find(model), model.size(),
              "iPad Pro 12.9-inch (6th generation) Wi-Fi + Cellular ExtraordinarilyLongModelDesignationWithoutSpaces");
    server.setDevices({r});
    showOrg(orgA);
    widget->view()->setSelectedDeviceIDs({QStringLiteral("SER1")});
    ASSERT_TRUE(waitUntil([&] { return inspectorSettled(); }));
    processEvents();
    auto* inspector = child<DeviceDetailsPane>("inspector");
    const QString eid = QStringLiteral("89049032000001000000123456789012");
    auto* eidLabel = static_cast<ElidedLabel*>(inspector->valueLabel(QStringLiteral("EID")));
    ASSERT_EQ(eidLabel->fullText(), eid);

    const auto expectNothingClipped = [&] {
        EXPECT_LE(inspector->widget()->width(), inspector->viewport()->width());
        for (QLabel* label : inspector->widget()->findChildren<QLabel*>()) {
            const QRect inContent(label->mapTo(inspector->widget(), QPoint(0, 0)), label->size());
            EXPECT_LE(inContent.right(), inspector->viewport()->width()) << label->text().toStdString();
            if (label->wordWrap())
                continue;
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width() + 1)
                << label->text().toStdString();
        }
    };
    // Narrow: the EID and the long word of the model are shortened, the full texts stand in the tooltips.
    EXPECT_LE(inspector->width(), 350);
    expectNothingClipped();
    EXPECT_TRUE(eidLabel->isElided());
    EXPECT_TRUE(eidLabel->toolTip().contains(eid));
    EXPECT_TRUE(inspector->modelLabel()->toolTip().contains(QLatin1String("ExtraordinarilyLong")));
    saveScreenshot(widget.get(), QStringLiteral("dashboard_inspector_narrow"));

    // Selected whole and copied from the keyboard, the shortened EID is copied as the value, not as the text
    // with its ellipsis.
    QApplication::setActiveWindow(widget.get());
    eidLabel->setFocus(Qt::TabFocusReason);
    QTest::keySequence(eidLabel, QKeySequence::SelectAll);
    ASSERT_EQ(eidLabel->selectedText(), eidLabel->text());
    QGuiApplication::clipboard()->clear();
    QTest::keySequence(eidLabel, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), eid);

    // The splitter widens the pane past its opening width; the EID then shows whole.
    auto* split = widget->findChild<QSplitter*>();
    ASSERT_TRUE(split);
    split->setSizes({620, 560});
    processEvents();
    EXPECT_GT(inspector->width(), 450);
    expectNothingClipped();
    EXPECT_FALSE(eidLabel->isElided());
    EXPECT_EQ(eidLabel->text(), eid);
    EXPECT_TRUE(eidLabel->toolTip().isEmpty());
    saveScreenshot(widget.get(), QStringLiteral("dashboard_inspector_wide"));
}

TEST_F(DashboardWidgetFixture, ChromeShowsOneArrowDistinctIconsAWideModelColumnAndAnEmptyServerTab) {
    server.setServers("[]");
    showOrg(orgA);

    // Filter buttons: the style's menu arrow only; a chosen value shows its mark instead.
    for (FilterMenuButton* button : widget->findChildren<FilterMenuButton*>()) {
        SCOPED_TRACE(button->title().toStdString());
        EXPECT_EQ(button->text(), button->title());
    }
    auto* status = child<FilterMenuButton>("filterStatus");
    DeviceFilters f;
    f.status = QStringLiteral("ASSIGNED");
    widget->view()->setFilters(f);
    EXPECT_TRUE(status->text().startsWith(QLatin1String("ASSIGNED")));
    EXPECT_FALSE(status->text().contains(QChar(0x25BE)));
    widget->view()->resetFilters();

    // "Load DMS" and "Sync" are told apart by their icons.
    QAction* loadDMS = nullptr;
    QAction* sync = nullptr;
    for (QAction* action : child<QToolBar>("dashboardToolbar")->actions()) {
        if (action->text() == QLatin1String("Load DMS"))
            loadDMS = action;
        if (action->text() == QLatin1String("Sync"))
            sync = action;
    }
    ASSERT_TRUE(loadDMS && sync);
    EXPECT_NE(loadDMS->icon().pixmap(16, 16).toImage(), sync->icon().pixmap(16, 16).toImage());

    // The spare width goes to Model, not to Date.
    QHeaderView* header = child<QTableView>("deviceTable")->horizontalHeader();
    EXPECT_GT(header->sectionSize(int(DeviceColumn::Model)), header->sectionSize(int(DeviceColumn::Date)));
    const int dateWidth = header->sectionSize(int(DeviceColumn::Date));
    EXPECT_GE(dateWidth, header->fontMetrics().horizontalAdvance(QStringLiteral("Sep 30, 2026")));
    EXPECT_LT(dateWidth, 200);
    processEvents();
    saveScreenshot(widget.get(), QStringLiteral("dashboard_devices"));

    // No servers: the tab says so instead of standing blank.
    widget->view()->setSelectedTab(1);
    processEvents();
    EXPECT_TRUE(child<QLabel>("noServers")->isVisible());
    EXPECT_FALSE(child<QListWidget>("serversList")->isVisible());
    saveScreenshot(widget.get(), QStringLiteral("dashboard_servers_empty"));
}
