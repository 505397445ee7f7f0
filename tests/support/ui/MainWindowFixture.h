#pragma once

#include "dashboard/DashboardFixture.h"

#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class MainWindow;
class QScreen;
class QWidget;

// The dashboard fixture's two organizations in a shown main window: the peer serves the devices a test
// asks for, and the window has started and synced its first organization before the test goes on.
class MainWindowFixture : public DashboardFixture {
protected:
    // A window, sheet or alert, and how a user brings it up over the main window.
    struct Screen {
        const char* name;
        // Brings the screen up and returns its top widget, or null when it did not come up.
        std::function<QWidget*()> open;
        // Stops what opening it set going, once it is closed.
        std::function<void()> after = {};
    };

    void TearDown() override;

    // The peer serves `count` devices, serials <prefix>1000, <prefix>1001, ..., each on the next of
    // `serverIDs` in turn.
    void serveDevices(int count, const std::string& serialPrefix, const std::vector<std::string>& serverIDs = {"S1"});
    // Shows the main window (at `size` when one is given, on `screen` when one is given) and waits until its
    // startup and first sync end.
    MainWindow* openWindow(QSize size = {}, QScreen* screen = nullptr);

    // Every sheet, alert and window a user brings up over the main window. The search finds the served
    // devices.
    std::vector<Screen> screens();
    Screen screenNamed(const char* name);
    // Closes what the screen brought up, topmost first, back to the main window.
    void closeScreen(const Screen& shown, QWidget* top);

    QPointer<MainWindow> window;

private:
    qsizetype m_deviceCount = 0;
    QString m_serialPrefix;
};
