/*
 * Checks the packaging from two sides: the desktop entry as it stands in the source tree, and the
 * files that an install of the build folder lays down. Both rest on kAppId, which gives the
 * entry's file name, its Icon key and the icon's file name, so these must change together. A
 * missing external tool skips the rest of a test instead of failing it.
 */
#include "common/AppId.h"
#include "support/TestSupport.h"
#include "ui/Symbols.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSvgRenderer>

#include <gtest/gtest.h>

namespace {

const QString kEntryName = QString::fromLatin1(kAppId) + QStringLiteral(".desktop");

// Reads the keys of the [Desktop Entry] group and leaves out those of other groups. A line is cut
// at its first '=', so "Exec=a=b" gives the key "Exec" and the value "a=b". An unreadable file
// yields an empty map, and the caller's comparisons then fail on empty values.
QMap<QString, QString> readEntry(const QString& path) {
    QMap<QString, QString> keys;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inEntry = false;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('[')))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.contains(QLatin1Char('=')))
            keys.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    }
    return keys;
}

// The desktop entry is valid and names the program and its icon by the application id, the same id the
// window icon and the notifications use.
TEST(DesktopEntry, IsValidAndNamesTheBinaryAndTheIconByTheApplicationId) {
    const QString entry = QDir(QStringLiteral(PELLORAN_SOURCE_DIR)).filePath(QStringLiteral("packaging/") + kEntryName);
    const QMap<QString, QString> keys = readEntry(entry);
    EXPECT_EQ(keys.value("Type"), "Application");
    EXPECT_EQ(keys.value("Name"), "Pelloran");
    EXPECT_EQ(keys.value("Exec"), "pelloran");
    EXPECT_EQ(keys.value("Icon"), QString::fromLatin1(kAppId));

    EXPECT_TRUE(QSvgRenderer(Symbols::applicationIconResource()).isValid());
    EXPECT_EQ(QFileInfo(Symbols::applicationIconResource()).completeBaseName(), QString::fromLatin1(kAppId));
    EXPECT_FALSE(Symbols::applicationIcon().pixmap(64).isNull());

    // Placed after the plain checks, so they still count where the validator is absent.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        GTEST_SKIP()
            << "desktop-file-validate is not installed (package desktop-file-utils); the entry was not validated";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(validator, {entry});
    ASSERT_TRUE(p.waitForFinished(120'000)); // only against a hang
    const QByteArray output = p.readAll();
    EXPECT_EQ(p.exitCode(), 0) << output.toStdString();
    // Silence is required besides exit code 0, so a mere warning fails too; the merged channels
    // bring in what goes to standard error.
    EXPECT_TRUE(output.trimmed().isEmpty()) << output.toStdString();
}

// `cmake --install` puts the program, the desktop entry and the icon where a desktop looks for them.
TEST(DesktopEntry, InstallPlacesTheBinaryTheEntryAndTheIcon) {
    const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    if (cmake.isEmpty())
        GTEST_SKIP() << "cmake is not on the PATH";
    // A fresh prefix means that the files found below were put there by this run.
    const QString prefix = makeScratchFolder();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(cmake,
            {QStringLiteral("--install"), QStringLiteral(PELLORAN_BINARY_DIR), QStringLiteral("--prefix"), prefix});
    ASSERT_TRUE(p.waitForFinished(120'000)); // only against a hang
    ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    const QDir root(prefix);
    const QFileInfo binary(root.filePath(QStringLiteral("bin/pelloran")));
    EXPECT_TRUE(binary.isFile() && binary.isExecutable());
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("share/applications/") + kEntryName)).isFile());
    EXPECT_TRUE(
        QFileInfo(root.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(QLatin1String(kAppId))))
            .isFile());
}

} // namespace
