/*
 * Checks the CSV text of an inventory export: header and field order, quoting, dates and the
 * suggested file name. Switches in an ExportConfig choose the columns, and the tests reach them by
 * column number through exportSwitch. The same output is checked by two routes, buildInventoryCsv
 * for a whole list and InventoryCsvWriter row by row, and exportDateText serves as the reference
 * for the writer's dates.
 */
#include "operations/InventoryExport.h"
#include "support/TestSupport.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <random>

// The header follows the fixed column order whatever switches are on; Storage and Color always stay.
TEST(InventoryExport, HeaderForSwitchSubsets) {
    // Leaves Storage and Color on, which is why both stand in each expected header below, even
    // where no other column is chosen.
    const auto allOff = [] {
        ExportConfig c;
        for (int i = 0; i < kExportColumnCount; ++i)
            if (ExportColumn(i) != ExportColumn::Storage && ExportColumn(i) != ExportColumn::Color)
                c.*exportSwitch(ExportColumn(i)) = false;
        return c;
    };
    // The switches are set out of column order on purpose: Order Date is turned on first here but
    // comes last in the expected header.
    ExportConfig dmsAndDates = allOff();
    dmsAndDates.includeOrderDate = true;
    dmsAndDates.includeDMS = true;
    dmsAndDates.includeDate = true;
    ExportConfig identifiers = allOff();
    identifiers.includeBluetooth = true;
    identifiers.includeWiFi = true;
    identifiers.includeEthernet = true;
    identifiers.includeSerial = true;
    identifiers.includeEID = true;
    identifiers.includeIMEI = true;

    const std::pair<ExportConfig, QString> cases[] = {
        {ExportConfig{},
         QStringLiteral("Serial Number,Model,Storage,Color,DMS Status,Assigned DMS,Date Added,Source,Order Number,"
                        "Order Date,IMEI,EID,Part Number,Product Type,WiFi MAC,Ethernet MAC,Bluetooth MAC\n")},
        {allOff(), QStringLiteral("Storage,Color\n")},
        {dmsAndDates, QStringLiteral("Storage,Color,Assigned DMS,Date Added,Order Date\n")},
        {identifiers, QStringLiteral("Serial Number,Storage,Color,IMEI,EID,WiFi MAC,Ethernet MAC,Bluetooth MAC\n")},
    };
    for (const auto& [config, header] : cases) {
        EXPECT_EQ(exportHeaderLine(config), header);
        // Each row holds exactly one field per header.
        MSPDevice device;
        device.storage = QStringLiteral("64GB");
        device.color = QStringLiteral("SILVER");
        const QString text = buildInventoryCsv({device}, config, QLocale(QLocale::English, QLocale::UnitedStates));
        const QStringList lines = text.split(QLatin1Char('\n'));
        // Header and row both end in a newline, so the split gives three parts, the last one
        // empty.
        ASSERT_EQ(lines.size(), 3);
        // Counting commas works as a field count because no value of this device contains one.
        // With the default config, 17 columns give 16 commas in both lines.
        EXPECT_EQ(lines[1].count(QLatin1Char(',')), header.count(QLatin1Char(',')));
        EXPECT_TRUE(lines[2].isEmpty());
    }
    ExportConfig none = allOff();
    MSPDevice device;
    device.storage = QStringLiteral("64GB");
    // A comma inside a value would read as a field break, so this value must come out in quotes,
    // while 64GB stays bare.
    device.color = QStringLiteral("SILVER, Blue");
    EXPECT_EQ(buildInventoryCsv({device}, none), QStringLiteral("Storage,Color\n64GB,\"SILVER, Blue\"\n"));
}

