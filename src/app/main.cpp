#include "BuildConfig.h"
#include "app/PelloranApp.h"
#include "app/SingleInstance.h"
#include "common/AppId.h"
#include "common/Log.h"
#include "ui/Contrast.h"
#include "ui/FocusRingStyle.h"
#include "ui/Symbols.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char* argv[]) {
    // No organization level: the data folder is ~/.local/share/Pelloran. Settings, the keyring service and
    // the log categories are scoped by the application id instead.
    QApplication::setOrganizationName(QString());
    QApplication::setApplicationName(QString::fromLatin1(kAppName));
    QApplication::setApplicationVersion(QString::fromLatin1(BuildConfig::kVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(kAppId));
    QApplication app(argc, argv);
    app.setStyle(new FocusRingStyle);
    // Secondary text of the theme, at its usual half strength, is too faint to read on some backgrounds.
    QApplication::setPalette(Contrast::readablePalette(QApplication::palette()));
    // Named by the application id, as the desktop entry and the installed icon are.
    QApplication::setWindowIcon(Symbols::applicationIcon());
    // One process per data folder: its windows share the one store and see each other's changes. A second start
    // brings the running copy's window forward and ends.
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    SingleInstance instance(dataFolder);
    if (instance.start() == SingleInstance::Outcome::HandedOver)
        return 0;
    // Work started in a window (a refresh run, a refetch, a bulk run, the digest a closing window sends)
    // runs on after the last window closes; the application quits once that work has ended.
    PelloranApp::Options options;
    options.dataFolder = dataFolder;
    options.quitAfterLastWindow = true;
    PelloranApp pelloran(options);
    QObject::connect(&instance, &SingleInstance::anotherStart, &pelloran, &PelloranApp::bringForward);
    QObject::connect(&pelloran, &PelloranApp::ending, &instance, &SingleInstance::stopTakingStarts);
    pelloran.newWindow();
    return app.exec();
}
