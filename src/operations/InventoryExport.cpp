/*
 * Turns a list of devices into inventory CSV text and runs the export behind a dashboard's
 * progress sheet. An ExportConfig decides the columns; InventoryCsvWriter writes the header when
 * constructed, then one line per appendRow, with header and rows both following exportColumns.
 * InventoryExporter::run is a coroutine that opens the sheet, gets a client, looks up missing
 * server names device by device, and stores the finished text as the document before raising the
 * exporting flag. The dashboard may close or change organization at any suspension, so run
 * compares the generation it started with after its waits before touching the view again.
 */
#include "operations/InventoryExport.h"

#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/CsvText.h"
#include "common/WorkTracker.h"
#include "dashboard/DeviceDashboard.h"
#include "dashboard/OperationProgress.h"
#include "operations/OrganizationWatch.h"

#include <chrono>
#include <utility>

namespace {
// Waited after each lookup, successful or not: 30 devices that need one add at least 6 s to the
// export.
constexpr std::chrono::milliseconds kLookupPause{200};
constexpr std::chrono::milliseconds kSavePanelDelay{500};
// Time zone offsets in present use are multiples of 15 minutes (Nepal's +05:45 is 23 of them), so
// local midnight falls on a quarter-hour boundary and all instants of one quarter hour share a
// local date. appendDate relies on this.
constexpr qint64 kQuarterHourMs = 15 * 60 * 1000;

// Whether every day and month of the format is written in digits: no month or weekday names.
bool writesDigitsOnly(const QString& format) {
    // No step in the loop header: the body advances by a whole quoted section or a whole run of
    // equal letters.
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format.at(i);
        // Quoted text is literal, so letters such as M or d inside it are no date fields. An
        // unclosed quote makes the rest of the format literal.
        if (c == QLatin1Char('\'')) {
            const qsizetype close = format.indexOf(QLatin1Char('\''), i + 1);
            i = close < 0 ? format.size() : close + 1;
            continue;
        }
        qsizetype run = 1;
        while (i + run < format.size() && format.at(i + run) == c)
            ++run;
        // One or two letters mean digits, three or more a name: "dd/MM/yyyy" passes, "d MMM yyyy"
        // fails at the run of three.
        if ((c == QLatin1Char('M') || c == QLatin1Char('d')) && run > 2)
            return false;
        i += run;
    }
    return true;
}

// Turns "M/d/yy" into "M/d/yyyy". The test for "yyyy" has to come before the replacement, which
// would otherwise double each "yy" of a four-digit year and leave eight letters.
QString numericDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // Some locales' short date names the month ("24 Jun 2025" in the C locale); the file promises digits.
    if (!writesDigitsOnly(format))
        return QStringLiteral("M/d/yyyy");
    // Short formats often carry a two-digit year; an inventory keeps the century.
    if (!format.contains(QLatin1String("yyyy")))
        format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return format;
}

// Division rounding down, where C++ rounds towards zero. With b = 900000, a = -1 gives 0 - 1 = -1
// and a = -900000 gives exactly -1. Plain division would put the quarter hours on both sides of
// the epoch into bucket 0, although they can lie on different dates.
qint64 floorDiv(qint64 a, qint64 b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
} // namespace

// Answers a pointer to member, so the caller applies it to whichever config it holds, as
// exportColumns does with `.*`. A new column needs a case here, in exportColumnHeader and in
// appendRow.
bool ExportConfig::*exportSwitch(ExportColumn column) {
    switch (column) {
    case ExportColumn::Serial:
        return &ExportConfig::includeSerial;
    case ExportColumn::Model:
        return &ExportConfig::includeModel;
    case ExportColumn::Storage:
        return &ExportConfig::includeStorage;
    case ExportColumn::Color:
        return &ExportConfig::includeColor;
    case ExportColumn::Status:
        return &ExportConfig::includeStatus;
    case ExportColumn::DMS:
        return &ExportConfig::includeDMS;
    case ExportColumn::DateAdded:
        return &ExportConfig::includeDate;
    case ExportColumn::Source:
        return &ExportConfig::includeSource;
    case ExportColumn::OrderNumber:
        return &ExportConfig::includeOrder;
    case ExportColumn::OrderDate:
        return &ExportConfig::includeOrderDate;
    case ExportColumn::IMEI:
        return &ExportConfig::includeIMEI;
    case ExportColumn::EID:
        return &ExportConfig::includeEID;
    case ExportColumn::PartNumber:
        return &ExportConfig::includePartNumber;
    case ExportColumn::ProductType:
        return &ExportConfig::includeProductType;
    case ExportColumn::WiFi:
        return &ExportConfig::includeWiFi;
    case ExportColumn::Ethernet:
        return &ExportConfig::includeEthernet;
    case ExportColumn::Bluetooth:
        return &ExportConfig::includeBluetooth;
    }
    // Reached only by a value that is none of the enumerators.
    return &ExportConfig::includeSerial;
}

