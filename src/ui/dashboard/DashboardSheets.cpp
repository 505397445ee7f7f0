#include "ui/dashboard/DashboardSheets.h"

#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "dashboard/OperationProgress.h"
#include "operations/BulkAssignment.h"
#include "operations/InventoryExport.h"
#include "operations/LiveDMSLookup.h"
#include "operations/RefetchAfterAssignment.h"
#include "ui/Alerts.h"
#include "ui/PlainText.h"
#include "ui/SuggestedFolder.h"
#include "ui/operations/BulkAssignSheet.h"
#include "ui/operations/ExportOptionsSheet.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace {
constexpr int kRefetchDelaySeconds = 4;

// Hides a sheet the dashboard no longer presents; the flag that showed it has already fallen.
template <typename Sheet> void dismissSheet(QPointer<Sheet>& sheet) {
    if (!sheet)
        return;
    Sheet* s = sheet;
    sheet = nullptr;
    s->hide();
    s->deleteLater();
}

void storeDocument(QPointer<DashboardView> view, const QString& path, const CSVFile& document) {
    if (path.isEmpty())
        return; // a cancelled save says nothing
    const std::optional<QString> error = writeDocumentFile(path, document.text);
    if (error && view)
        view->progress().setStatusText(QStringLiteral("Couldn't save ") + QFileInfo(path).fileName() +
                                       QStringLiteral(": ") + *error);
}
} // namespace

DashboardSheets::DashboardSheets(QWidget* host, DashboardView* view, InventoryExporter* exporter)
    : m_host(host), m_view(view), m_exporter(exporter) {}

void DashboardSheets::setExportOptionsPresented(bool presented) {
    if (presented == m_exportOptionsPresented)
        return;
    m_exportOptionsPresented = presented;
    refresh();
}

void DashboardSheets::setBulkSheetPresented(bool presented) {
    if (presented == m_bulkSheetPresented)
        return;
    m_bulkSheetPresented = presented;
    refresh();
}

void DashboardSheets::refresh() {
    if (m_exportOptionsPresented && !m_exportSheet) {
        m_exportSheet = new ExportOptionsSheet(m_exporter, m_host);
        QObject::connect(m_exportSheet, &ExportOptionsSheet::closeRequested, m_host,
                         [this] { setExportOptionsPresented(false); });
        m_exportSheet->open();
    } else if (!m_exportOptionsPresented) {
        dismissSheet(m_exportSheet);
    }
    if (m_bulkSheetPresented && !m_bulkSheet)
        presentBulkSheet();
    else if (!m_bulkSheetPresented)
        dismissSheet(m_bulkSheet);
    if (m_exporter->isExporting() && !m_saveOffered) {
        m_saveOffered = true;
        // Out of the signal that raised the flag, so the dialog's outcome never lands inside it.
        QMetaObject::invokeMethod(
            m_host, [this] { offerSave(); }, Qt::QueuedConnection);
    }
}

void DashboardSheets::presentBulkSheet() {
    QPointer<DashboardView> target(m_view);
    // The sheet works on the organization it was opened for. Once the dashboard shows another one, its
    // refetch would read these device IDs through the other organization's client and write them into
    // that organization's list and index, so the hand-off is dropped.
    const quint64 generation = m_view->generation();
    const DeviceListModel& deviceList = m_view->deviceList();
    auto* model =
        new BulkAssignmentModel(m_view->context(), m_view->item(), deviceList.dmsList(), deviceList.devices(),
                                [target, generation](QStringList ids) {
                                    // Not kept: the refetch runs to its end even when the
                                    // dashboard goes away meanwhile.
                                    if (target && target->isCurrent(generation))
                                        refreshDevicesAfterAssignment(target.data(), ids, kRefetchDelaySeconds);
                                });
    model->setCoordinator(m_view->coordinator());
    m_bulkSheet = new BulkAssignSheet(model, m_host);
    QObject::connect(m_bulkSheet, &BulkAssignSheet::closeRequested, m_host, [this] { setBulkSheetPresented(false); });
    m_bulkSheet->open();
}

void DashboardSheets::confirmLiveDMSFetch() {
    // Counts the lookup candidates of the visible list; none: nothing at all happens.
    const qsizetype n = m_view->liveLookupCandidateCount();
    if (n == 0 || m_fetchConfirmation)
        return;
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Load DMS Names?"),
                                QStringLiteral("Load DMS Names?"), QMessageBox::NoButton, m_host);
    box->setObjectName(QStringLiteral("fetchConfirmation"));
    box->setInformativeText(fetchConfirmationMessage(n, liveLookupTimeEstimate(n)));
    makePlainText(box);
    widenAlert(box);
    QPushButton* start = box->addButton(QStringLiteral("Start Fetch"), QMessageBox::DestructiveRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, m_view, [box, start, v = QPointer<DeviceDashboard>(m_view)] {
        // Not kept: the run goes on to its end by itself.
        if (v && box->clickedButton() == start)
            fetchLiveDMSNames(v);
    });
    m_fetchConfirmation = box;
    box->open();
}

void DashboardSheets::offerSave() {
    QPointer<DashboardView> target(m_view);
    QPointer<InventoryExporter> exporting(m_exporter);
    const CSVFile document = m_exporter->document().value_or(CSVFile{});
    const QString suggested = QDir(suggestedFolder()).filePath(m_exporter->exportFileName());
    const auto closed = [this, exporting] {
        m_saveOffered = false;
        if (exporting)
            exporting->setExporting(false);
    };
    if (m_savePathProvider) {
        storeDocument(target, m_savePathProvider(suggested), document);
        closed();
        return;
    }
    auto* dialog =
        new QFileDialog(m_host, QStringLiteral("Export Inventory"), suggested, documentNameFilter(CSVFile::kType));
    dialog->setObjectName(QStringLiteral("exportSaveDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(documentSuffix(CSVFile::kType));
    dialog->selectFile(suggested);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::fileSelected, m_host,
                     [target, document](const QString& path) { storeDocument(target, path, document); });
    QObject::connect(dialog, &QDialog::finished, m_host, closed);
    dialog->open();
}
