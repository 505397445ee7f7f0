// The main window at a small size (900 x 600) with what it shows: the inspector takes its room from the
// table, the welcome screen's button shows its symbol, and the sidebar's status row gives its whole summary
// where it shows it shortened.
#include "support/ui/MainWindowFixture.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/PlainText.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/main/MainWindow.h"
#include "ui/main/RefreshStatusRow.h"
#include "ui/main/WelcomeView.h"

#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

class WindowLayoutTest : public MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        serveDevices(8, "C02WIN");
        server.setServers(servers({{"S1", "Main MDM"}}));
    }
};

} // namespace

TEST_F(WindowLayoutTest, TheInspectorOpensInsideA900By600Window) {
    openWindow(QSize(900, 600));
    ASSERT_EQ(window->size(), QSize(900, 600));
    window->dashboard()->view()->setSelectedDeviceIDs({QStringLiteral("C02WIN1000")});
    processEvents();
    ASSERT_TRUE(window->dashboard()->findChild<QWidget*>(QStringLiteral("inspector"))->isVisible());
    EXPECT_EQ(window->size(), QSize(900, 600));
    EXPECT_LE(window->minimumSizeHint().width(), 900);
    saveScreenshot(window, QStringLiteral("window_900x600_inspector"));

    // The sheets over it, at their own sizes inside the screen.
    for (const char* name : {"diagnostics", "search"}) {
        SCOPED_TRACE(name);
        const Screen sheet = screenNamed(name);
        QPointer<QWidget> top = sheet.open();
        ASSERT_TRUE(top);
        processEvents();
        saveScreenshot(top, QStringLiteral("window_900x600_") + QString::fromLatin1(name));
        closeScreen(sheet, top);
    }
}

TEST_F(WindowLayoutTest, TheWelcomeButtonShowsItsPlus) {
    WelcomeView welcome;
    welcome.resize(800, 900);
    welcome.show();
    processEvents();
    QPushButton* add = welcome.addButton();
    const QImage icon = add->icon().pixmap(QSize(36, 36)).toImage();
    // The plus is cut out of the disc, so the button's own colour shows through it; the disc is drawn.
    EXPECT_EQ(qAlpha(icon.pixel(18, 18)), 0);
    EXPECT_EQ(qAlpha(icon.pixel(18, 4)), 255);
    EXPECT_EQ(QColor(icon.pixel(18, 4)).rgb() | 0xff000000u, QColor(Qt::white).rgb());
    saveScreenshot(&welcome, QStringLiteral("welcome_add_button"));
}

TEST_F(WindowLayoutTest, TheStatusRowGivesItsWholeSummary) {
    RefreshStatusRow row;
    const QString summary = QStringLiteral("Auto-refresh every 15 min \u2022 2 org(s) \u2022 Last run 5 min. ago "
                                           "\u2022 Refreshed 1 of 2 organization indexes. Failed: 1 (<b>Bravo</b>).");
    row.setSummary(summary, QStringLiteral("Refreshed 1 of 2 organization indexes. Failed: 1 (<b>Bravo</b>)."));
    row.resize(200, 48);
    row.show();
    processEvents();
    auto* text = row.findChild<QLabel*>(QStringLiteral("refreshStatusText"));
    ASSERT_NE(text->text().simplified(), summary);
    // Over the symbol as over the text, and as plain text (the organization's name is no markup).
    EXPECT_EQ(row.toolTip(), plainToolTip(summary));
    EXPECT_EQ(text->toolTip(), plainToolTip(summary));
    // The text is named by the whole summary; its description says nothing more (not the same words again,
    // nor the tooltip's markup). The row, which has no name, describes itself by it.
    EXPECT_EQ(row.accessibleDescription(), summary);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(text);
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->text(QAccessible::Name), summary);
    EXPECT_TRUE(iface->text(QAccessible::Description).trimmed().isEmpty())
        << iface->text(QAccessible::Description).toStdString();
}
