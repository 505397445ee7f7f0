#pragma once

#include "operations/InventoryExport.h"

#include <QDialog>
#include <QList>

class DashboardView;
class QCheckBox;
class QPushButton;

// "Export Options": one toggle per optional column, written straight into the dashboard's export
// switches; "Export Smart CSV" starts the export, "Cancel" closes the sheet and keeps the toggles.
class ExportOptionsSheet : public QDialog {
    Q_OBJECT
public:
    ExportOptionsSheet(DashboardView* view, QWidget* parent = nullptr);

    // The toggle labelled `label`, or null.
    QCheckBox* toggle(const QString& label) const;
    QList<QCheckBox*> toggles() const;
    QPushButton* exportButton() const { return m_export; }
    QPushButton* cancelButton() const { return m_cancel; }

    void reject() override;

private:
    void refresh();

    DashboardView* m_view;
    QList<std::pair<QCheckBox*, bool ExportConfig::*>> m_toggles;
    QPushButton* m_export;
    QPushButton* m_cancel;
};
