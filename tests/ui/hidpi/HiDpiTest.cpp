// Scale 2 on a 1440 x 900 laptop screen, which leaves windows 720 x 450 of room: the dashboard's drawn
// images are sharp, and every window and sheet opens inside the screen with all its controls in reach. A
// 2560 x 1440 monitor beside it (1280 x 720 at scale 2) has room for the sizes the windows are made for. The scale and
// the screens are set before the application starts (the test entry creates it), so they hold for this whole program.
#include "api/MSPDevice.h"
#include "common/Clock.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceListModel.h"
#include "support/TestSupport.h"
#include "support/ui/MainWindowFixture.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardToolbar.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/dashboard/DeviceDetailsPane.h"
#include "ui/dashboard/DeviceFilterProxy.h"
#include "ui/main/EditOrgSheet.h"
#include "ui/main/MainWindow.h"
#include "ui/search/GlobalSearchSheet.h"
#include "ui/search/SearchResultList.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSplitter>
#include <QTableView>

#include <gtest/gtest.h>

#include <qpa/qplatformnativeinterface.h>

namespace {
// The offscreen platform reads its screens from a file named in the platform's options.
struct LaptopScreen {
    LaptopScreen()
        : path(QDir::temp().filePath(
              QStringLiteral("pelloran-laptop-screen-%1.json").arg(QCoreApplication::applicationPid()))) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        // The platform takes the screens in the order of their names: the laptop's comes first, as primary.
        file.write(R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1440, "height": 900,
                                    "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
                                   {"name": "monitor", "x": 1440, "y": 0, "width": 2560, "height": 1440,
                                    "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        file.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
        written = true;
    }
    ~LaptopScreen() { QFile::remove(path); }
    QString path;
    bool written = false;
};
const LaptopScreen kLaptopScreen;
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
    ASSERT_DOUBLE_EQ(qApp->devicePixelRatio(), 2.0);

    DeviceDetailsPane inspector;
    inspector.resize(320, 700);
    inspector.show();
    inspector.showDevice(phone(), {}, {}, {}, {});
    processEvents();
    const QPixmap symbol = inspector.iconLabel()->pixmap();
    EXPECT_DOUBLE_EQ(symbol.devicePixelRatio(), 2.0);
    EXPECT_EQ(symbol.size(), QSize(96, 96));
    saveScreenshot(&inspector, QStringLiteral("dashboard_inspector_scale2"));

