// Entry of the core test programs: one QCoreApplication (the code under test has no widgets), with HOME and
// XDG folders moved to a scratch folder so no test reads or writes the user's files or settings. The widget
// programs start from support/ui/WidgetTestMain.cpp instead.
#include "common/AppId.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    static QTemporaryDir scratch;
    const QString root = scratch.path();
    for (const char* sub : {"home", "data", "config", "cache"})
        QDir(root).mkpath(QString::fromLatin1(sub));
    qputenv("HOME", QFile::encodeName(root + "/home"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + "/config"));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + "/cache"));
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "org.pelloran.Pelloran.*=false");

    // No organization level: the data folder is ~/.local/share/Pelloran. Settings, the keyring service and
    // the log categories are scoped by the application id instead.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
