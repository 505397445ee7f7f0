// One running copy per data folder: a second start of the program hands itself over to the running copy, which
// brings a window forward. The program itself runs here (build/src/pelloran), each start in a process of its own
// with the data folder the test gives it; what a copy did is read from its log on the general category.
#include "app/SingleInstance.h"
#include "app/PelloranApp.h"
#include "common/WorkTracker.h"
#include "store/Settings.h"
#include "support/TestSupport.h"
#include "ui/main/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLockFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

const QString kProgram = QStringLiteral(PELLORAN_BINARY_DIR "/src/pelloran");
const QString kBroughtForward = QStringLiteral("Another start of Pelloran: brought a main window forward");

// The data folder of a copy started with XDG_DATA_HOME = `dataHome`.
QString dataFolder(const QString& dataHome) {
    return QDir(dataHome).filePath(QStringLiteral("Pelloran"));
}

// The process that holds the data folder's lock, or 0.
qint64 lockOwner(const QString& dataHome) {
    QLockFile lock(QDir(dataFolder(dataHome)).filePath(QStringLiteral("pelloran.lock")));
    qint64 pid = 0;
    QString host;
    QString application;
    return lock.getLockInfo(&pid, &host, &application) ? pid : 0;
}

// One start of the program, offscreen, in the private session the suite runs in, with its own data folder.
class Start {
public:
    explicit Start(const QString& dataHome) : m_dataHome(dataHome) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("org.pelloran.Pelloran.general=true"));
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(kProgram, QStringList());
        m_process.waitForStarted(120'000);
    }
    // A copy still running at the end is a running copy: the socket it leaves, killed, goes with it.
    ~Start() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(120'000);
            QLocalServer::removeServer(
                SingleInstance::serverName(QFileInfo(dataFolder(m_dataHome)).canonicalFilePath()));
        }
    }
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

    QProcess& process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }
    bool ended() const { return m_process.state() == QProcess::NotRunning; }
    // All it has written so far, read from the pipe now rather than when the event loop next looks.
    QString output() {
        while (m_process.state() == QProcess::Running && m_process.waitForReadyRead(0)) {
        }
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    // Until this start holds the folder's lock (it is the running copy) or has ended.
    bool becomesRunningCopy(const QString& dataHome) {
        return waitUntil([&] { return ended() || lockOwner(dataHome) == pid(); }) && !ended();
    }
    // Until this start has ended by handing itself over: exit code 0.
    bool handsOver() {
        return waitUntil([&] { return ended(); }) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }
    // Until this copy says it brought a window forward `times` times in all.
    bool broughtForward(qsizetype times) {
        return waitUntil([&] { return ended() || output().count(kBroughtForward) >= times; }) &&
               output().count(kBroughtForward) == times;
    }

private:
    QString m_dataHome;
    QProcess m_process;
    QString m_output;
};

} // namespace

// A second start with the data folder of a running copy brings that copy's window forward and ends, leaving one
// process. A copy with another data folder is a running copy of its own, and the starts for its folder go to it.
TEST(SingleInstance, ASecondStartHandsItselfOverAndCopiesForOtherFoldersStayApart) {
    ASSERT_TRUE(QFileInfo(kProgram).isExecutable()) << "build the program first: " << qPrintable(kProgram);
    const QString one = makeScratchFolder();
    const QString other = makeScratchFolder();
    Start first(one);
    ASSERT_TRUE(first.becomesRunningCopy(one)) << qPrintable(first.output());

    Start second(one);
    ASSERT_TRUE(second.handsOver()) << qPrintable(second.output());
    EXPECT_TRUE(first.broughtForward(1)) << qPrintable(first.output());
    EXPECT_FALSE(first.ended()) << qPrintable(first.output());

    Start apart(other);
    ASSERT_TRUE(apart.becomesRunningCopy(other)) << qPrintable(apart.output());
    Start forApart(other);
    ASSERT_TRUE(forApart.handsOver()) << qPrintable(forApart.output());
    EXPECT_TRUE(apart.broughtForward(1)) << qPrintable(apart.output());
    EXPECT_FALSE(first.ended());
    EXPECT_EQ(first.output().count(kBroughtForward), 1) << qPrintable(first.output());
}