    ManualClock clock;
    DeviceListModel list(&clock);
    DeviceFilterProxy model;
    model.setDeviceList(&list);
    MSPDevice unassigned = phone();
    unassigned.serialNumber = QStringLiteral("SER2");
    unassigned.mdmStatus = QStringLiteral("UNASSIGNED");
    list.setDevices({phone(), unassigned});
    for (int row = 0; row < 2; ++row) {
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

// The dashboard's toolbar buttons carry line symbols, as the main window's toolbar does: drawn at the
// screen's density in the theme's text colour, not the style's small bitmaps scaled up.
TEST(HiDpi, TheDashboardToolbarSymbolsAreDrawnAtTheScreensDensity) {
    DashboardToolbar toolbar;
    toolbar.show();
    processEvents();
    const qreal dpr = toolbar.devicePixelRatioF();
    ASSERT_DOUBLE_EQ(dpr, 2.0);
    const QColor text = toolbar.palette().color(QPalette::WindowText);
    for (const char* name : {"loadDMSAction", "bulkAssignAction", "exportAction", "syncAction"}) {
        SCOPED_TRACE(name);
        auto* action = toolbar.findChild<QAction*>(QLatin1String(name));
        ASSERT_TRUE(action);
        const QPixmap symbol = action->icon().pixmap(toolbar.iconSize(), dpr);
        EXPECT_DOUBLE_EQ(symbol.devicePixelRatio(), dpr);
        EXPECT_EQ(symbol.deviceIndependentSize(), QSizeF(toolbar.iconSize()));
        // Every pixel the symbol covers fully is in the text colour; a bitmap brings shades of its own.
        const QImage image = symbol.toImage();
        QSet<QRgb> covered;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    covered.insert(image.pixel(x, y));
        EXPECT_EQ(covered, QSet<QRgb>{text.rgb()}) << covered.size() << " colours";
    }
    saveScreenshot(&toolbar, QStringLiteral("dashboard_toolbar_scale2"));
}

namespace {

QString describe(const QWidget* w) {
    const auto* button = qobject_cast<const QAbstractButton*>(w);
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName() +
           (button ? QStringLiteral(" \"") + button->text() + QLatin1Char('"') : QString());
}

std::string text(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

bool isControl(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractItemView*>(w);
}

// The scroll area that `w` sits in below `top`, when it scrolls in the direction(s) it would have to.
const QScrollArea* scrollingAncestor(const QWidget* w, const QWidget* top) {
    for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
        if (const auto* area = qobject_cast<const QScrollArea*>(p))
            return area;
    return nullptr;
}

// The window lies inside the screen's available area and can be made that small; every control stands
// inside the window, or in a scroll area that brings it into view (one that cannot scroll sideways holds
// no content wider than itself).
void expectFitsTheScreen(QWidget* top) {
    QWidget* window = top->window();
    const QRect area = window->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << describe(window).toStdString() << " at " << text(window->frameGeometry()) << " on " << text(area);
    const QSize least = window->minimumSize().expandedTo(window->minimumSizeHint());
    EXPECT_LE(least.width(), area.width()) << describe(window).toStdString();
    EXPECT_LE(least.height(), area.height()) << describe(window).toStdString();
    for (const QWidget* c : window->findChildren<QWidget*>()) {
        if (!c->isVisible() || !isControl(c) || qobject_cast<const QScrollBar*>(c))
            continue;
        if (const QScrollArea* scroll = scrollingAncestor(c, window)) {
            if (scroll->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && scroll->widget()) {
                EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width())
                    << describe(c).toStdString() << " in " << describe(scroll).toStdString();
            }
            continue;
        }
        const QRect r(c->mapTo(window, QPoint(0, 0)), c->size());
        EXPECT_TRUE(window->rect().contains(r))
            << describe(c).toStdString() << " at " << text(r) << " in " << text(window->rect());
    }
}

class ScreenFitTest : public MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        serveDevices(12, "C02FIT");
        server.setServers(servers({{"S1", "Main MDM"}}));
    }
};

} // namespace

TEST_F(ScreenFitTest, EveryWindowAndSheetOpensInsideTheLaptopScreen) {
    ASSERT_TRUE(kLaptopScreen.written);
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 720, 450));
    openWindow();
    DashboardWidget* dashboard = window->dashboard();
    {
        SCOPED_TRACE("main window");
        expectFitsTheScreen(window);
        // A device's inspector takes its room from the table, not from the screen.
        const int width = window->width();
        dashboard->view()->setSelectedDeviceIDs({QStringLiteral("C02FIT1000")});
        processEvents();
        ASSERT_TRUE(dashboard->findChild<QWidget*>(QStringLiteral("inspector"))->isVisible());
        EXPECT_EQ(window->width(), width);
        expectFitsTheScreen(window);
        saveScreenshot(window, QStringLiteral("scale2_laptop_main_window"));
    }
    for (const Screen& screen : screens()) {
        SCOPED_TRACE(screen.name);
        QPointer<QWidget> top = screen.open();
        ASSERT_TRUE(top);
        processEvents();
        expectFitsTheScreen(top);
        if (auto* sheet = qobject_cast<GlobalSearchSheet*>(top.data())) {
            // Each result's "Open" stands whole inside its list.
            SearchResultListView* list = sheet->indexedList();
            ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount() > 0; }));
            const QRect open =
                SearchResultDelegate::openButtonRect(list->visualRect(list->model()->index(0, 0)), list->font());
            EXPECT_TRUE(list->viewport()->rect().contains(open))
                << text(open) << " in " << text(list->viewport()->rect());
        }
        saveScreenshot(top, QStringLiteral("scale2_laptop_") +
                                QString::fromLatin1(screen.name).remove(QLatin1Char('?')).replace(' ', '_'));
        closeScreen(screen, top);
    }
}

