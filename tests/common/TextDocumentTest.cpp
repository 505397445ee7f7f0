#include "common/TextDocument.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}
void putBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}
} // namespace

// Writing stores exactly the text's bytes, and reading them back gives the text.
TEST(TextDocument, WritesExactBytesAndReadsThemBack) {
    struct Case {
        const char* name;
        QString text;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"empty", QString(), QByteArray()},
        {"no trailing newline added", QStringLiteral("a,b\n1,2"), QByteArray("a,b\n1,2")},
        {"line endings kept", QStringLiteral("a\r\nb\rc\n"), QByteArray("a\r\nb\rc\n")},
        {"non-ASCII as UTF-8", QStringLiteral("Zo\u00eb \u00c9cole,\u6771\u4eac\n"),
         QByteArray("Zo\xc3\xab \xc3\x89"
                    "cole,\xe6\x9d\xb1\xe4\xba\xac\n")},
    };
    const QDir dir(makeScratchFolder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(makeDocumentFileBytes(c.text), c.bytes);
        const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".csv"));
        EXPECT_EQ(writeDocumentFile(path, c.text), std::nullopt);
        EXPECT_EQ(fileBytes(path), c.bytes);
        EXPECT_EQ(readDocumentText(path), c.text);
    }
}

// Reading never fails: bad bytes are repaired, a byte-order mark stays, a missing file reads as empty.
TEST(TextDocument, ReadsAnyBytes) {
    struct Case {
        const char* name;
        QByteArray bytes;
        QString text;
    };
    const Case cases[] = {
        {"zero bytes", QByteArray(), QString()},
        {"Latin-1 e acute", QByteArray("\xe9"), QString(QChar(0xFFFD))},
        {"bad byte inside",
         QByteArray("ab\xff"
                    "cd"),
         QStringLiteral("ab\ufffdcd")},
        {"byte-order mark kept", QByteArray("\xef\xbb\xbfSerial\n"), QStringLiteral("\ufeffSerial\n")},
    };
    const QDir dir(makeScratchFolder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeDocumentText(c.bytes), c.text);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        putBytes(path, c.bytes);
        EXPECT_EQ(readDocumentText(path), c.text);
    }
    EXPECT_EQ(readDocumentText(dir.filePath(QStringLiteral("missing"))), QString());
    EXPECT_EQ(readDocumentText(dir.path()), QString()); // a folder is not a regular file
}

// The save replaces the old file as a whole or leaves it alone.
TEST(TextDocument, SaveReplacesWholeFileOrReportsWhy) {
    const QDir dir(makeScratchFolder());
    const QString path = dir.filePath(QStringLiteral("inventory.csv"));
    putBytes(path, QByteArray(4096, 'x'));
    EXPECT_EQ(writeDocumentFile(path, QStringLiteral("short\n")), std::nullopt);
    EXPECT_EQ(fileBytes(path), QByteArray("short\n")); // no tail of the longer old file

    // A folder where the file should go, and a folder that does not exist: a reason, nothing written.
    dir.mkdir(QStringLiteral("taken.csv"));
    const std::optional<QString> taken =
        writeDocumentFile(dir.filePath(QStringLiteral("taken.csv")), QStringLiteral("x"));
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->isEmpty());
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("taken.csv"))).isDir());
    const QString nowhere = dir.filePath(QStringLiteral("no/such/folder/inventory.csv"));
    ASSERT_TRUE(writeDocumentFile(nowhere, QStringLiteral("x")));
    EXPECT_FALSE(QFile::exists(nowhere));
    // No temporary file is left behind beside the old one.
    EXPECT_EQ(dir.entryList(QDir::Files), QStringList{QStringLiteral("inventory.csv")});
}
