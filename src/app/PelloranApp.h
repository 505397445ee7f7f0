#pragma once

#include "common/AppContext.h"
#include "store/Store.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class MainWindow;
class MenuCommands;
class QMessageBox;
class QWindow;
class SecretStore;
class Settings;
class UpdateController;

// The application: opens the one store (falling back to memory), opens main windows and owns the
// "Database Error" alert with the database reset.
class PelloranApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString dataFolder;           // where "default.store" lives; empty: the per-user data folder
        Settings* settings = nullptr; // empty: the user's settings
        std::function<void()> quit;   // how the application ends; empty: quit the event loop
        // Ends the application once its last main window has closed and the work that outlives windows
        // (refresh runs, refetches, bulk runs, a closing window's digest) has ended. Off for tests that
        // drive windows themselves.
        bool quitAfterLastWindow = false;
        std::function<std::unique_ptr<Store>(const QString& path, QString* error)> openStore; // for tests
        SecretStore* secrets = nullptr;        // for tests; empty: the keyring
        std::optional<ApiEndpoints> endpoints; // for tests; empty: the production API
    };

    explicit PelloranApp(Options options, QObject* parent = nullptr);
    ~PelloranApp() override;

    bool databaseFailed() const { return m_databaseFailed; }
    // Why the store on disk was not opened, while databaseFailed().
    Store::OpenFailure databaseFailure() const { return m_databaseFailure; }
    Store& store() { return *m_store; }
    const AppContext& context() const { return m_context; }
    QString dataFolder() const { return m_dataFolder; }

    // Opens a new independent main window and shows it.
    MainWindow* newWindow();
    // Another start of the application asked for a window: the most recently used main window comes to the front
    // (with the sheet or alert that holds it), or a new one opens when none is open.
    void bringForward();
    // The alert shown on the given window while the store is the in-memory fallback. It offers the reset only
    // for a store judged by what it holds; one that is in use or could not be reached is never offered for removal.
    QMessageBox* showDatabaseError(MainWindow* window);
    // Removes the store files, tells the user and quits; reports a failure instead of claiming success. Does
    // nothing unless the store was judged by what it holds.
    void resetDatabase(QWidget* parent);

    // "Quit": closes every window; the application ends once the work they leave under way has ended.
    void quit();

    // Main windows open now.
    int openWindows() const { return m_openWindows; }

signals:
    // The application is about to end: from now on it takes no more windows.
    void ending();

private:
    void installWindowCommands(MainWindow* window);
    void noteActivated(QWindow* window);
    MainWindow* mostRecentWindow() const;
    void quitApplication();
    // Quits when no main window is left, no other window is shown and no tracked work is under way.
    void quitWhenDone();

    Options m_options;
    QString m_dataFolder;
    std::unique_ptr<Settings> m_ownedSettings;
    std::unique_ptr<Store> m_store;
    AppContext m_context;
    bool m_databaseFailed = false;
    Store::OpenFailure m_databaseFailure = Store::OpenFailure::Refused;
    QString m_databaseError;
    int m_openWindows = 0;
    QList<QPointer<MainWindow>> m_windows; // least recently used first
    bool m_quitting = false;
    bool m_quitRequested = false; // "Quit" was chosen: end once windows and work are gone
    std::unique_ptr<SecretStore> m_secrets;
    std::unique_ptr<UpdateController> m_updates; // null when no usable update feed is configured
    std::unique_ptr<MenuCommands> m_commands;
};