QString exportColumnHeader(ExportColumn column) {
    switch (column) {
    case ExportColumn::Serial:
        return QStringLiteral("Serial Number");
    case ExportColumn::Model:
        return QStringLiteral("Model");
    case ExportColumn::Storage:
        return QStringLiteral("Storage");
    case ExportColumn::Color:
        return QStringLiteral("Color");
    case ExportColumn::Status:
        return QStringLiteral("DMS Status");
    case ExportColumn::DMS:
        return QStringLiteral("Assigned DMS");
    case ExportColumn::DateAdded:
        return QStringLiteral("Date Added");
    case ExportColumn::Source:
        return QStringLiteral("Source");
    case ExportColumn::OrderNumber:
        return QStringLiteral("Order Number");
    case ExportColumn::OrderDate:
        return QStringLiteral("Order Date");
    case ExportColumn::IMEI:
        return QStringLiteral("IMEI");
    case ExportColumn::EID:
        return QStringLiteral("EID");
    case ExportColumn::PartNumber:
        return QStringLiteral("Part Number");
    case ExportColumn::ProductType:
        return QStringLiteral("Product Type");
    case ExportColumn::WiFi:
        return QStringLiteral("WiFi MAC");
    case ExportColumn::Ethernet:
        return QStringLiteral("Ethernet MAC");
    case ExportColumn::Bluetooth:
        return QStringLiteral("Bluetooth MAC");
    }
    return QString();
}

// Column order in the file is the numeric order of the enumerators, so reordering the enum
// reorders the export. The cast expects them to run from 0 to kExportColumnCount - 1 without gaps.
QList<ExportColumn> exportColumns(const ExportConfig& config) {
    QList<ExportColumn> columns;
    for (int i = 0; i < kExportColumnCount; ++i) {
        const auto column = ExportColumn(i);
        if (config.*exportSwitch(column))
            columns.append(column);
    }
    return columns;
}

// The headers are joined without CSV quoting, which holds as long as none contains a comma, a
// quote or a line break. With every column switched off the result is a lone line break.
QString exportHeaderLine(const ExportConfig& config) {
    QStringList headers;
    for (ExportColumn column : exportColumns(config))
        headers.append(exportColumnHeader(column));
    return headers.join(QLatin1Char(',')) + QLatin1Char('\n');
}

// The date is taken after the conversion to local time: 23:30 UTC on 24 June is 25 June at UTC+2.
// InventoryCsvWriter::appendDate has to give the same text by its cached route.
QString exportDateText(const std::optional<QDateTime>& date, const QLocale& locale) {
    if (!date || !date->isValid())
        return QString();
    return locale.toString(date->toLocalTime().date(), numericDateFormat(locale));
}

// The "-" is also what needsExportLookup compares with, so the two have to change together.
QString exportDMSName(const MSPDevice& device) {
    return device.liveDMS.value_or(QStringLiteral("-"));
}

// A lookup costs a request and a pause, so it is made only when its result would appear in the
// file: not with the DMS column off, nor for a device that already has a name.
bool needsExportLookup(const MSPDevice& device, const QString& dmsName, const ExportConfig& config) {
    return config.includeDMS && device.mdmStatus == QLatin1String("ASSIGNED") && dmsName == QLatin1String("-");
}

// ---- writer

InventoryCsvWriter::InventoryCsvWriter(const ExportConfig& config, QLocale locale)
    : m_columns(exportColumns(config)), m_locale(std::move(locale)), m_dateFormat(numericDateFormat(m_locale)) {
    // Written at construction, so an export without devices still has its header line.
    m_text = exportHeaderLine(config);
}

// Reserves capacity only, so longer rows still fit. With all 17 columns a row counts as 17 * 14 +
// 1 = 239 characters, the 1 being the line break.
void InventoryCsvWriter::reserveRows(qsizetype rows) {
    // About 14 characters per column: a generous average for serials, MAC addresses and names.
    m_text.reserve(m_text.size() + rows * (m_columns.size() * 14 + 1));
}

