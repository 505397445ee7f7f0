/*
 * Runs a real main window against a test server and supplies the screens that can be opened over
 * it. serveDevices records the count and serial prefix that openWindow later waits for and the
 * search screen types in, so it comes before openWindow. screens() only builds deferred openers;
 * they work on the shared window pointer and need it set by the time they run. A test calls a
 * screen's open, examines the returned widget, then hands both to closeScreen.
 */
#include "support/ui/MainWindowFixture.h"

#include "app/UserGuideWindow.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/diagnostics/SyncDiagnosticsSheet.h"
#include "ui/main/MainWindow.h"
#include "ui/main/OrganizationSheet.h"
#include "ui/search/GlobalSearchSheet.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>

void MainWindowFixture::TearDown() {
    // The window was built on the base fixture's context, so it goes before the base teardown. A
    // derived fixture may have deleted it already; the QPointer is then null and this delete does
    // nothing.
    delete window.data();
    processEvents();
    DashboardFixture::TearDown();
}

void MainWindowFixture::serveDevices(int count, const std::string& serialPrefix,
                                     const std::vector<std::string>& serverIDs) {
    std::vector<std::string> list;
    // With count 30, prefix C02ACC and servers S2, S1, device A0 is C02ACC1000 on S2, A1 is
    // C02ACC1001 on S1, A2 is on S2 again, giving 15 each. The modulo needs at least one server
    // ID.
    for (int i = 0; i < count; ++i)
        list.push_back(device("A" + std::to_string(i), serialPrefix + std::to_string(1000 + i),
                              serverIDs.at(size_t(i) % serverIDs.size())));
    server.setDevices(list);
    m_deviceCount = count;
    m_serialPrefix = QString::fromStdString(serialPrefix);
}

MainWindow* MainWindowFixture::openWindow(QSize size, QScreen* screen) {
    window = new MainWindow(context);
    // The spy exists before show(), so a startupFinished emitted while showing is counted too.
    QSignalSpy started(window.data(), &MainWindow::startupFinished);
    if (screen) {
        window->setScreen(screen);
        window->move(screen->availableGeometry().topLeft());
    }
    // A default QSize is invalid, which leaves the window at its own size.
    if (size.isValid())
        window->resize(size);
    window->show();
    EXPECT_TRUE(waitUntil([&] { return started.count() > 0; }));
    // The dashboard is tested for null first, as it is read through on each poll. A timeout only
    // records a failure, so the window is still returned.
    EXPECT_TRUE(waitUntil([&] {
        return window->dashboard() && window->dashboard()->view()->deviceList().devices().size() == m_deviceCount &&
               !window->dashboard()->view()->isLoading();
    }));
    processEvents();
    return window;
}

std::vector<MainWindowFixture::Screen> MainWindowFixture::screens() {
    const auto diagnostics = [this] {
        window->diagnosticsAction()->trigger();
        return static_cast<SyncDiagnosticsSheet*>(visibleChild(window, "SyncDiagnosticsSheet"));
    };
    const auto dashboardAction = [this](const char* action, const char* sheet) {
        DashboardWidget* dashboard = window->dashboard();
        dashboard->findChild<QAction*>(QString::fromLatin1(action))->trigger();
        return visibleChild(dashboard, sheet);
    };
    return {
        {"add organization", [this]() -> QWidget* { return window->openAddSheet(); }},
        {"edit organization", [this]() -> QWidget* { return window->openEditSheet(orgA); }},
        {"search",
         [this]() -> QWidget* {
             // Indexed mode is chosen before the text is set. The prefix matches every served
             // device, so rows appear only if at least one was served.
             GlobalSearchSheet* sheet = window->openGlobalSearchSheet();
             sheet->modeButton(SearchMode::Indexed)->click();
             sheet->searchField()->setText(m_serialPrefix);
             // The index is built in slices between other events: a busy machine may show the rows a while later.
             auto* results = sheet->findChild<QAbstractItemView*>(QStringLiteral("indexedResults"));
             EXPECT_TRUE(results && waitUntil([results] { return results->model()->rowCount() > 0; }));
             return sheet;
         }},
        {"diagnostics", [=]() -> QWidget* { return diagnostics(); }},
        {"passphrase",
         [=]() -> QWidget* {
             SyncDiagnosticsSheet* sheet = diagnostics();
             sheet->headerButton(QStringLiteral("Export Encrypted Bundle"))->click();
             return visibleChild(sheet, "EncryptedBundleDialog");
         }},
        {"bulk assign", [=] { return dashboardAction("bulkAssignAction", "BulkAssignSheet"); }},
        {"export options", [=] { return dashboardAction("exportAction", "ExportOptionsSheet"); }},
        {"fetch progress",
         [this]() -> QWidget* {
             window->dashboard()->view()->progress().setGenerating(true);
             return visibleChild(window->dashboard(), "FetchProgressSheet");
         },
         // Closing the sheet only asks the run to stop; the sheet goes once the run has ended.
         [this] { window->dashboard()->view()->progress().setGenerating(false); }},
        {"Sync Error",
         [this]() -> QWidget* {
             window->dashboard()->view()->reportError(
                 QStringLiteral("Failed to load devices: API Error: Service unavailable."));
             return visibleMessageBox(window->dashboard(), QStringLiteral("Sync Error"));
         }},
        {"Refresh Summary",
         [this]() -> QWidget* {
             window->presentRefreshSummary(QStringLiteral("Refreshed 2 of 2 organization indexes."));
             return visibleMessageBox(window, QStringLiteral("Refresh Summary"));
         }},
        {"Reset All Counters?",
         [=]() -> QWidget* {
             SyncDiagnosticsSheet* sheet = diagnostics();
             sheet->headerButton(QStringLiteral("Reset All Counters"))->click();
             return visibleMessageBox(sheet, QStringLiteral("Reset All Counters?"));
         }},
        {"user guide",
         []() -> QWidget* {
             // The guide has no parent to free it; with WA_DeleteOnClose, the close() in
             // closeScreen does.
             auto* guide = new UserGuideWindow(QStringLiteral("# Guide\n\nText."));
             guide->setAttribute(Qt::WA_DeleteOnClose);
             guide->show();
             return guide;
         }},
    };
}

MainWindowFixture::Screen MainWindowFixture::screenNamed(const char* name) {
    for (Screen& s : screens())
        if (qstrcmp(s.name, name) == 0)
            return s;
    ADD_FAILURE() << "no screen named " << name;
    // The opener returns null, so a caller's check on the widget fails normally; calling an empty
    // std::function would throw.
    return {name, [] { return nullptr; }};
}

void MainWindowFixture::closeScreen(const Screen& shown, QWidget* top) {
    // Closing may delete the widget, and the guard then turns null.
    QPointer<QWidget> guard = top;
    // An alert over a modal sheet takes two rounds, alert first. The limit keeps a modal that
    // stays open after close() from looping forever.
    for (int i = 0; i < 3; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            break;
        modal->close();
        processEvents();
    }
    if (guard && guard != window.data())
        guard->close();
    // Runs even when the sheet is still up, since ending the run is what removes the progress
    // sheet.
    if (shown.after)
        shown.after();
    processEvents();
}
