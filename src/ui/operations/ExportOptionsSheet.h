#pragma once

#include "operations/InventoryExport.h"

#include <QDialog>
#include <QList>

class QCheckBox;
class QPushButton;

// "Export Options": one toggle per optional column, written straight into the export's switches;
// "Export Smart CSV" starts the export, "Cancel" asks to close the sheet and keeps the toggles.
class ExportOptionsSheet : public QDialog {
    Q_OBJECT
public:
    ExportOptionsSheet(InventoryExporter* exporter, QWidget* parent = nullptr);

    // The toggle labelled `label`, or null.
    QCheckBox* toggle(const QString& label) const;
    QList<QCheckBox*> toggles() const;
    QPushButton* exportButton() const { return m_export; }
    QPushButton* cancelButton() const { return m_cancel; }

    void reject() override;

signals:
    // Cancel or Escape: the owner hides the sheet.
    void closeRequested();

private:
    void refresh();

    InventoryExporter* m_exporter;
    QList<std::pair<QCheckBox*, bool ExportConfig::*>> m_toggles;
    QPushButton* m_export;
    QPushButton* m_cancel;
};