// Dates: the locale's short numeric date with the full year, month/day/year where the locale's short date
// is not numeric; none gives an empty field.
TEST(InventoryExport, DatesInTheLocalesNumericForm) {
    const TimeZoneScope utc("UTC");
    const QDateTime noon(QDate(2025, 1, 31), QTime(12, 0), Qt::UTC);
    // The US short date would give 1/31/25, so the year has to be widened to four digits. The C
    // locale writes the month as a name, which is what sends it to the month/day/year form.
    const std::pair<QLocale, const char*> cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "1/31/2025"},
        {QLocale(QLocale::German, QLocale::Germany), "31.01.2025"},
        {QLocale(QLocale::Japanese, QLocale::Japan), "2025/01/31"},
        {QLocale::c(), "1/31/2025"},
        {QLocale(QStringLiteral("C.UTF-8")), "1/31/2025"},
    };
    for (const auto& [locale, text] : cases)
        EXPECT_EQ(exportDateText(noon, locale), QString::fromLatin1(text)) << qPrintable(locale.name());
    // The writer, which formats its dates itself, falls back the same way.
    ExportConfig dateOnly;
    // Unlike allOff in the header test, this loop turns off Storage and Color as well, so the date
    // is the only column left.
    for (int i = 0; i < kExportColumnCount; ++i)
        dateOnly.*exportSwitch(ExportColumn(i)) = false;
    dateOnly.includeDate = true;
    InventoryCsvWriter writer(dateOnly, QLocale::c());
    MSPDevice device;
    device.addedDate = noon;
    writer.appendRow(device, QString());
    EXPECT_EQ(writer.text(), QStringLiteral("Date Added\n1/31/2025\n"));
    EXPECT_EQ(exportDateText(std::nullopt), QString());
    // A missing date and a present but invalid QDateTime are separate inputs, and both must give
    // an empty text.
    EXPECT_EQ(exportDateText(QDateTime()), QString());
}

// The writer's per-quarter-hour date texts give the same date as formatting each one on its own, around
// midnight and at odd minutes.
TEST(InventoryExport, WriterDatesMatchDirectFormatting) {
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    ExportConfig config;
    for (int i = 0; i < kExportColumnCount; ++i)
        config.*exportSwitch(ExportColumn(i)) = false;
    config.includeDate = true;
    InventoryCsvWriter writer(config, locale);
    // The fixed seed draws the same times on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    QStringList expected;
    const qint64 base = QDateTime(QDate(2024, 3, 31), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // One writer takes all the rows, so texts it has kept are used again. 200 days hold 19200
    // quarter hours, and 2000 draws hit roughly a hundred of them more than once, in no order of
    // time.
    for (int i = 0; i < 2000; ++i) {
        MSPDevice device;
        // The LL suffix matters: 200 days are 17,280,000,000 ms, more than a 32-bit integer holds.
        device.addedDate = QDateTime::fromMSecsSinceEpoch(base + qint64(random() % (200LL * 86400 * 1000)), Qt::UTC);
        writer.appendRow(device, QString());
        expected << exportDateText(device.addedDate, locale);
    }
    // Skipping empty parts drops the piece after the last newline. A row with an empty date would
    // vanish too, and the comparison would then fail on length.
    QStringList lines = writer.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.removeFirst();
    EXPECT_EQ(lines, expected);
}

// Separators and control characters each become one underscore, with no merging: the trailing \x7f
// and the suffix's own underscore give two in a row. Spaces and accented letters stay.
TEST(InventoryExport, DefaultFileNameIsSafe) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Acme"), QStringLiteral("Acme_Inventory.csv")},
        {QStringLiteral("North/South\\East:West"), QStringLiteral("North_South_East_West_Inventory.csv")},
        {QStringLiteral("Tab\tLine\nEnd\x7f"), QStringLiteral("Tab_Line_End__Inventory.csv")},
        {QStringLiteral("\u00c9cole Saint-\u00c9tienne"),
         QStringLiteral("\u00c9cole Saint-\u00c9tienne_Inventory.csv")},
    };
    for (const auto& [name, file] : cases)
        EXPECT_EQ(defaultExportFileName(name), file);
}
