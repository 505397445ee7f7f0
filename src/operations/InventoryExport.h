#pragma once

#include "api/MSPDevice.h"
#include "common/TextDocument.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class DeviceDashboard;

// The columns of the inventory export, one switch each, in their declared order. Every switch starts on.
// Storage and Color have no toggle in the options sheet, so every export holds them.
struct ExportConfig {
    bool includeSerial = true;
    bool includeModel = true;
    bool includeStorage = true;
    bool includeColor = true;
    bool includeStatus = true;
    bool includeDMS = true;
    bool includeDate = true;
    bool includeSource = true;
    bool includeOrder = true;
    bool includeIMEI = true;
    bool includePartNumber = true;
    bool includeWiFi = true;
    bool includeBluetooth = true;
    bool includeEID = true;
    bool includeEthernet = true;
    bool includeProductType = true;
    bool includeOrderDate = true;

    bool operator==(const ExportConfig&) const = default;
};

// The columns in the order the file holds them, whatever order the switches are declared in.
enum class ExportColumn {
    Serial,
    Model,
    Storage,
    Color,
    Status,
    DMS,
    DateAdded,
    Source,
    OrderNumber,
    OrderDate,
    IMEI,
    EID,
    PartNumber,
    ProductType,
    WiFi,
    Ethernet,
    Bluetooth,
};
inline constexpr int kExportColumnCount = 17;

// The switch of a column inside the config.
bool ExportConfig::*exportSwitch(ExportColumn column);
QString exportColumnHeader(ExportColumn column);
// The switched-on columns in file order.
QList<ExportColumn> exportColumns(const ExportConfig& config);
// "Serial Number,Model,..." and a line feed; the headers need no quoting.
QString exportHeaderLine(const ExportConfig& config);

// The locale's short numeric date with a four-digit year ("1/31/2025" in US English, "31.01.2025" in
// German), or "1/31/2025" where the locale's short date names the month (the C locale); the date is the
// one on the user's wall calendar. Empty for no date.
QString exportDateText(const std::optional<QDateTime>& date, const QLocale& locale = QLocale());

// The DMS name a row starts from: the device's liveDMS, or "-" when it has none.
QString exportDMSName(const MSPDevice& device);
// Whether the export asks the API for this device's server before writing its row.
bool needsExportLookup(const MSPDevice& device, const QString& dmsName, const ExportConfig& config);

// Builds the file's text row by row. Rows are written straight into one growing text; dates are formatted
// once per quarter hour they fall in (every time zone's offset and day start is a multiple of 15 minutes).
class InventoryCsvWriter {
public:
    explicit InventoryCsvWriter(const ExportConfig& config, QLocale locale = QLocale());
    // Room for about this many rows, so a large export grows its text once.
    void reserveRows(qsizetype rows);
    void appendRow(const MSPDevice& device, const QString& dmsName);
    const QString& text() const { return m_text; }
    QString takeText() { return std::move(m_text); }

private:
    void appendDate(const std::optional<QDateTime>& date);
    QString value(const MSPDevice& device, ExportColumn column, const QString& dmsName);

    QList<ExportColumn> m_columns;
    QLocale m_locale;
    QString m_dateFormat;
    QHash<qint64, QString> m_dateTexts;
    QString m_text;
};

// The whole file for these devices with no lookups (each DMS name as exportDMSName gives it).
QString buildInventoryCsv(const QList<MSPDevice>& devices, const ExportConfig& config,
                          const QLocale& locale = QLocale());

// "<organization name>_Inventory.csv", with "/", "\", ":" and control characters of the name made "_".
QString defaultExportFileName(const QString& organizationName);

// The inventory export of one dashboard: the switches of the options sheet, the run, and the finished file
// waiting for the save dialog.
class InventoryExporter : public QObject {
    Q_OBJECT
public:
    explicit InventoryExporter(DeviceDashboard* dashboard, QObject* parent = nullptr);

    const ExportConfig& exportConfig() const { return m_config; }
    void setExportConfig(const ExportConfig& config);
    // The finished file the save dialog stores; kept until the next export replaces it.
    const std::optional<CSVFile>& document() const { return m_document; }
    void setDocument(std::optional<CSVFile> document);
    // Whether the finished file waits for the save dialog; the dialog clears it when it closes.
    bool isExporting() const { return m_exporting; }
    void setExporting(bool exporting);
    // The save dialog's suggested name: the organization's name followed by "_Inventory.csv".
    QString exportFileName() const;

    // The run: closes the options sheet, shows the dashboard's progress sheet, walks the shown devices (one
    // paced lookup per assigned device without a DMS name when that column is on), keeps the text as the
    // document and asks for the save dialog half a second after the progress sheet closes. The sheet's
    // "Cancel" is seen before each device: the run finishes the device under way and ends without a document
    // or a save dialog. The organization's deletion closes the sheet at once and ends the run the same way.
    // Writes dashboard state only while the dashboard still shows the organization it started for.
    QCoro::Task<> generateSmartCSV();
    // "Export Smart CSV": starts the export and returns at once; it runs to its end or to the sheet's "Cancel".
    void startSmartCSVExport();

signals:
    // A run has begun: the options sheet closes.
    void started();
    void exportConfigChanged();
    void exportingChanged();

private:
    static QCoro::Task<> run(QPointer<InventoryExporter> exporter, QPointer<DeviceDashboard> dashboard);

    QPointer<DeviceDashboard> m_dashboard;
    ExportConfig m_config;
    std::optional<CSVFile> m_document;
    bool m_exporting = false;
};