// A running copy that was killed leaves its lock file and its socket behind: the next start takes its place,
// and the start after that is handed over to it.
TEST(SingleInstance, AStartAfterTheRunningCopyWasKilledTakesItsPlace) {
    ASSERT_TRUE(QFileInfo(kProgram).isExecutable()) << "build the program first: " << qPrintable(kProgram);
    const QString home = makeScratchFolder();
    {
        Start killed(home);
        ASSERT_TRUE(killed.becomesRunningCopy(home)) << qPrintable(killed.output());
        const QString socket = SingleInstance::serverName(QFileInfo(dataFolder(home)).canonicalFilePath());
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socket); })) << qPrintable(socket);
        killed.process().kill();
        ASSERT_TRUE(killed.process().waitForFinished(120'000));
        EXPECT_TRUE(QFileInfo::exists(socket));
    }
    Start next(home);
    ASSERT_TRUE(next.becomesRunningCopy(home)) << qPrintable(next.output());
    Start after(home);
    ASSERT_TRUE(after.handsOver()) << qPrintable(after.output());
    EXPECT_TRUE(next.broughtForward(1)) << qPrintable(next.output());
}

// A start while the running copy ends is refused by it, waits for it to go and then is the running copy itself,
// with its own window: it never ends without one. The ending copy is this test, so the moment is its to choose.
TEST(SingleInstance, AStartWhileTheRunningCopyEndsWaitsForItAndTakesItsPlace) {
    ASSERT_TRUE(QFileInfo(kProgram).isExecutable()) << "build the program first: " << qPrintable(kProgram);
    const QString home = makeScratchFolder();
    auto ending = std::make_unique<SingleInstance>(dataFolder(home));
    ASSERT_EQ(ending->start(), SingleInstance::Outcome::Running);
    int handedOver = 0;
    int refused = 0;
    QObject::connect(ending.get(), &SingleInstance::anotherStart, [&] { ++handedOver; });
    QObject::connect(ending.get(), &SingleInstance::startRefused, [&] { ++refused; });
    ending->stopTakingStarts();

    Start next(home);
    ASSERT_TRUE(waitUntil([&] { return refused > 0 || next.ended(); })) << qPrintable(next.output());
    EXPECT_FALSE(next.ended()) << qPrintable(next.output());
    ending.reset();
    ASSERT_TRUE(next.becomesRunningCopy(home)) << qPrintable(next.output());
    EXPECT_EQ(handedOver, 0);
    EXPECT_TRUE(next.output().contains(QStringLiteral("is ending: this start waits to take its place")))
        << qPrintable(next.output());

    Start after(home);
    ASSERT_TRUE(after.handsOver()) << qPrintable(after.output());
    EXPECT_TRUE(next.broughtForward(1)) << qPrintable(next.output());
}

