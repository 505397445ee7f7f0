/*
 * Runs csvField over a table of raw values and expected fields, then csvLine once over three
 * fields to check how they are joined.
 */
#include "common/CsvText.h"

#include <gtest/gtest.h>

#include <utility>

// Neutralisation first, then the quoting rule.
TEST(CsvText, FieldsAreNeutralisedThenQuoted) {
    // A leading =, +, -, @, tab or carriage return gains an apostrophe, but a lone "-" stays as it
    // is. A comma, quote or line break forces quotes; a tab does not. So =1,2 becomes '=1,2 and
    // then "'=1,2", with the apostrophe inside the quotes.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("C02XK1JHJGH5"), QStringLiteral("C02XK1JHJGH5")},
        {QString(), QString()},
        {QStringLiteral("iPad Pro 12.9-inch, 6th gen"), QStringLiteral("\"iPad Pro 12.9-inch, 6th gen\"")},
        {QStringLiteral("Say \"hi\""), QStringLiteral("\"Say \"\"hi\"\"\"")},
        {QStringLiteral("two\nlines"), QStringLiteral("\"two\nlines\"")},
        {QStringLiteral("carriage\rreturn"), QStringLiteral("\"carriage\rreturn\"")},
        {QStringLiteral("=HYPERLINK(\"x\")"), QStringLiteral("\"'=HYPERLINK(\"\"x\"\")\"")},
        {QStringLiteral("+1 555"), QStringLiteral("'+1 555")},
        {QStringLiteral("-5"), QStringLiteral("'-5")},
        {QStringLiteral("@SUM(A1)"), QStringLiteral("'@SUM(A1)")},
        {QStringLiteral("\tcmd"), QStringLiteral("'\tcmd")},
        {QStringLiteral("\rcmd"), QStringLiteral("\"'\rcmd\"")},
        {QStringLiteral("=1,2"), QStringLiteral("\"'=1,2\"")},
        {QStringLiteral("-"), QStringLiteral("-")},
        {QStringLiteral("--"), QStringLiteral("'--")},
        {QStringLiteral("a=b"), QStringLiteral("a=b")},
        {QStringLiteral("Zo\u00eb's \u00c9cole"), QStringLiteral("Zo\u00eb's \u00c9cole")},
        {QStringLiteral("\u00e9,\u6771"), QStringLiteral("\"\u00e9,\u6771\"")},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.toStdString());
        EXPECT_EQ(csvField(value), expected);
    }
    // The last comma separates the empty third field, which is written as nothing, and the line
    // ends in a bare \n.
    EXPECT_EQ(csvLine({QStringLiteral("a"), QStringLiteral("b,c"), QString()}), QStringLiteral("a,\"b,c\",\n"));
}
