#include "operations/SerialNumbers.h"

#include <gtest/gtest.h>

TEST(SerialParser, CutsTrimsDropsShortAndDuplicatePieces) {
    struct Case {
        const char* name;
        QString text;
        QStringList serials;
    };
    const Case cases[] = {
        {"repeat, comma, empty line, short word",
         QStringLiteral("C02XK1JHJGH5\nC02XK1JHJGH5,DMPXL0Q8KPJ1\n\nhello"),
         {QStringLiteral("C02XK1JHJGH5"), QStringLiteral("DMPXL0Q8KPJ1")}},
        {"CRLF like LF", QStringLiteral("AAAAAA\r\nBBBBBB\r\n"), {QStringLiteral("AAAAAA"), QStringLiteral("BBBBBB")}},
        {"CR alone", QStringLiteral("AAAAAA\rBBBBBB"), {QStringLiteral("AAAAAA"), QStringLiteral("BBBBBB")}},
        {"NEL, LS, PS, VT, FF",
         QStringLiteral("AAAAAA\u0085BBBBBB\u2028CCCCCC\u2029DDDDDD\vEEEEEE\fFFFFFF"),
         {QStringLiteral("AAAAAA"), QStringLiteral("BBBBBB"), QStringLiteral("CCCCCC"), QStringLiteral("DDDDDD"),
          QStringLiteral("EEEEEE"), QStringLiteral("FFFFFF")}},
        {"commas and empty cells",
         QStringLiteral("AAAAAA,,BBBBBB, ,CCCCCC,"),
         {QStringLiteral("AAAAAA"), QStringLiteral("BBBBBB"), QStringLiteral("CCCCCC")}},
        {"six kept, five dropped", QStringLiteral("ABCDEF\nABCDE"), {QStringLiteral("ABCDEF")}},
        // A letter with a combining accent is one character: five characters in six code units.
        {"combining mark: five characters", QStringLiteral("ABCDE\u0301"), {}},
        {"combining mark: six characters", QStringLiteral("ABCDEE\u0301"), {QStringLiteral("ABCDEE\u0301")}},
        {"emoji counts once", QStringLiteral("ABC\U0001F600E\nABCD\U0001F600E"), {QStringLiteral("ABCD\U0001F600E")}},
        {"duplicates exact", QStringLiteral("ABCDEF\n ABCDEF \nABCDEF"), {QStringLiteral("ABCDEF")}},
        {"case counts", QStringLiteral("abcdef\nABCDEF\nabcdef"), {QStringLiteral("abcdef"), QStringLiteral("ABCDEF")}},
        {"inner spaces stay",
         QStringLiteral("  ABC DEF  \n\tABCDEF\t\n ABC  DEF"),
         {QStringLiteral("ABC DEF"), QStringLiteral("ABCDEF"), QStringLiteral("ABC  DEF")}},
        {"only separators", QStringLiteral("\r\n,\n\r,,"), {}},
        {"empty", QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseSerialNumbers(c.text), c.serials);
    }
}

// Six-character serials packed densely, some repeated: all kept once, in order (more serials than the
// text's length suggests, so the set grows past its first size without losing any).
TEST(SerialParser, DensePasteKeepsEverySerialOnce) {
    QStringList expected;
    for (int i = 0; i < 40000; ++i)
        expected << QStringLiteral("S%1").arg(i, 5, 10, QLatin1Char('0'));
    const QString text =
        expected.join(QLatin1Char(',')) + QLatin1Char(',') + expected.mid(0, 1000).join(QLatin1Char(','));
    EXPECT_EQ(parseSerialNumbers(text), expected);
}

TEST(SerialParser, MatchingFollowsTheDeviceList) {
    const auto device = [](const char* id, const char* serial) {
        MSPDevice d;
        d.apiID = QString::fromLatin1(id);
        d.serialNumber = QString::fromLatin1(serial);
        return d;
    };
    const QList<MSPDevice> devices = {device("1", "SERIAL1"), device("2", "SERIAL2"), device("3", "serial3"),
                                      device("4", "SERIAL4"), device("2b", "SERIAL2")};
    const QList<qsizetype> matched =
        matchDevicesBySerial(devices, {QStringLiteral("SERIAL4"), QStringLiteral("SERIAL2"), QStringLiteral("SERIAL3"),
                                       QStringLiteral("SERIAL4"), QStringLiteral("NOSUCH")});
    QStringList ids;
    for (qsizetype at : matched)
        ids << devices.at(at).apiID;
    // List order, not entry order; a serial entered twice matches once; a device listed twice matches twice.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("2"), QStringLiteral("4"), QStringLiteral("2b")}));
}

// Counting as the editor changes, a piece at a time: after every edit the count is what the text holds
// (and what a parse of the whole text finds), whether the edit splits, joins, shortens, repeats or removes
// serials.
TEST(SerialParser, CountFollowsEditsLikeAWholeParse) {
    struct Edit {
        const char* name;
        qsizetype at; // negative: from the end
        qsizetype removed;
        QString inserted;
        qsizetype serials; // counted by hand
    };
    const Edit edits[] = {
        // The header is long enough to be taken for a serial; the repeated AAAAAA counts once.
        {"paste", 0, 0, QStringLiteral("Serial Number\r\nAAAAAA\r\nBBBBBB,CCCCCC\nAAAAAA\n"), 4},
        {"type a repeat at the end", -1, 0, QStringLiteral("\nBBBBBB"), 4},
        {"shorten one copy below six: the other copy keeps the serial", 15, 1, {}, 4},
        {"comma splits a serial: 'Ser' is too short, 'ial Number' counts", 3, 0, QStringLiteral(","), 4},
        {"join two lines into a new serial", 21, 2, {}, 5},
        {"combining mark makes five of six", 33, 1, QStringLiteral("\u0301"), 4},
        {"line separator and spaces", 2, 0, QStringLiteral(" \u2028  DDDDDDD "), 5},
        {"remove the last copy of a serial", -7, 7, {}, 4},
        {"replace all", 0, -1, QStringLiteral("EEEEEE\nEEEEEE"), 1},
        {"clear", 0, -1, {}, 0},
    };
    QString text;
    SerialNumberCount count;
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        const qsizetype at = e.at < 0 ? text.size() + e.at + 1 : e.at;
        const qsizetype removed = e.removed < 0 ? text.size() - at : e.removed;
        text.replace(std::min(at, text.size()), removed, e.inserted);
        count.setText(text);
        EXPECT_EQ(count.count(), e.serials) << text.toStdString();
        EXPECT_EQ(parseSerialNumbers(text).size(), e.serials) << text.toStdString();
    }
}
