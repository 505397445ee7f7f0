/*
 * Builds the Help menu of a window and carries out its entries. The constructor first fills in the
 * options left empty, so the actions can use the folder opener and the logs path without testing
 * them. Each call of install adds a separate menu to the given bar, while the guide window is
 * shared by all the menus of one object. Alerts go over the window whose menu was used.
 */
#include "app/MenuCommands.h"

#include "BuildConfig.h"
#include "app/UpdateController.h"
#include "app/UserGuideWindow.h"
#include "common/AppId.h"
#include "ui/Alerts.h"
#include "ui/PlainText.h"
#include "ui/Symbols.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QStandardPaths>

namespace {
const char* const kGuideMissingMessage =
    "README.md was not found inside the app bundle.\n\n"
    "Make sure README.md is added to the app target and included in Copy Bundle Resources.";
const char* const kPurpose = "Looks after the devices of many Apple Business Manager and Apple School Manager "
                             "organizations at once.";
} // namespace

MenuCommands::MenuCommands(Options options, QObject* parent) : QObject(parent), m_options(std::move(options)) {
    // The tests read m_options, not the parameter, which has already been moved from.
    if (!m_options.openFolder)
        m_options.openFolder = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (m_options.logsFolder.isEmpty())
        m_options.logsFolder = defaultLogsFolder();
}

// The guide has no parent to delete it. If the user closed it earlier, the guarded pointer is null
// and the delete does nothing.
MenuCommands::~MenuCommands() {
    // The guide is a top-level window of its own; it goes with the commands that opened it.
    delete m_guide.data();
}

QString MenuCommands::defaultLogsFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QString::fromLatin1(kAppName));
}

QMenu* MenuCommands::install(QMenuBar* bar, QWidget* window) {
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    // The actions capture a guarded pointer, so a window that has been destroyed reaches the
    // handlers as a null parent rather than a dangling one.
    QPointer<QWidget> owner(window);

    QAction* about = help->addAction(QStringLiteral("About %1").arg(QString::fromLatin1(kAppName)));
    // On macOS this role moves the entry from Help into the application menu.
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [owner] { showAbout(owner); });

    // The update check sits right after the application's own entry.
    QAction* check = help->addAction(QStringLiteral("Check for Updates..."));
    if (UpdateController* updates = m_options.updates) {
        // The signal reports only later changes, so the current state has to be set here once.
        check->setEnabled(updates->canCheckForUpdates());
        connect(updates, &UpdateController::canCheckForUpdatesChanged, check, &QAction::setEnabled);
        connect(check, &QAction::triggered, updates, [updates, owner] { updates->checkForUpdates(owner); });
    } else {
        check->setEnabled(false);
    }

    help->addSeparator();
    QAction* guide = help->addAction(QStringLiteral("User Guide"));
    // Shift+/ arrives as "?" on most layouts, so both forms of the chord are bound.
    guide->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Slash), QKeySequence(Qt::CTRL | Qt::Key_Question),
                         QKeySequence(Qt::Key_F1)});
    connect(guide, &QAction::triggered, this, [this, owner] { openUserGuide(owner); });

    QAction* logs = help->addAction(QStringLiteral("Open Logs Folder"));
    connect(logs, &QAction::triggered, this, [this, owner] { openLogsFolder(owner); });
    return help;
}

QMessageBox* MenuCommands::showAbout(QWidget* parent) {
    const QString name = QString::fromLatin1(kAppName);
    const QIcon icon = Symbols::applicationIcon();
    // The two-argument form of arg fills both places in one pass, so a percent sign in the version
    // text is not taken for a place marker.
    QMessageBox* box =
        showInformation(parent, QStringLiteral("About %1").arg(name), name,
                        QStringLiteral("Version %1\n\n%2")
                            .arg(QString::fromLatin1(BuildConfig::kVersion), QString::fromLatin1(kPurpose)),
                        icon.isNull() ? QPixmap() : icon.pixmap(64, 64));
    box->setObjectName(QStringLiteral("aboutAlert"));
    return box;
}

void MenuCommands::openUserGuide(QWidget* parent) {
    QFile file(m_options.userGuideResource);
    if (!file.open(QIODevice::ReadOnly)) {
        showAlert(parent, QStringLiteral("User Guide Not Found"), QString::fromLatin1(kGuideMissingMessage));
        return;
    }
    const QString markdown = QString::fromUtf8(file.readAll());
    // Closing the guide deletes it and clears m_guide, so the next request builds a new window.
    // While it is open, the same window is shown again with the text it was created with.
    if (!m_guide) {
        m_guide = new UserGuideWindow(markdown);
        m_guide->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_guide->show();
    m_guide->raise();
    m_guide->activateWindow();
}

bool MenuCommands::openLogsFolder(QWidget* parent) {
    const QString folder = m_options.logsFolder;
    const QString shown = QDir::toNativeSeparators(folder);
    const QFileInfo info(folder);
    QString error;
    // A plain file at the path gives the first message. A missing folder is created together with
    // its missing parents, and only a failure there gives the second. An existing folder leaves
    // the error empty, which counts as success below.
    if (info.exists() && !info.isDir())
        error = QStringLiteral("\u201C%1\u201D exists but is not a folder.").arg(shown);
    else if (!info.exists() && !QDir().mkpath(folder))
        error = QStringLiteral("The folder \u201C%1\u201D could not be created.").arg(shown);
    if (!error.isEmpty()) {
        showAlert(parent, QStringLiteral("Couldn't Open Logs Folder"), error);
        return false;
    }
    // Whether a file browser actually came up is not ours to know; the folder exists either way.
    m_options.openFolder(QUrl::fromLocalFile(folder));
    return true;
}
