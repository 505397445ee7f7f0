/*
 * Runs the whole application object against a scratch folder and checks what a user meets: a
 * healthy store, a store that cannot be opened, the choices on its alert, and quitting. What lies
 * in the folder when start() is called decides how the store opens, so a test that needs a failure
 * plants the bad file first. Tests then click buttons, press keys or trigger menu actions, and use
 * waitUntil for results that arrive through the event loop. The quit callback counts instead of
 * ending the process, so a test can check both when and how often the application asked to end.
 */
#include "app/MenuCommands.h"
#include "app/PelloranApp.h"
#include "app/UpdateController.h"
#include "common/WorkTracker.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/Alerts.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <optional>

#include <gtest/gtest.h>

namespace {

// The fatal assertion leaves this helper and not the test that called it, so the test goes on
// after a failed open. The QFile destructor closes the file on return, so the bytes are written
// out before the application looks at them.
void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The settings path is built from the folder, so folder must stay declared before settings. The
// application gets a pointer to settings and a callback that holds this, so the fixture must
// outlive it: tests declare the fixture first, and locals are destroyed in reverse order.
struct AppFixture {
    QString folder = makeScratchFolder();
    Settings settings{QDir(folder).filePath("settings.conf")};
    int quits = 0;

    std::unique_ptr<PelloranApp> start(bool quitAfterLastWindow = false) {
        PelloranApp::Options o;
        o.dataFolder = folder;
        o.settings = &settings;
        // Counting keeps the test process alive, and a count also exposes a second request to
        // quit, which a flag would hide.
        o.quit = [this] { ++quits; };
        o.quitAfterLastWindow = quitAfterLastWindow;
        return std::make_unique<PelloranApp>(o);
    }
};

TEST(App, HealthyStoreOpensFromDiskWithoutAlert) {
    AppFixture f;
    auto app = f.start();
    EXPECT_FALSE(app->databaseFailed());
    EXPECT_FALSE(app->store().isInMemory());
    MainWindow* w = app->newWindow();
    processEvents();
    EXPECT_EQ(visibleMessageBox(w), nullptr);
    QStringList menus;
    for (QAction* a : w->menuBar()->actions())
        menus.append(a->text());
    EXPECT_EQ(menus, (QStringList{"&File", "&View", "&Organization", "&Help"}));
    QStringList file;
    for (QAction* a : w->fileMenu()->actions())
        file.append(a->text());
    // The empty string is the separator, whose action has no text. The whole list is compared, so
    // an added, missing or moved entry fails as well.
    EXPECT_EQ(file, (QStringList{"New Window", "", "Close Window", "Quit"}));
    saveScreenshot(w, "main-window-empty");
    w->close();
}

TEST(App, UnreadableStoreFallsBackToMemoryAndEveryWindowShowsTheAlert) {
    AppFixture f;
    // A run of 'x' bytes is no database, so the open fails. The file has to be there before
    // start(), because databaseFailed() is read as soon as that returns.
    writeFile(QDir(f.folder).filePath("default.store"), QByteArray(8192, 'x'));
    auto app = f.start();
    ASSERT_TRUE(app->databaseFailed());
    EXPECT_TRUE(app->store().isInMemory());
    // The fallback store works normally.
    Item it;
    it.id = QUuid::createUuid();
    it.name = "Acme";
    EXPECT_TRUE(app->store().insertItem(it));

    MainWindow* first = app->newWindow();
    // The alert comes up through the event loop and not inside newWindow(), so it is waited for;
    // the fatal form guards the pointer used below.
    ASSERT_TRUE(waitUntil([&] { return visibleMessageBox(first) != nullptr; }));
    QMessageBox* box = visibleMessageBox(first);
    EXPECT_EQ(box->text(), "Database Error");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_TRUE(box->informativeText().startsWith(QString::fromUtf8(
        "Pelloran could not open its database. The app is running with a temporary in-memory store \u2014")));
    ASSERT_NE(messageBoxButton(box, "Reset Database"), nullptr);
    ASSERT_NE(messageBoxButton(box, "Continue Anyway"), nullptr);
    saveScreenshot(box, "database-error-alert");
    messageBoxButton(box, "Continue Anyway")->click();
    processEvents();
    EXPECT_EQ(visibleMessageBox(first), nullptr);
    EXPECT_EQ(f.quits, 0);

    // The first window's alert was already answered. A new alert here shows that the answer holds
    // for one window and is not remembered for the application.
    MainWindow* second = app->newWindow();
    EXPECT_TRUE(waitUntil([&] { return visibleMessageBox(second) != nullptr; }));
    first->close();
    second->close();
    // The windows' dashboard sync of "Acme" is still reading the keyring: it ends before its store goes.
    drainWorkInFlight();
}

// The store that failed to open may be intact or in use by another running copy: Return and Escape on the
// alert, pressed where the keyboard is, continue without it and leave its files as they are.
TEST(App, ReturnAndEscapeOnTheDatabaseErrorAlertKeepTheStoreFiles) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        AppFixture f;
        const QDir dir(f.folder);
        writeFile(dir.filePath("default.store"), QByteArray(8192, 'x'));
        writeFile(dir.filePath("default.store-wal"), "wal");
        writeFile(dir.filePath("default.store-shm"), "shm");
        auto app = f.start();
        ASSERT_TRUE(app->databaseFailed());
        MainWindow* w = app->newWindow();
        ASSERT_TRUE(waitUntil([&] { return visibleMessageBox(w, "Database Error") != nullptr; }));
        QMessageBox* box = visibleMessageBox(w, "Database Error");
        // The key goes to the widget that holds the focus inside the alert, as a real key press
        // would. If the focus sat on "Reset Database", Return would press it and the file check
        // below would fail. Without a focus widget the box itself gets the key.
        QWidget* focus = box->focusWidget();
        QTest::keyClick(focus ? focus : box, key);
        EXPECT_EQ(visibleMessageBox(w), nullptr);
        // QDir sorts by name unless told otherwise, which gives the plain name, then -shm, then
        // -wal. Names are compared here, not contents.
        EXPECT_EQ(dir.entryList({"default.store*"}, QDir::Files),
                  (QStringList{"default.store", "default.store-shm", "default.store-wal"}));
        EXPECT_EQ(f.quits, 0);
        w->close();
    }
}