// A missing or invalid date appends nothing; appendRow has already written the comma, so the later
// columns keep their places.
void InventoryCsvWriter::appendDate(const std::optional<QDateTime>& date) {
    if (!date || !date->isValid())
        return;
    // Devices added at 10:01 and 10:14 fall into the same bucket, so their date is formatted once
    // and then reused.
    const qint64 bucket = floorDiv(date->toMSecsSinceEpoch(), kQuarterHourMs);
    auto it = m_dateTexts.constFind(bucket);
    if (it == m_dateTexts.cend()) {
        // The start of the bucket stands in for the exact time, since both have the same local
        // date.
        const QDate local = QDateTime::fromMSecsSinceEpoch(bucket * kQuarterHourMs, Qt::LocalTime).date();
        it = m_dateTexts.insert(bucket, m_locale.toString(local, m_dateFormat));
    }
    appendCsvField(m_text, *it);
}

// The server name comes separately because the run may have looked up a better one than the device
// holds.
void InventoryCsvWriter::appendRow(const MSPDevice& device, const QString& dmsName) {
    bool first = true;
    // as_const keeps the loop from detaching the implicitly shared list.
    for (ExportColumn column : std::as_const(m_columns)) {
        if (!first)
            m_text += QLatin1Char(',');
        first = false;
        switch (column) {
        case ExportColumn::Serial:
            appendCsvField(m_text, device.serialNumber);
            break;
        case ExportColumn::Model:
            appendCsvField(m_text, device.model);
            break;
        case ExportColumn::Storage:
            appendCsvField(m_text, device.storage);
            break;
        case ExportColumn::Color:
            appendCsvField(m_text, device.color);
            break;
        case ExportColumn::Status:
            appendCsvField(m_text, device.mdmStatus);
            break;
        case ExportColumn::DMS:
            appendCsvField(m_text, dmsName);
            break;
        case ExportColumn::DateAdded:
            appendDate(device.addedDate);
            break;
        case ExportColumn::Source:
            appendCsvField(m_text, device.source);
            break;
        case ExportColumn::OrderNumber:
            appendCsvField(m_text, device.orderNumber);
            break;
        case ExportColumn::OrderDate:
            appendDate(device.orderDate);
            break;
        case ExportColumn::IMEI:
            appendCsvField(m_text, device.imei);
            break;
        case ExportColumn::EID:
            appendCsvField(m_text, device.eid);
            break;
        case ExportColumn::PartNumber:
            appendCsvField(m_text, device.partNumber);
            break;
        case ExportColumn::ProductType:
            appendCsvField(m_text, device.productType);
            break;
        case ExportColumn::WiFi:
            appendCsvField(m_text, device.wifiMac);
            break;
        case ExportColumn::Ethernet:
            appendCsvField(m_text, device.ethernetMac);
            break;
        case ExportColumn::Bluetooth:
            appendCsvField(m_text, device.bluetoothMac);
            break;
        }
    }
    m_text += QLatin1Char('\n');
}

// Makes no lookups: an assigned device without a known name is written with "-".
QString buildInventoryCsv(const QList<MSPDevice>& devices, const ExportConfig& config, const QLocale& locale) {
    InventoryCsvWriter writer(config, locale);
    writer.reserveRows(devices.size());
    for (const MSPDevice& device : devices)
        writer.appendRow(device, exportDMSName(device));
    return writer.takeText();
}

// Works on a copy of the name: "A/B: North" gives "A_B_ North_Inventory.csv", an empty name
// "_Inventory.csv".
QString defaultExportFileName(const QString& organizationName) {
    QString stem = organizationName;
    for (QChar& c : stem) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
            c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    }
    return stem + QStringLiteral("_Inventory.csv");
}

// ---- the run

InventoryExporter::InventoryExporter(DeviceDashboard* dashboard, QObject* parent)
    : QObject(parent), m_dashboard(dashboard) {}

void InventoryExporter::setExportConfig(const ExportConfig& config) {
    if (config == m_config)
        return;
    m_config = config;
    emit exportConfigChanged();
}

// Emits nothing; run sets the document before the exporting flag, so whoever reacts to
// exportingChanged finds it in place.
void InventoryExporter::setDocument(std::optional<CSVFile> document) {
    m_document = std::move(document);
}

// Signals changes only, so the flag has to return to false before a later export can announce
// itself.
void InventoryExporter::setExporting(bool exporting) {
    if (exporting == m_exporting)
        return;
    m_exporting = exporting;
    emit exportingChanged();
}

QString InventoryExporter::exportFileName() const {
    return defaultExportFileName(m_dashboard ? m_dashboard->item().name : QString());
}

