#include "app/PelloranApp.h"
#include "store/AppId.h"
#include "store/Log.h"
#include "BuildConfig.h"

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char* argv[]) {
    QApplication::setOrganizationName(QString::fromLatin1(kAppId));
    QApplication::setOrganizationDomain(QStringLiteral("pelloran.org"));
    QApplication::setApplicationName(QString::fromLatin1(kAppName));
    QApplication::setApplicationVersion(QString::fromLatin1(BuildConfig::kVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(kAppId));
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setQuitOnLastWindowClosed(true);

    PelloranApp pelloran(PelloranApp::Options{});
    pelloran.newWindow();
    return app.exec();
}
