#pragma once

#include "refresh/AutoRefreshSettings.h"

#include <functional>

class QMenu;
class QObject;

// What the "Auto Refresh" menu needs of its window.
struct AutoRefreshMenuHost {
    AutoRefreshSettings* settings = nullptr;
    std::function<QList<Item>()> organizations; // the window's list, store order, as it stands when asked
    NextRunMap* nextRunByOrgID = nullptr;
    std::function<void()> runAutoRefreshNow;
    QObject* receiver = nullptr; // the actions' context: they die with it
};

// Fills `menu` afresh: "Cadence", "Notify On Completion", "Digest Notifications", "Quiet Hours", the three
// per-organization submenus and, while organizations are scheduled, "Run Auto Refresh Now".
void populateAutoRefreshMenu(QMenu* menu, const AutoRefreshMenuHost& host);
