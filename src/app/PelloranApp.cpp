#include "app/PelloranApp.h"

#include "BuildConfig.h"
#include "app/MenuCommands.h"
#include "app/UpdateController.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "common/WorkTracker.h"
#include "store/KeychainSecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "store/StoreFiles.h"
#include "ui/Alerts.h"
#include "ui/KeyboardContextMenu.h"
#include "ui/PlainText.h"
#include "ui/main/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QWindow>

#include <algorithm>

namespace {
const char* const kDatabaseErrorMessage =
    "Pelloran could not open its database. The app is running with a temporary in-memory store \u2014 your "
    "organizations will not be saved.\n\nYou can reset the database to fix this, but existing data will be lost.";
const char* const kDatabaseInUseMessage =
    "Pelloran could not open its database because another program is using it. The app is running with a "
    "temporary in-memory store \u2014 your organizations will not be saved.\n\nYour database was left as it is. "
    "Quit the other program, then restart Pelloran.";
// %1: why the store could not be opened, a clause such as "the folder \u2026 is not writable".
const char* const kDatabaseUnavailableMessage =
    "Pelloran could not open its database: %1. The app is running with a temporary in-memory store \u2014 your "
    "organizations will not be saved.\n\nOnce this is fixed, restart Pelloran.";
} // namespace

PelloranApp::PelloranApp(Options options, QObject* parent) : QObject(parent), m_options(std::move(options)) {
    m_dataFolder = m_options.dataFolder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                                  : m_options.dataFolder;
    if (!m_options.settings)
        m_ownedSettings = std::make_unique<Settings>();
    Settings* settings = m_options.settings ? m_options.settings : m_ownedSettings.get();

    const QString path = QDir(m_dataFolder).filePath(QStringLiteral("default.store"));
    QString error;
    m_store = m_options.openStore ? m_options.openStore(path, &error)
                                  : Store::openFile(path, &error, MigrationPlan::standard(), &m_databaseFailure);
    if (!m_store) {
        qCCritical(lcData, "Database creation failed: %s. Falling back to in-memory store.", qPrintable(error));
        m_store = Store::openInMemory();
        m_databaseFailed = true;
        m_databaseError = error;
    }

    m_context.store = m_store.get();
    m_context.settings = settings;
    m_context.clock = &Clock::system();
    m_context.sleeper = &Sleeper::real();

    if (m_options.secrets) {
        m_context.secrets = m_options.secrets;
    } else {
        m_secrets = std::make_unique<KeychainSecretStore>();
        m_context.secrets = m_secrets.get();
    }
    if (m_options.endpoints)
        m_context.endpoints = *m_options.endpoints;
    m_updates = UpdateController::create(QString::fromUtf8(BuildConfig::kUpdateFeedUrl),
                                         QString::fromUtf8(BuildConfig::kVersion));
    MenuCommands::Options commands;
    commands.updates = m_updates.get();
    m_commands = std::make_unique<MenuCommands>(commands);

    KeyboardContextMenu::install();
    if (m_options.quitAfterLastWindow)
        QGuiApplication::setQuitOnLastWindowClosed(false);
    // Queued: the work's own code is still unwinding when the tracker turns idle, and a window that closes is
    // still being torn down. Without quitAfterLastWindow these end the application only after "Quit".
    connect(&WorkTracker::process(), &WorkTracker::idle, this, &PelloranApp::quitWhenDone, Qt::QueuedConnection);
    connect(qApp, &QGuiApplication::lastWindowClosed, this, &PelloranApp::quitWhenDone, Qt::QueuedConnection);
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &PelloranApp::noteActivated);
}

PelloranApp::~PelloranApp() = default;

MainWindow* PelloranApp::newWindow() {
    auto* window = new MainWindow(m_context);
    ++m_openWindows;
    connect(window, &QObject::destroyed, this, [this] {
        --m_openWindows;
        QMetaObject::invokeMethod(this, &PelloranApp::quitWhenDone, Qt::QueuedConnection);
    });
    m_windows.append(window);
    installWindowCommands(window);
    connect(window, &MainWindow::appeared, this, [this, w = QPointer<MainWindow>(window)] {
        if (m_databaseFailed && w)
            showDatabaseError(w);
    });
    window->show();
    return window;
}

void PelloranApp::noteActivated(QWindow* activated) {
    if (!activated)
        return;
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto it = std::find_if(windows.cbegin(), windows.cend(),
                                 [activated](const QWidget* w) { return w->windowHandle() == activated; });
    if (it == windows.cend())
        return;
    // A sheet or an alert counts for the main window it belongs to; the user guide for none.
    for (QWidget* w = *it; w; w = w->parentWidget()) {
        if (auto* main = qobject_cast<MainWindow*>(w)) {
            m_windows.removeIf([main](const QPointer<MainWindow>& p) { return !p || p == main; });
            m_windows.append(main);
            return;
        }
    }
}

MainWindow* PelloranApp::mostRecentWindow() const {
    for (auto it = m_windows.crbegin(); it != m_windows.crend(); ++it)
        if (*it && (*it)->isVisible())
            return *it;
    return nullptr;
}