TEST(App, ResetRemovesExactlyTheThreeStoreFilesThenQuits) {
    AppFixture f;
    const QDir dir(f.folder);
    writeFile(dir.filePath("default.store"), QByteArray(8192, 'x'));
    writeFile(dir.filePath("default.store-wal"), "wal");
    // No -shm file: a missing companion is fine.
    writeFile(dir.filePath("other.txt"), "keep");
    auto app = f.start();
    MainWindow* w = app->newWindow();
    ASSERT_TRUE(waitUntil([&] { return visibleMessageBox(w) != nullptr; }));
    messageBoxButton(visibleMessageBox(w), "Reset Database")->click();
    // The first alert may still be the visible box for a moment, so the wait checks the title text
    // too and not just that some box is there.
    ASSERT_TRUE(waitUntil([&] {
        QMessageBox* b = visibleMessageBox(w);
        return b && b->text() == "Database Reset";
    }));
    QMessageBox* done = visibleMessageBox(w);
    EXPECT_EQ(done->informativeText(), "The database has been cleared. Please restart Pelloran.");
    EXPECT_FALSE(dir.exists("default.store"));
    EXPECT_FALSE(dir.exists("default.store-wal"));
    EXPECT_TRUE(dir.exists("other.txt"));
    // Checked before and after the click: the count goes from 0 to 1, so the request to quit comes
    // from confirming the message and not from the reset itself.
    EXPECT_EQ(f.quits, 0);
    messageBoxButton(done, "OK")->click();
    processEvents();
    EXPECT_EQ(f.quits, 1);
    w->close();
}

TEST(App, ResetThatCannotRemoveAFileSaysSoAndDoesNotQuit) {
    AppFixture f;
    const QDir dir(f.folder);
    writeFile(dir.filePath("default.store"), QByteArray(8192, 'x'));
    auto app = f.start();
    ASSERT_TRUE(app->databaseFailed());
    // A folder in place of the write-ahead log cannot be removed as a file.
    ASSERT_TRUE(dir.mkpath("default.store-wal/inner"));
    MainWindow* w = app->newWindow();
    ASSERT_TRUE(waitUntil([&] { return visibleMessageBox(w) != nullptr; }));
    messageBoxButton(visibleMessageBox(w), "Reset Database")->click();
    ASSERT_TRUE(waitUntil([&] {
        QMessageBox* b = visibleMessageBox(w);
        return b && b->text() == "Database Reset Failed";
    }));
    // The message has to name the file that stayed behind, so that the user can tell which one to
    // deal with.
    EXPECT_TRUE(visibleMessageBox(w)->informativeText().contains("default.store-wal"));
    messageBoxButton(visibleMessageBox(w), "OK")->click();
    processEvents();
    EXPECT_EQ(f.quits, 0);
    w->close();
}

