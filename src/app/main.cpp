#include "BuildConfig.h"
#include "app/PelloranApp.h"
#include "common/AppId.h"
#include "common/Log.h"
#include "ui/Contrast.h"
#include "ui/FocusRingStyle.h"
#include "ui/Symbols.h"

#include <QApplication>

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
    // Work started in a window (a refresh run, a refetch, a bulk run, the digest a closing window sends)
    // runs on after the last window closes; the application quits once that work has ended.
    PelloranApp::Options options;
    options.quitAfterLastWindow = true;
    PelloranApp pelloran(options);
    pelloran.newWindow();
    return app.exec();
}
