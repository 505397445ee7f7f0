#pragma once

#include "app/UserGuideWindow.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QMenu;
class QMenuBar;
class QMessageBox;
class QWidget;
class UpdateController;

// The Help menu every main window carries: "About Pelloran", "Check for Updates...", "User Guide" and
// "Open Logs Folder".
// One object serves all windows; it outlives them.
class MenuCommands : public QObject {
    Q_OBJECT
public:
    using FolderOpener = std::function<bool(const QUrl&)>;

    struct Options {
        UpdateController* updates = nullptr; // none: updates are disabled and the item is shown disabled
        FolderOpener openFolder;             // empty: QDesktopServices::openUrl
        QString userGuideResource = QStringLiteral(":/README.md");
        QString logsFolder; // empty: defaultLogsFolder()
    };

    explicit MenuCommands(Options options, QObject* parent = nullptr);
    ~MenuCommands() override;

    // "Pelloran" inside the per-user application data folder.
    static QString defaultLogsFolder();

    // Adds the Help menu to `bar`; alerts of its actions are shown over `window`.
    QMenu* install(QMenuBar* bar, QWidget* window);

    // The "About Pelloran" box: name, version and what the application is for. Opened, not run.
    static QMessageBox* showAbout(QWidget* parent);
    // Shows the bundled user guide, or the "User Guide Not Found" alert.
    void openUserGuide(QWidget* parent);
    // Creates the logs folder when missing and opens it, or shows the "Couldn't Open Logs Folder" alert.
    // True when the folder was handed to the opener.
    bool openLogsFolder(QWidget* parent);

    // The guide window, while one is open.
    UserGuideWindow* userGuideWindow() const { return m_guide; }

private:
    Options m_options;
    QPointer<UserGuideWindow> m_guide;
};