void PelloranApp::bringForward() {
    MainWindow* window = mostRecentWindow();
    if (!window) {
        // Only the user guide is open, or every window has closed while work they started goes on.
        newWindow();
        qCInfo(lcGeneral, "Another start of Pelloran: opened a new main window");
        return;
    }
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
    // A sheet or alert that holds the window is where the user carries on.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        bool holdsWindow = modal->windowModality() == Qt::ApplicationModal;
        for (QWidget* w = modal->parentWidget(); w && !holdsWindow; w = w->parentWidget())
            holdsWindow = w == window;
        if (holdsWindow) {
            modal->raise();
            modal->activateWindow();
        }
    }
    qCInfo(lcGeneral, "Another start of Pelloran: brought a main window forward");
}

void PelloranApp::quitApplication() {
    // Later starts no longer hand themselves over to this copy: they wait for it to go and take its place.
    emit ending();
    if (m_options.quit)
        m_options.quit();
    else
        QCoreApplication::quit();
}

void PelloranApp::quit() {
    // The same end as closing every window by hand: each window goes, and the work they leave under way
    // keeps the application until it has ended (quitWhenDone). Dialogs and alerts go with their window.
    // No window refuses to close, so Quit never stops halfway with some windows gone: no window of ours
    // overrides its close, and an alert without a window always has a button Escape stands for (a single
    // button or a rejecting one), which QMessageBox needs to accept a close.
    m_quitRequested = true;
    QList<QPointer<QWidget>> open;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->parentWidget())
            open.append(w);
    // Closing one window may take another with it, hence the guards.
    for (const QPointer<QWidget>& w : std::as_const(open))
        if (w)
            w->close();
    QMetaObject::invokeMethod(this, &PelloranApp::quitWhenDone, Qt::QueuedConnection);
}

void PelloranApp::quitWhenDone() {
    if (!m_options.quitAfterLastWindow && !m_quitRequested)
        return;
    if (m_quitting || m_openWindows > 0 || !WorkTracker::process().isIdle())
        return;
    // The user guide (or an alert of its own) keeps the application, as any open window does.
    const QWidgetList windows = QApplication::topLevelWidgets();
    if (std::any_of(windows.cbegin(), windows.cend(), [](const QWidget* w) { return w->isVisible(); }))
        return;
    m_quitting = true;
    quitApplication();
}

void PelloranApp::installWindowCommands(MainWindow* window) {
    QMenu* file = window->fileMenu();
    QAction* first = file->actions().value(0);
    auto* newWindowAction = new QAction(QStringLiteral("New Window"), file);
    newWindowAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(newWindowAction, &QAction::triggered, this, [this] { newWindow(); });
    file->insertAction(first, newWindowAction);
    file->addSeparator();
    QAction* close = file->addAction(QStringLiteral("Close Window"));
    close->setShortcut(QKeySequence::Close);
    connect(close, &QAction::triggered, window, &QWidget::close);
    QAction* quitAction = file->addAction(QStringLiteral("Quit"));
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitAction->setMenuRole(QAction::QuitRole);
    connect(quitAction, &QAction::triggered, this, &PelloranApp::quit);
    m_commands->install(window->menuBar(), window);
}

QMessageBox* PelloranApp::showDatabaseError(MainWindow* window) {
    // A warning, not a critical stop: the app goes on working on the in-memory store.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Database Error"),
                                QStringLiteral("Database Error"), QMessageBox::NoButton, window);
    box->setObjectName(QStringLiteral("databaseErrorAlert"));
    switch (m_databaseFailure) {
    case Store::OpenFailure::Refused:
        box->setInformativeText(QString::fromUtf8(kDatabaseErrorMessage));
        break;
    case Store::OpenFailure::InUse:
        box->setInformativeText(QString::fromUtf8(kDatabaseInUseMessage));
        break;
    case Store::OpenFailure::Unavailable:
        box->setInformativeText(QString::fromUtf8(kDatabaseUnavailableMessage).arg(m_databaseError));
        break;
    }
    makePlainText(box);
    widenAlert(box);
    // A store in use or out of reach may be sound: removing it would lose everything in it for nothing.
    QPushButton* reset = m_databaseFailure == Store::OpenFailure::Refused
                             ? box->addButton(QStringLiteral("Reset Database"), QMessageBox::AcceptRole)
                             : nullptr;
    QPushButton* carryOn = box->addButton(QStringLiteral("Continue Anyway"), QMessageBox::RejectRole);
    // The store that failed may be intact, or open in another running copy: no key deletes it.
    box->setDefaultButton(carryOn);
    box->setEscapeButton(carryOn);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box, reset, w = QPointer<MainWindow>(window)](int) {
        if (reset && box->clickedButton() == reset)
            resetDatabase(w);
    });
    box->open();
    return box;
}

void PelloranApp::resetDatabase(QWidget* parent) {
    if (!m_databaseFailed || m_databaseFailure != Store::OpenFailure::Refused) {
        qCWarning(lcData, "Database reset refused: the store was not judged damaged");
        return;
    }
    const StoreFilesRemoval removal = removeStoreFiles(m_dataFolder);
    if (!removal.succeeded) {
        qCWarning(lcData, "Database reset failed: %s: %s", qPrintable(removal.failedFile), qPrintable(removal.reason));
        showAlert(parent, QStringLiteral("Database Reset Failed"),
                  QStringLiteral("Pelloran could not remove \u201C%1\u201D: %2. The database was not reset.")
                      .arg(removal.failedFile, removal.reason));
        return;
    }
    showAlert(parent, QStringLiteral("Database Reset"),
              QStringLiteral("The database has been cleared. Please restart Pelloran."),
              [self = QPointer<PelloranApp>(this)] {
                  if (self)
                      self->quitApplication();
              });
}