// A store out of reach (here a link to a disk that is not there) may be sound: the alert says why it could not be
// opened and offers no reset.
TEST(App, AStoreOutOfReachIsNotOfferedForReset) {
    AppFixture f;
    const QDir dir(f.folder);
    // The link is created although its target does not exist, which leaves an entry named
    // default.store that leads nowhere.
    ASSERT_TRUE(QFile::link(dir.filePath("gone/pelloran.db"), dir.filePath("default.store")));
    auto app = f.start();
    ASSERT_TRUE(app->databaseFailed());
    // This reason is what sets the case apart from the unreadable file in the tests above, where
    // the alert does offer the reset.
    EXPECT_EQ(app->databaseFailure(), Store::OpenFailure::Unavailable);
    MainWindow* w = app->newWindow();
    ASSERT_TRUE(waitUntil([&] { return visibleMessageBox(w, "Database Error") != nullptr; }));
    QMessageBox* box = visibleMessageBox(w, "Database Error");
    EXPECT_TRUE(box->informativeText().startsWith(
        QStringLiteral("Pelloran could not open its database: the store file %1 is a link to %2, which cannot be "
                       "reached")
            .arg(dir.filePath("default.store"), dir.filePath("gone/pelloran.db"))))
        << box->informativeText().toStdString();
    EXPECT_EQ(messageBoxButton(box, "Reset Database"), nullptr);
    ASSERT_NE(messageBoxButton(box, "Continue Anyway"), nullptr);
    messageBoxButton(box, "Continue Anyway")->click();
    w->close();
}

// Finds an entry one level below the menu bar, or returns null. Texts are compared as stored,
// mnemonic included: "&File" matches where "File" would not. Bar actions without a menu of their
// own are passed over.
QAction* menuAction(QMenuBar* bar, const QString& menu, const QString& item) {
    for (QAction* m : bar->actions())
        if (m->text() == menu && m->menu())
            for (QAction* a : m->menu()->actions())
                if (a->text() == item)
                    return a;
    return nullptr;
}

// Shift+F10 on the organization list opens the current organization's menu, as the Menu key does.
TEST(App, ShiftF10OpensTheOrganizationMenu) {
    AppFixture f;
    auto app = f.start();
    for (const char* name : {"Acme", "Globex"}) {
        Item item;
        item.id = QUuid::createUuid();
        item.name = QString::fromLatin1(name);
        ASSERT_TRUE(app->store().insertItem(item));
    }
    QPointer<MainWindow> w = app->newWindow();
    auto* list = w->findChild<QListWidget*>(QStringLiteral("organizationList"));
    // The rows are filled in through the event loop, so the list may still be empty when the
    // window is returned.
    ASSERT_TRUE(waitUntil([&] { return list->count() == 2; }));
    list->setFocus();
    // The second row is chosen on purpose: a menu that acted on the first row regardless would
    // open Acme and fail the check for Globex.
    list->setCurrentRow(1);
    // The window may own several menus, so the right one is told by being visible and by its first
    // entry. Null means that it is not open.
    const auto openMenu = [&]() -> QMenu* {
        for (QMenu* m : w->findChildren<QMenu*>())
            if (m->isVisible() && !m->actions().isEmpty() && m->actions().first()->text() == "Edit Settings")
                return m;
        return nullptr;
    };
    QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    processEvents();
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    // Opened by key, the menu has no mouse position to go by and appears at the middle of the
    // current row. visualItemRect() is in viewport coordinates, so the point is mapped through the
    // viewport and not through the list.
    EXPECT_EQ(menu->pos(), list->viewport()->mapToGlobal(list->visualItemRect(list->item(1)).center()));
    // "Edit Settings" opens the sheet of the organization the keyboard is on.
    menu->actions().first()->trigger();
    processEvents();
    ASSERT_TRUE(w->state().editingOrganization);
    EXPECT_EQ(w->state().editingOrganization->name, QStringLiteral("Globex"));
    w->close();
    drainWorkInFlight();
}

