/*
 * Builds a fixed-size, window-modal form whose checkboxes come from two tables, each entry pairing
 * a label with a pointer to a bool member of ExportConfig. The exporter holds the switches; the
 * sheet keeps only the link from box to member. A toggled box copies the exporter's config, sets
 * its one member and hands the whole struct back, while exportConfigChanged runs refresh() to
 * bring the boxes in line with the config. Closing is left to the owner, which has to act on
 * closeRequested.
 */
#include "ui/operations/ExportOptionsSheet.h"

#include "ui/ButtonKeys.h"
#include "ui/Contrast.h"
#include "ui/ScreenFit.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The label is read as Latin-1 and also serves as the key that toggle() looks up, so it has to be
// unique across both tables.
struct ToggleEntry {
    const char* label;
    bool ExportConfig::*flag;
};

const ToggleEntry kBasicInfo[] = {
    {"Serial Number", &ExportConfig::includeSerial}, {"Model", &ExportConfig::includeModel},
    {"Status", &ExportConfig::includeStatus},        {"Assigned DMS", &ExportConfig::includeDMS},
    {"Date Added", &ExportConfig::includeDate},
};

const ToggleEntry kHardwareIdentifiers[] = {
    {"IMEI", &ExportConfig::includeIMEI},
    {"EID", &ExportConfig::includeEID},
    {"WiFi MAC", &ExportConfig::includeWiFi},
    {"Ethernet MAC", &ExportConfig::includeEthernet},
    {"Bluetooth MAC", &ExportConfig::includeBluetooth},
    {"Part Number", &ExportConfig::includePartNumber},
    {"Product Type", &ExportConfig::includeProductType},
    {"Source / Reseller", &ExportConfig::includeSource},
    {"Order Number", &ExportConfig::includeOrder},
    {"Order Date", &ExportConfig::includeOrderDate},
};
} // namespace

ExportOptionsSheet::ExportOptionsSheet(InventoryExporter* exporter, QWidget* parent)
    : QDialog(parent), m_exporter(exporter) {
    setObjectName(QStringLiteral("exportOptionsSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Export Options"));
    ScreenFit::setFixedSize(this, {400, 650});

    auto* layout = new QVBoxLayout(ScreenFit::scrollingContent(this));
    layout->setSpacing(20);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* title = new QLabel(QStringLiteral("Export Options"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    // The generic parameter keeps the array type, so the range loop knows the length of each
    // table: five entries for the first, ten for the second.
    const auto section = [this, layout](const QString& name, const auto& toggles) {
        auto* box = new QGroupBox(name);
        auto* column = new QVBoxLayout(box);
        for (const ToggleEntry& toggle : toggles) {
            auto* check = new QCheckBox(QString::fromLatin1(toggle.label));
            column->addWidget(check);
            m_toggles.append({check, toggle.flag});
            // The member pointer is copied into the handler, so each box writes its own switch:
            // checking "IMEI" sets includeIMEI and leaves the other fields at their current
            // values.
            connect(check, &QCheckBox::toggled, this, [this, flag = toggle.flag](bool on) {
                ExportConfig config = m_exporter->exportConfig();
                config.*flag = on;
                m_exporter->setExportConfig(config);
            });
        }
        layout->addWidget(box);
    };
    section(QStringLiteral("Basic Info"), kBasicInfo);
    section(QStringLiteral("Hardware Identifiers"), kHardwareIdentifiers);
    layout->addStretch(1);

    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    // An auto-default button would take over as the dialog's default while it has the focus; with
    // this off, the export button keeps that role.
    m_cancel->setAutoDefault(false);
    m_export = new QPushButton(QStringLiteral("Export Smart CSV"));
    m_export->setDefault(true);
    m_export->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 5px; "
                                           "padding: 5px 14px; font-weight: 600; }")
                                .arg(Contrast::accentFill(palette()).name(), Contrast::fillText(palette()).name()));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_export);
    layout->addLayout(buttons);
    // Return on the focused Cancel would otherwise reach the dialog and press the default button: the export.
    pressButtonsOnReturn(this);

    connect(m_cancel, &QPushButton::clicked, this, &ExportOptionsSheet::reject);
    connect(m_export, &QPushButton::clicked, exporter, &InventoryExporter::startSmartCSVExport);
    connect(exporter, &InventoryExporter::exportConfigChanged, this, &ExportOptionsSheet::refresh);
    // New boxes start unchecked, so this first call loads the current switches into them.
    refresh();
}

// The match is exact and case-sensitive: "IMEI" finds its box, "imei" gives null.
QCheckBox* ExportOptionsSheet::toggle(const QString& label) const {
    for (const auto& [check, flag] : m_toggles)
        if (check->text() == label)
            return check;
    return nullptr;
}

QList<QCheckBox*> ExportOptionsSheet::toggles() const {
    QList<QCheckBox*> out;
    for (const auto& [check, flag] : m_toggles)
        out.append(check);
    return out;
}

void ExportOptionsSheet::refresh() {
    const ExportConfig& config = m_exporter->exportConfig();
    for (const auto& [check, flag] : std::as_const(m_toggles)) {
        if (check->isChecked() != config.*flag) {
            // Without the blocker, setChecked would emit toggled and write the config back to the
            // exporter in the middle of this loop.
            const QSignalBlocker block(check);
            check->setChecked(config.*flag);
        }
    }
}

// QDialog::reject is not called, so the sheet stays visible until its owner hides it.
void ExportOptionsSheet::reject() {
    // The dashboard hides the sheet when its flag falls.
    emit closeRequested();
}
