/*
 * Tests the Help menu commands on a bare QMainWindow, without the application object. A Fixture
 * installs the commands into the window's menu bar and records the folders they would open; tests
 * trigger entries by their text or call the commands directly, then look at the resulting alert,
 * guide window or recorded address. The update tests follow a feed step by step: whether its
 * address is accepted, how its body is judged against the running version, how the result is
 * shown, and a check that fails over the network.
 */
#include "app/MenuCommands.h"
#include "BuildConfig.h"
#include "app/UpdateController.h"
#include "app/UserGuideWindow.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

namespace {

// The text must match exactly, trailing dots included. Null means there is no such entry.
QAction* actionNamed(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

// Options carries a plain pointer to the update controller, so a test creates the controller
// before the Fixture and it is destroyed after it. The recording callback holds this, so a Fixture
// has to stay where it was built. Declared after window and opened, commands is destroyed before
// both.
struct Fixture {
    QMainWindow window;
    QList<QUrl> opened;
    std::unique_ptr<MenuCommands> commands;
    QMenu* help = nullptr;

    explicit Fixture(MenuCommands::Options options = {}) {
        // Replaces whatever opener the test passed in, so no file manager starts. Returning true
        // reports success, which keeps the alert for a failed opening out of these tests.
        options.openFolder = [this](const QUrl& url) {
            opened.append(url);
            return true;
        };
        commands = std::make_unique<MenuCommands>(options);
        help = commands->install(window.menuBar(), &window);
        window.resize(640, 420);
        window.show();
    }
};

TEST(UpdateFeed, OnlyAnHttpsAddressWithoutThePlaceholderEnablesUpdates) {
    const struct {
        const char* url;
        bool usable;
    } cases[] = {
        {"", false},
        {"https://YOUR_SERVER/x", false},
        {"https://updates.example.com/YOUR_SERVER/feed.json", false},
        {"http://updates.example.com/feed.json", false},
        {"ftp://updates.example.com/feed.json", false},
        {"https:///feed.json", false},
        {"not a url", false},
        {"https://updates.example.com/your_server/feed.json", true}, // the placeholder check is case-sensitive
        {"https://updates.example.com/pelloran/feed.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const QString url = QString::fromLatin1(c.url);
        EXPECT_EQ(isUsableUpdateFeed(url), c.usable);

        // The same verdict has to show in three places: the predicate, create() returning null for
        // a refused address, and the menu entry, which stays in the menu but is disabled when the
        // controller is null.
        std::unique_ptr<UpdateController> updates = UpdateController::create(url, QStringLiteral("1.0.0"));
        EXPECT_EQ(updates != nullptr, c.usable);
        MenuCommands::Options options;
        options.updates = updates.get();
        Fixture f(options);
        QAction* check = actionNamed(f.help, QStringLiteral("Check for Updates..."));
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(check->isEnabled(), c.usable);
    }
}

TEST(UpdateFeed, FeedIsComparedByVersionAndOnlyLinksToSecurePages) {
    // Versions are compared number by number: 1.10.0 is newer than 1.9.3 because 10 is greater
    // than 9, although it sorts lower as text. 1.0 equals 1.0.0, so a missing part counts as zero.
    // The 2.0.0 rows are newer, yet fail for an http link or for none at all: a version without a
    // secure page is not offered.
    const struct {
        const char* body;
        const char* current;
        UpdateCheckResult::Outcome outcome;
    } cases[] = {
        {R"({"version": "1.10.0", "url": "https://example.com/r/1.10.0"})", "1.9.3",
         UpdateCheckResult::Outcome::UpdateAvailable},
        {R"({"version": "1.0", "url": "https://example.com/r"})", "1.0.0", UpdateCheckResult::Outcome::UpToDate},
        {R"({"version": "0.9.9", "url": "https://example.com/r"})", "1.0.0", UpdateCheckResult::Outcome::UpToDate},
        {R"({"version": "2.0.0", "url": "http://example.com/r"})", "1.0.0", UpdateCheckResult::Outcome::Failed},
        {R"({"version": "2.0.0"})", "1.0.0", UpdateCheckResult::Outcome::Failed},
        {R"({"version": "soon", "url": "https://example.com/r"})", "1.0.0", UpdateCheckResult::Outcome::Failed},
        {"<html>not a feed</html>", "1.0.0", UpdateCheckResult::Outcome::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const UpdateCheckResult r = evaluateUpdateFeed(QByteArray(c.body), QString::fromLatin1(c.current));
        EXPECT_EQ(r.outcome, c.outcome);
        // The first row is the one that expects an update, so its link and version can be written
        // out here.
        if (r.outcome == UpdateCheckResult::Outcome::UpdateAvailable) {
            EXPECT_EQ(r.releaseUrl, QUrl(QStringLiteral("https://example.com/r/1.10.0")));
            EXPECT_EQ(r.latestVersion, QStringLiteral("1.10.0"));
        }
        // The reason must never be empty, since a failure is reported to the user.
        if (r.outcome == UpdateCheckResult::Outcome::Failed) {
            EXPECT_FALSE(r.error.isEmpty());
        }
    }
}

// The version text comes from the feed: markup in it is shown as typed, never rendered or opened.
TEST(UpdateFeed, TheAvailableVersionIsShownLiterally) {
    QMainWindow window;
    window.show();
    UpdateCheckResult result;
    result.outcome = UpdateCheckResult::Outcome::UpdateAvailable;
    // Both a formatting tag and a link to a local file, so that rendering and link opening would
    // each show up.
    result.latestVersion = QStringLiteral(R"(2.0 <b>x</b><a href="file:///etc/passwd">y</a>)");
    result.releaseUrl = QUrl(QStringLiteral("https://releases.example/pelloran"));
    QMessageBox* box = presentUpdateCheckResult(&window, result, QStringLiteral("1.0.0"));
    ASSERT_NE(box, nullptr);
    const QString expected = QStringLiteral("Pelloran ") + result.latestVersion + QStringLiteral(" is available");
    EXPECT_EQ(box->text(), expected);
    // The box holds several labels, so the one with the message is found by its text. Counting the
    // matches keeps the loop from passing without having checked any label.
    int literal = 0;
    for (const QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text() != expected)
            continue;
        // Qt's default, AutoText, guesses from the content and would render this text as markup,
        // so the plain format has to be set explicitly.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->openExternalLinks());
        ++literal;
    }
    EXPECT_EQ(literal, 1);
    box->close();
}

TEST(UpdateFeed, TheCommandIsDisabledWhileACheckRunsAndReportsAFailure) {
    // Port 1 on loopback refuses at once: a failing check that never leaves the machine.
    std::unique_ptr<UpdateController> updates =
        UpdateController::create(QStringLiteral("https://127.0.0.1:1/feed.json"), QStringLiteral("1.0.0"));
    ASSERT_NE(updates, nullptr);
    MenuCommands::Options options;
    options.updates = updates.get();
    Fixture f(options);
    QAction* check = actionNamed(f.help, QStringLiteral("Check for Updates..."));
    ASSERT_TRUE(check->isEnabled());

    bool finished = false;
    // The flag is set inside the signal, and the wait below polls it while the event loop runs the
    // request.
    QObject::connect(updates.get(), &UpdateController::checkFinished, [&](const UpdateCheckResult& r) {
        finished = true;
        EXPECT_EQ(r.outcome, UpdateCheckResult::Outcome::Failed);
    });
    check->trigger();
    // Checked before any event is processed: the entry is disabled within the trigger itself,
    // which leaves no gap for starting a second check.
    EXPECT_FALSE(check->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_TRUE(check->isEnabled());
    QMessageBox* box = visibleMessageBox(&f.window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Update Check Failed"));
    box->close();
}

TEST(LogsFolder, AMissingFolderIsCreatedAndOpened) {
    const QString root = makeScratchFolder();
    MenuCommands::Options options;
    // Neither "data" nor "Pelloran" exists yet, so the command has to create the whole path and
    // not just its last folder.
    options.logsFolder = QDir(root).filePath(QStringLiteral("data/Pelloran"));
    Fixture f(options);

    actionNamed(f.help, QStringLiteral("Open Logs Folder"))->trigger();
    EXPECT_TRUE(QFileInfo(options.logsFolder).isDir());
    EXPECT_EQ(f.opened, QList<QUrl>{QUrl::fromLocalFile(options.logsFolder)});
    EXPECT_EQ(visibleMessageBox(&f.window), nullptr);

    // Opening again leaves the existing folder (and what is in it) alone.
    QFile keep(QDir(options.logsFolder).filePath(QStringLiteral("keep.txt")));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    // Called directly this time, for its return value. The second address recorded below shows
    // that a folder which already exists is still opened.
    EXPECT_TRUE(f.commands->openLogsFolder(&f.window));
    EXPECT_TRUE(keep.exists());
    EXPECT_EQ(f.opened.size(), 2);
}

TEST(LogsFolder, AFileInTheWayGetsTheAlertAndNothingIsOpened) {
    const QString root = makeScratchFolder();
    MenuCommands::Options options;
    // A plain file takes the folder's own path, so the folder can neither be found nor created
    // there.
    options.logsFolder = QDir(root).filePath(QStringLiteral("Pelloran"));
    QFile file(options.logsFolder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    Fixture f(options);

    EXPECT_FALSE(f.commands->openLogsFolder(&f.window));
    EXPECT_TRUE(f.opened.isEmpty());
    QMessageBox* box = visibleMessageBox(&f.window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Couldn't Open Logs Folder"));
    // The alert shows the path in the platform's notation, so the expected text is converted in
    // the same way.
    EXPECT_TRUE(box->informativeText().contains(QDir::toNativeSeparators(options.logsFolder)));
    saveScreenshot(box, "logs-folder-alert");
    box->close();
}

TEST(LogsFolder, DefaultsToPelloranInTheApplicationDataFolder) {
    // Looks at the path alone, so nothing is created in the real data folder of whoever runs the
    // test.
    const QString folder = MenuCommands::defaultLogsFolder();
    EXPECT_EQ(QFileInfo(folder).fileName(), QStringLiteral("Pelloran"));
    EXPECT_EQ(QFileInfo(folder).absolutePath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

TEST(UserGuide, OpensTheBundledGuideInTheViewerFromTheHelpMenu) {
    Fixture f;
    QAction* guide = actionNamed(f.help, QStringLiteral("User Guide"));
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(guide->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Slash)));
    EXPECT_TRUE(guide->shortcuts().contains(QKeySequence(Qt::Key_F1)));
    // Separators are written as "-" because their text is empty; this way the list also fixes
    // where the dividing line stands.
    const QStringList order = [&] {
        QStringList texts;
        for (QAction* a : f.help->actions())
            texts.append(a->isSeparator() ? QStringLiteral("-") : a->text());
        return texts;
    }();
    EXPECT_EQ(order, (QStringList{"About Pelloran", "Check for Updates...", "-", "User Guide", "Open Logs Folder"}));

    guide->trigger();
    UserGuideWindow* window = f.commands->userGuideWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(visibleMessageBox(&f.window), nullptr);
    // Two phrases from the guide show that its text was loaded and rendered, where a visible
    // window alone could be blank.
    const QString text = window->browser()->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Adding an organization")));
    EXPECT_TRUE(text.contains(QStringLiteral("Private key")));
    saveScreenshot(window, "user-guide");

    guide->trigger(); // a second request brings the same window forward
    EXPECT_EQ(f.commands->userGuideWindow(), window);
}

// Escape and Ctrl+W close the guide from wherever the keyboard is in it, the text included.
TEST(UserGuide, EscapeAndCtrlWCloseTheWindow) {
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(key.toString().toStdString());
        Fixture f;
        f.commands->openUserGuide(&f.window);
        // Closing may delete the window, so a QPointer is held and the check below accepts either
        // a deleted or a hidden guide.
        QPointer<UserGuideWindow> guide = f.commands->userGuideWindow();
        ASSERT_TRUE(guide);
        guide->activateWindow();
        guide->browser()->setFocus();
        // Focus arrives through the event loop. Sending the key earlier would not test the case
        // meant here, with the keyboard in the text.
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == guide->browser(); }));
        // The text browser gets the key first, so the test fails if the browser keeps it to
        // itself.
        QTest::keySequence(guide->browser(), key);
        processEvents();
        EXPECT_TRUE(!guide || !guide->isVisible());
        // Ctrl+W must end with the guide and not reach the window it was opened from.
        EXPECT_TRUE(f.window.isVisible());
    }
}

// "About Pelloran": name, version and purpose, literal, over the window without blocking it.
TEST(HelpMenu, AboutNamesTheApplicationItsVersionAndPurpose) {
    Fixture f;
    QAction* about = actionNamed(f.help, QStringLiteral("About Pelloran"));
    ASSERT_NE(about, nullptr);
    about->trigger();
    // The box is already there when trigger() returns, so the command shows it without waiting for
    // an answer.
    QMessageBox* box = visibleMessageBox(&f.window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("About Pelloran"));
    EXPECT_EQ(box->text(), QStringLiteral("Pelloran"));
    // The version is taken from the build configuration, so a new release does not break this
    // comparison.
    EXPECT_EQ(box->informativeText(),
              QStringLiteral("Version %1\n\nLooks after the devices of many Apple Business Manager and Apple School "
                             "Manager organizations at once.")
                  .arg(QString::fromLatin1(BuildConfig::kVersion)));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    saveScreenshot(box, "about-alert");
    QTest::keyClick(box, Qt::Key_Return);
    processEvents();
    EXPECT_EQ(visibleMessageBox(&f.window), nullptr);
}

TEST(UserGuide, AMissingGuideGetsTheNotFoundAlert) {
    MenuCommands::Options options;
    // A resource path that leads to nothing stands for a guide left out of the build.
    options.userGuideResource = QStringLiteral(":/no-such-guide.md");
    Fixture f(options);
    f.commands->openUserGuide(&f.window);
    // The failure must not leave an empty viewer behind: the alert is all that appears.
    EXPECT_EQ(f.commands->userGuideWindow(), nullptr);
    QMessageBox* box = visibleMessageBox(&f.window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("User Guide Not Found"));
    EXPECT_EQ(
        box->informativeText(),
        QStringLiteral("README.md was not found inside the app bundle.\n\nMake sure README.md is added to the app "
                       "target and included in Copy Bundle Resources."));
    box->close();
}

TEST(HelpMenu, RendersOffscreen) {
    Fixture f;
    // popup() returns at once, where exec() would hold the test until the menu closed.
    f.help->popup(f.window.mapToGlobal(QPoint(10, 30)));
    processEvents();
    ASSERT_TRUE(f.help->isVisible());
    EXPECT_EQ(f.help->title(), QStringLiteral("&Help"));
    // The entries in their order: the update check right after About, a separator between them and the rest;
    // without an update feed the check is there but cannot be chosen.
    QStringList entries;
    for (const QAction* a : f.help->actions())
        entries << (a->isSeparator() ? QStringLiteral("---")
                                     : a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (disabled)")));
    EXPECT_EQ(entries,
              (QStringList{QStringLiteral("About Pelloran"), QStringLiteral("Check for Updates... (disabled)"),
                           QStringLiteral("---"), QStringLiteral("User Guide"), QStringLiteral("Open Logs Folder")}));
    // Every entry has room of its own in the open menu, in that order.
    int below = -1;
    for (QAction* a : f.help->actions()) {
        const QRect r = f.help->actionGeometry(a);
        EXPECT_FALSE(r.isEmpty()) << a->text().toStdString();
        // QRect::bottom() is the last row inside the rectangle: an entry 20 high at 0 ends at 19,
        // and its neighbour starts at 20. An entry drawn over the previous one would start above
        // that and fail.
        EXPECT_GE(r.top(), below) << a->text().toStdString();
        below = r.bottom();
    }
    // Index 3 because the separator counts as an action too: About, the update check, the
    // separator, then the guide. shortcut() gives the first of its two shortcuts, the one the menu
    // shows, so their order matters.
    const QAction* guide = f.help->actions().at(3);
    EXPECT_EQ(guide->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Slash));
    saveScreenshot(f.help, "help-menu");
    // Closes the popup, which would otherwise go on taking mouse and keyboard input while it is
    // open.
    f.help->hide();
}

} // namespace