// A running copy that does not answer (busy, or hung) is waited for, and said so, but never joined by a second copy
// on the same store; once it answers, it takes the start over. Here the running copy is this test, whose event loop
// stands still until the start has said that it waits.
TEST(SingleInstance, AStartWaitsForARunningCopyThatDoesNotAnswer) {
    ASSERT_TRUE(QFileInfo(kProgram).isExecutable()) << "build the program first: " << qPrintable(kProgram);
    const QString home = makeScratchFolder();
    SingleInstance busy(dataFolder(home));
    ASSERT_EQ(busy.start(), SingleInstance::Outcome::Running);
    int handedOver = 0;
    QObject::connect(&busy, &SingleInstance::anotherStart, [&] { ++handedOver; });

    Start next(home);
    // Reads the start's output without running this process's event loop.
    const QString waits = QStringLiteral("does not answer: this start waits for it to answer or end");
    while (!next.output().contains(waits) && next.process().waitForReadyRead(120'000)) {
    }
    ASSERT_TRUE(next.output().contains(waits)) << qPrintable(next.output());
    EXPECT_FALSE(next.ended());
    EXPECT_EQ(lockOwner(home), QCoreApplication::applicationPid());

    ASSERT_TRUE(waitUntil([&] { return handedOver > 0 || next.ended(); }));
    EXPECT_TRUE(next.handsOver()) << qPrintable(next.output());
    EXPECT_EQ(handedOver, 1);
}

namespace {
QAction* userGuideAction(MainWindow* window) {
    for (QAction* menu : window->menuBar()->actions())
        if (menu->menu() && menu->text() == QLatin1String("&Help"))
            for (QAction* item : menu->menu()->actions())
                if (item->text() == QLatin1String("User Guide"))
                    return item;
    return nullptr;
}
} // namespace

// What the running copy does for another start: the main window used last comes to the front, with the sheet
// that holds it; with no main window open (only the user guide, or all closed while work they started goes on),
// a new one opens, and the application still ends once it closes and the work is done.
TEST(SingleInstance, AnotherStartBringsTheMainWindowUsedLastForwardOrOpensOne) {
    const QString folder = makeScratchFolder();
    Settings settings(QDir(folder).filePath(QStringLiteral("settings.conf")));
    int quits = 0;
    PelloranApp::Options options;
    options.dataFolder = folder;
    options.settings = &settings;
    options.quit = [&] { ++quits; };
    options.quitAfterLastWindow = true;
    auto app = std::make_unique<PelloranApp>(options);
    const auto activate = [](QWidget* w) {
        w->activateWindow();
        return waitUntil([w] { return QApplication::activeWindow() == w; });
    };

    QPointer<MainWindow> first = app->newWindow();
    QPointer<MainWindow> second = app->newWindow();
    ASSERT_TRUE(activate(second));
    ASSERT_TRUE(activate(first));
    // The user guide is not a main window: using it changes nothing.
    QAction* guideAction = userGuideAction(first);
    ASSERT_NE(guideAction, nullptr);
    guideAction->trigger();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() && QApplication::activeWindow() != first; }));
    QWidget* guide = QApplication::activeWindow();
    ASSERT_EQ(QString::fromLatin1(guide->metaObject()->className()), QStringLiteral("UserGuideWindow"));
    app->bringForward();
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == first; }));
    EXPECT_EQ(app->openWindows(), 2);

    // A sheet on the window used last is where the user carries on.
    ASSERT_TRUE(activate(second));
    auto* sheet = new QMessageBox(QMessageBox::Information, QStringLiteral("Sheet"), QStringLiteral("Sheet"),
                                  QMessageBox::Ok, second);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    ASSERT_TRUE(activate(sheet));
    ASSERT_TRUE(activate(guide));
    app->bringForward();
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == sheet; }));
    EXPECT_EQ(app->openWindows(), 2);

    // Only the user guide is open.
    first->close();
    second->close();
    ASSERT_TRUE(waitUntil([&] { return app->openWindows() == 0; }));
    app->bringForward();
    EXPECT_EQ(app->openWindows(), 1);

    // Every window closed while work goes on.
    guide->close();
    std::optional<WorkTracker::Token> work(WorkTracker::process().begin());
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<MainWindow*>(w))
            w->close();
    ASSERT_TRUE(waitUntil([&] { return app->openWindows() == 0; }));
    processEvents();
    app->bringForward();
    EXPECT_EQ(app->openWindows(), 1);
    processEvents();
    EXPECT_EQ(quits, 0);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<MainWindow*>(w))
            w->close();
    work.reset();
    EXPECT_TRUE(waitUntil([&] { return quits > 0; }));
    app.reset();
    QGuiApplication::setQuitOnLastWindowClosed(true);
    drainWorkInFlight();
}
