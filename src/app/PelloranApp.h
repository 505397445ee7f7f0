#pragma once

#include "api/AppContext.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class MainWindow;
class MenuCommands;
class QMessageBox;
class SecretStore;
class Settings;
class Store;
class UpdateController;

// The application: opens the one store (falling back to memory), opens main windows and owns the
// "Database Error" alert with the database reset.
class PelloranApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString dataFolder;                 // where "default.store" lives; empty: the per-user data folder
        Settings* settings = nullptr;       // empty: the user's settings
        std::function<void()> quit;         // how the reset ends the application; empty: quit the event loop
        std::function<std::unique_ptr<Store>(const QString& path, QString* error)> openStore; // for tests
    };

    explicit PelloranApp(Options options, QObject* parent = nullptr);
    ~PelloranApp() override;

    bool databaseFailed() const { return m_databaseFailed; }
    Store& store() { return *m_store; }
    const AppContext& context() const { return m_context; }
    QString dataFolder() const { return m_dataFolder; }

    // Opens a new independent main window and shows it.
    MainWindow* newWindow();
    // The alert shown on the given window while the store is the in-memory fallback.
    QMessageBox* showDatabaseError(MainWindow* window);
    // Removes the store files, tells the user and quits; reports a failure instead of claiming success.
    void resetDatabase(QWidget* parent);

private:
    void installWindowCommands(MainWindow* window);

    Options m_options;
    QString m_dataFolder;
    std::unique_ptr<Settings> m_ownedSettings;
    std::unique_ptr<Store> m_store;
    AppContext m_context;
    bool m_databaseFailed = false;
    std::unique_ptr<SecretStore> m_secrets;
    std::unique_ptr<UpdateController> m_updates; // null when no usable update feed is configured
    std::unique_ptr<MenuCommands> m_commands;
};