// Ctrl+Q ends the application as closing its last window does: every window (the user guide too) closes
// at once, and the application ends only after the work left under way has ended. Without
// quitAfterLastWindow (tests that drive windows themselves) only "Quit" ends it that way.
TEST(App, QuitClosesEveryWindowAndEndsOnlyAfterWorkInFlight) {
    for (const bool quitAfterLastWindow : {true, false}) {
        SCOPED_TRACE(quitAfterLastWindow ? "quit after the last window" : "windows driven by the test");
        AppFixture f;
        auto app = f.start(quitAfterLastWindow);
        QPointer<MainWindow> first = app->newWindow();
        QPointer<MainWindow> second = app->newWindow();
        QAction* quit = menuAction(first->menuBar(), QStringLiteral("&File"), QStringLiteral("Quit"));
        ASSERT_NE(quit, nullptr);
        EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        menuAction(first->menuBar(), QStringLiteral("&Help"), QStringLiteral("User Guide"))->trigger();
        const auto visibleWindows = [] {
            int n = 0;
            for (const QWidget* w : QApplication::topLevelWidgets())
                n += w->isVisible() ? 1 : 0;
            return n;
        };
        // Two main windows and the guide make three. The guide must be counted here, or its
        // closing below would prove nothing.
        ASSERT_EQ(visibleWindows(), 3);

        // Stands for work under way for as long as the token lives. The optional allows it to be
        // ended at a chosen moment, by reset().
        std::optional<WorkTracker::Token> work(WorkTracker::process().begin());
        // Qt matches a shortcut against the active window, so the key press would be lost if it
        // came before the activation.
        first->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == first; }));
        QTest::keyClick(first, Qt::Key_Q, Qt::ControlModifier);
        // A QPointer turns null when its object is destroyed, so this waits for the windows to be
        // deleted and not merely hidden.
        ASSERT_TRUE(waitUntil([&] { return !first && !second; }));
        EXPECT_EQ(app->openWindows(), 0);
        EXPECT_EQ(visibleWindows(), 0);
        // Gives a premature quit time to show itself; without it the check for 0 could pass just
        // by being early.
        processEvents(20);
        EXPECT_EQ(f.quits, 0) << "ended while work was under way";

        work.reset();
        ASSERT_TRUE(waitUntil([&] { return f.quits > 0; }));
        // The wait above ends at the first request. One more round of events lets a second one
        // arrive, which the check for exactly 1 would catch.
        processEvents();
        EXPECT_EQ(f.quits, 1);
        app.reset();
    }
    // This flag belongs to the one application object that the tests of a process share. Qt's
    // default of true is put back so that later tests do not inherit another value.
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

// Quit closes windows one after another, so a window that refused would leave the others gone and the
// application running. Alerts without a window are the ones that could: each must give way to Quit.
TEST(App, QuitClosesAlertsThatHaveNoWindow) {
    AppFixture f;
    auto app = f.start(true);
    QPointer<MainWindow> window = app->newWindow();
    UpdateCheckResult newer;
    newer.outcome = UpdateCheckResult::Outcome::UpdateAvailable;
    newer.latestVersion = QStringLiteral("99.0");
    newer.releaseUrl = QUrl(QStringLiteral("https://example.invalid/release"));
    UpdateCheckResult current;
    current.outcome = UpdateCheckResult::Outcome::UpToDate;
    // All four are shown with a null parent, so no window takes them along when it closes.
    // QPointers are kept because quitting may delete the boxes.
    const QList<QPointer<QMessageBox>> alerts{
        MenuCommands::showAbout(nullptr), presentUpdateCheckResult(nullptr, newer, QStringLiteral("1.0")),
        presentUpdateCheckResult(nullptr, current, QStringLiteral("1.0")),
        showAlert(nullptr, QStringLiteral("Update Check Failed"), QStringLiteral("No answer."))};
    // Without this the check after quitting could pass for alerts that were never on screen.
    for (const QPointer<QMessageBox>& alert : alerts)
        ASSERT_TRUE(alert && alert->isVisible());

    app->quit();
    ASSERT_TRUE(waitUntil([&] { return f.quits > 0; }));
    EXPECT_FALSE(window);
    for (const QPointer<QMessageBox>& alert : alerts)
        EXPECT_TRUE(!alert || !alert->isVisible());
    app.reset();
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

} // namespace