// Passes guarded pointers instead of relying on `this`, since the exporter may be destroyed while
// run is suspended.
QCoro::Task<> InventoryExporter::generateSmartCSV() {
    return run(QPointer<InventoryExporter>(this), m_dashboard);
}

void InventoryExporter::startSmartCSVExport() {
    WorkTracker::viewBound().carry(generateSmartCSV());
}

QCoro::Task<> InventoryExporter::run(QPointer<InventoryExporter> exporter, QPointer<DeviceDashboard> view) {
    if (!exporter || !view)
        co_return;
    const quint64 generation = view->generation();
    const auto current = [&] { return exporter && view && view->generation() == generation; };
    const AppContext ctx = view->context();
    Sleeper& sleeper = ctx.sleeper ? *ctx.sleeper : Sleeper::real();

    emit exporter->started();
    view->progress().setGenerating(true);
    view->progress().setProgress(0);
    view->progress().setStatusText(QStringLiteral("Starting..."));
    // Read after the sheet was opened, so it identifies this run's opening.
    const quint64 opening = view->progress().opening();
    // The sheet goes with the organization at once, wherever the dashboard has moved since, and the run offers
    // nothing: it ends as if cancelled, before its next device.
    const OrganizationWatch organizationWatch(ctx.store, view->item().id, [view, opening] {
        if (view)
            view->progress().close(opening);
    });
    // The sheet's "Cancel" closes it; a run that finds it closed, or opened again by a newer run, has been
    // cancelled.
    const auto cancelled = [&] { return !view->progress().isGenerating() || view->progress().opening() != opening; };
    // A cancelled export offers nothing. Its progress texts go with the sheet, unless a newer run shows its own.
    const auto endCancelled = [&] {
        // Like cancelled(), this uses the view unchecked, so it may be called only where current()
        // has held since the last co_await.
        if (view->progress().opening() == opening)
            view->progress().setStatusText(QString());
    };

    std::unique_ptr<MSPService> service = co_await view->makeService();
    // A dashboard that has moved on to another organization keeps its flags: they are the new one's now.
    if (!current())
        co_return;
    if (!service) {
        view->progress().setStatusText(QString()); // the dashboard's alert says why
        view->progress().setGenerating(false);
        co_return;
    }

    // Config and devices are copied once the client is ready: changes made during that wait count,
    // later ones don't affect this run. The copy also keeps the `device` reference below valid
    // across suspensions.
    const ExportConfig config = exporter->exportConfig();
    const QList<MSPDevice> devices = view->filteredDevices();
    const qsizetype n = devices.size();
    InventoryCsvWriter writer(config);
    writer.reserveRows(n);
    for (qsizetype i = 0; i < n; ++i) {
        // Seen before each device: the one under way when "Cancel" came is finished first.
        if (cancelled()) {
            endCancelled();
            co_return;
        }
        const MSPDevice& device = devices.at(i);
        view->progress().setStatusText(QStringLiteral("Processing %1 of %2: ").arg(i + 1).arg(n) + device.serialNumber);
        // Counts the device being started: the first of four shows 0.25. An empty list never gets
        // here, so n is not zero.
        view->progress().setProgress(double(i + 1) / double(n));
        QString dmsName = exportDMSName(device);
        if (needsExportLookup(device, dmsName, config)) {
            const AssignedServerLookupResult result = co_await service->lookupAssignedServer(device.apiID, false);
            // A failed lookup leaves the "-" and the export goes on.
            if (result.kind == AssignedServerLookupResult::Kind::Success)
                dmsName = result.serverName;
            co_await sleeper.sleep(kLookupPause);
            // Nothing could be offered any more: the dashboard is gone or shows another organization.
            if (!current())
                co_return;
        }
        writer.appendRow(device, dmsName);
    }
    // No lookup follows, so the client is not kept through the delay before the save.
    service.reset();
    if (!current())
        co_return;
    // The loop looks only before each device, so a "Cancel" during the last one is noticed here.
    if (cancelled()) {
        endCancelled();
        co_return;
    }

    exporter->setDocument(CSVFile{writer.takeText()});
    // The progress texts have served; what the status line shows from here on is the save's outcome.
    view->progress().setStatusText(QString());
    view->progress().setGenerating(false);
    co_await sleeper.sleep(kSavePanelDelay);
    // cancelled() can't serve here, since the sheet was just closed by the run itself; the watch
    // tells whether the organization was removed during the delay.
    if (!current() || organizationWatch.isRemoved())
        co_return;
    exporter->setExporting(true);
}