// The connection test's outcome is in sight once it comes, on the laptop too, where the edit sheet is
// shorter than its content and the outcome's line would be below its edge.
TEST_F(ScreenFitTest, TheConnectionTestsOutcomeComesIntoSight) {
    for (QScreen* screen : QGuiApplication::screens()) {
        SCOPED_TRACE(screen->name().toStdString());
        openWindow({}, screen);
        ASSERT_EQ(window->screen(), screen);
        auto* sheet = static_cast<EditOrgSheet*>(window->openEditSheet(orgA));
        ASSERT_TRUE(waitUntil([&] { return sheet->testButton()->isEnabled(); }));
        auto* scroll = sheet->findChild<QScrollArea*>();
        auto* outcome = sheet->findChild<QLabel*>(QStringLiteral("testResultText"));
        ASSERT_TRUE(scroll && outcome);
        sheet->testButton()->click();
        ASSERT_TRUE(waitUntil([&] { return sheet->testConnectionSuccess().has_value(); }));
        processEvents();
        const QRect shown(outcome->mapTo(scroll->viewport(), QPoint(0, 0)), outcome->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
            << "outcome at " << text(shown) << " in " << text(scroll->viewport()->rect());
        saveScreenshot(sheet, QStringLiteral("edit_organization_outcome_on_") + screen->name());
        sheet->close();
        delete window.data();
        processEvents();
    }
}

// The device list and the inspector are at least 600 and 280 wide where the screen has room for both beside
// the sidebar; on the laptop they give way, no further than 300 and 220, so that the window still fits. They
// are fitted to the screen the window opens on, and again whenever it moves to another one.
TEST_F(ScreenFitTest, TheDeviceListAndTheInspectorKeepTheirWidthsWhereTheScreenHasRoom) {
    QScreen* monitor = nullptr;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == QLatin1String("monitor"))
            monitor = screen;
    ASSERT_TRUE(monitor);
    QScreen* laptop = QGuiApplication::primaryScreen();
    const struct {
        const char* name;
        QScreen* screen;
        bool opens; // a new window opens there, or the one shown moves there
        bool room;
    } cases[] = {{"monitor", monitor, true, true},
                 {"moved to the laptop", laptop, false, false},
                 {"moved back to the monitor", monitor, false, true},
                 {"laptop", laptop, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.opens) {
            delete window.data();
            processEvents();
            openWindow({}, c.screen);
            window->dashboard()->view()->setSelectedDeviceIDs({QStringLiteral("C02FIT1000")});
        } else {
            window->move(c.screen->availableGeometry().topLeft());
        }
        processEvents();
        ASSERT_EQ(window->screen(), c.screen);
        auto* inspector = window->dashboard()->findChild<QWidget*>(QStringLiteral("inspector"));
        ASSERT_TRUE(inspector->isVisible());
        QWidget* list = static_cast<QSplitter*>(inspector->parentWidget())->widget(0);
        if (c.room) {
            EXPECT_EQ(list->minimumWidth(), 600);
            EXPECT_EQ(inspector->minimumWidth(), 280);
        } else {
            EXPECT_GE(list->minimumWidth(), 300);
            EXPECT_GE(inspector->minimumWidth(), 220);
        }
        if (c.opens) {
            expectFitsTheScreen(window);
        } else {
            // The window keeps its size until the window manager or the user makes it smaller, which its
            // least size allows once that has followed the panes' up through the layouts.
            const QSize area = c.screen->availableGeometry().size();
            const auto least = [&] { return window->minimumSize().expandedTo(window->minimumSizeHint()); };
            EXPECT_TRUE(waitUntil([&] { return least().width() <= area.width() && least().height() <= area.height(); }))
                << least().width() << " x " << least().height();
        }
        saveScreenshot(window, QStringLiteral("scale2_%1_main_window_inspector")
                                   .arg(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_'))));
    }
}

namespace {
// The offscreen platform's screens, replaced while the program runs as a desktop replaces them when a
// monitor is unplugged or plugged in: through the platform's own switch for it, which takes the whole list and
// tells the application of each screen that went or came.
QJsonArray platformScreens() {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    using Get = QJsonObject (*)(QPlatformNativeInterface*);
    const auto get = reinterpret_cast<Get>(native->nativeResourceForIntegration("configuration"));
    return get ? get(native).value(QStringLiteral("screens")).toArray() : QJsonArray();
}

bool setPlatformScreens(const QJsonArray& screens) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    using Get = QJsonObject (*)(QPlatformNativeInterface*);
    using Set = void (*)(const QJsonObject&, QPlatformNativeInterface*);
    const auto get = reinterpret_cast<Get>(native->nativeResourceForIntegration("configuration"));
    const auto set = reinterpret_cast<Set>(native->nativeResourceForIntegration("setConfiguration"));
    if (!get || !set)
        return false;
    QJsonObject configuration = get(native);
    configuration.insert(QStringLiteral("screens"), screens);
    set(configuration, native);
    processEvents();
    return true;
}

QJsonArray withoutScreen(const QJsonArray& screens, const QString& name) {
    QJsonArray kept;
    for (const QJsonValue& screen : screens)
        if (screen.toObject().value(QStringLiteral("name")).toString() != name)
            kept.append(screen);
    return kept;
}

QScreen* platformScreenNamed(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen;
    return nullptr;
}
} // namespace

// The laptop's lid is closed at a docking station while the window stays where it was: the laptop's screen
// goes, a 1024 x 768 one comes in its place, and Qt meanwhile moves the window to the monitor, which has room.
// The panes are fitted to the screen the window is on at the end, not kept at the monitor's widths (which would
// keep the window 1038 wide on a screen 1024 wide).
TEST_F(ScreenFitTest, TheDeviceListAndTheInspectorFollowAScreenReplacedUnderTheWindow) {
    const QJsonArray original = platformScreens();
    ASSERT_EQ(original.size(), 2);
    openWindow({}, QGuiApplication::primaryScreen());
    window->dashboard()->view()->setSelectedDeviceIDs({QStringLiteral("C02FIT1000")});
    processEvents();
    ASSERT_EQ(window->screen()->name(), QStringLiteral("laptop"));

    const QJsonObject dockScreen{{"name", "dock"},       {"x", 0},         {"y", 0},
                                 {"width", 2048},        {"height", 1536}, {"logicalDpi", 96},
                                 {"logicalBaseDpi", 96}, {"dpr", 1}};
    QJsonArray docked = withoutScreen(original, QStringLiteral("laptop"));
    docked.append(dockScreen);
    ASSERT_TRUE(setPlatformScreens(docked));
    QScreen* dock = platformScreenNamed(QStringLiteral("dock"));
    ASSERT_TRUE(dock);
    ASSERT_EQ(dock->availableGeometry().width(), 1024);

    auto* inspector = window->dashboard()->findChild<QWidget*>(QStringLiteral("inspector"));
    ASSERT_TRUE(inspector->isVisible());
    QWidget* list = static_cast<QSplitter*>(inspector->parentWidget())->widget(0);
    // The monitor's 600 and 280 with the sidebar beside them take 1038: the list gives way on the dock.
    processEvents(10);
    const QSize area = dock->availableGeometry().size();
    const QSize least = window->minimumSize().expandedTo(window->minimumSizeHint());
    EXPECT_LE(least.width(), area.width())
        << "list " << list->minimumWidth() << ", inspector " << inspector->minimumWidth();
    EXPECT_LE(least.height(), area.height());
    EXPECT_LT(list->minimumWidth(), 600);
    EXPECT_GE(list->minimumWidth(), 300);
    EXPECT_GE(inspector->minimumWidth(), 220);
    saveScreenshot(window, QStringLiteral("scale2_docked_main_window_inspector"));

    // The screens as the program started with them, the laptop first again (the primary one).
    delete window.data();
    processEvents();
    ASSERT_TRUE(setPlatformScreens(withoutScreen(original, QStringLiteral("monitor"))));
    ASSERT_TRUE(setPlatformScreens(original));
    ASSERT_EQ(QGuiApplication::primaryScreen()->name(), QStringLiteral("laptop"));
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
}
