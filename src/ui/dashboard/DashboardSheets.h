#pragma once

#include <QPointer>
#include <QString>

#include <functional>

class BulkAssignSheet;
class DashboardView;
class ExportOptionsSheet;
class InventoryExporter;
class QMessageBox;
class QWidget;

// What the dashboard presents over itself: the export options and the bulk-assignment sheet (each shown
// while its flag stands), the export's save dialog and the confirmation of a live DMS lookup.
class DashboardSheets {
public:
    DashboardSheets(QWidget* host, DashboardView* view, InventoryExporter* exporter);

    bool isExportOptionsPresented() const { return m_exportOptionsPresented; }
    bool isBulkSheetPresented() const { return m_bulkSheetPresented; }
    void setExportOptionsPresented(bool presented);
    void setBulkSheetPresented(bool presented);
    // Shows and hides the sheets after their flags, and offers to save an export that is ready.
    void refresh();

    void confirmLiveDMSFetch();

    // Answers the path to store an export at in place of the save dialog (tests).
    void setSavePathProvider(std::function<QString(const QString&)> provider) {
        m_savePathProvider = std::move(provider);
    }

private:
    void presentBulkSheet();
    void offerSave();

    QWidget* m_host;
    DashboardView* m_view;
    InventoryExporter* m_exporter;
    QPointer<QMessageBox> m_fetchConfirmation;
    bool m_exportOptionsPresented = false;
    bool m_bulkSheetPresented = false;
    QPointer<ExportOptionsSheet> m_exportSheet;
    QPointer<BulkAssignSheet> m_bulkSheet;
    bool m_saveOffered = false;
    std::function<QString(const QString&)> m_savePathProvider;
};
