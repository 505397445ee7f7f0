#pragma once

#include "common/AppContext.h"
#include "diagnostics/DiagnosticsSession.h"
#include "ui/diagnostics/EncryptedBundleDialog.h"

#include <QCoro/QCoroTask>
#include <QDialog>

#include <functional>
#include <optional>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;
class DiagnosticsFeed;
class SyncCoordinator;
class EventRowsModel;
class MetricsRowsModel;
class MetricsRowDelegate;

// The diagnostics sheet of a main window: the coordinator snapshot (refreshed every 5 s while open), the
// organizations' metrics with their resets, the retention editor and the audit-event browser, with the
// text report, CSV, JSON and encrypted-bundle exports. Window-modal; state lives in a DiagnosticsSession,
// which a DiagnosticsFeed keeps in step with the store.
class SyncDiagnosticsSheet : public QDialog {
    Q_OBJECT
public:
    // Asks for a file to save to; `done` gets the chosen path, or none when the dialog was cancelled.
    using SaveFileChooser = std::function<void(QWidget* parent, const QString& defaultName, const QString& filter,
                                               std::function<void(std::optional<QString>)> done)>;

    // Reads the lists from `sources` now and again after every store change.
    SyncDiagnosticsSheet(const AppContext& context, DiagnosticsSources sources, QWidget* parent = nullptr,
                         DiagnosticsDateFormat dateFormat = DiagnosticsDateFormat());
    ~SyncDiagnosticsSheet() override;

    // Opens the sheet window-modal over `parent`; it deletes itself when closed.
    static SyncDiagnosticsSheet* present(QWidget* parent, const AppContext& context, DiagnosticsSources sources);

    // Tests replace these; the defaults are the process-wide coordinator and a file dialog.
    void setCoordinator(SyncCoordinator* coordinator) { m_coordinator = coordinator; }
    static void setSaveFileChooser(SaveFileChooser chooser);

    DiagnosticsSession& session() { return *m_session; }
    QCoro::Task<> refreshSnapshot();

    // For tests.
    QPushButton* headerButton(const QString& label) const;
    QLabel* statusLine() const { return m_status; }
    QLineEdit* searchField() const { return m_search; }
    QComboBox* eventKindPicker() const { return m_kindPicker; }
    QComboBox* organizationPicker() const { return m_orgPicker; }
    QComboBox* pageSizePicker() const { return m_pageSizePicker; }
    QPushButton* clearButton() const { return m_clear; }
    QPushButton* severitySegment(EventSeverityFilter filter) const;
    QPushButton* severityChip(EventSeverityFilter filter) const;
    QPushButton* previousPageButton() const { return m_previous; }
    QPushButton* nextPageButton() const { return m_next; }
    QLabel* pageLabel() const { return m_pageLabel; }
    QLabel* pageSummaryLabel() const { return m_summary; }
    QLabel* eventsSectionTitle() const { return m_eventsTitle; }
    QLabel* coordinatorPlaceholder() const { return m_coordinatorLoading; }
    QListView* metricsList() const { return m_metricsList; }
    QListView* eventsList() const { return m_eventsList; }
    QSpinBox* maxEntriesStepper() const { return m_maxEntries; }
    QSpinBox* maxAgeStepper() const { return m_maxAge; }
    QLabel* storedEventsLabel() const { return m_storedEvents; }
    EncryptedBundleDialog* passphraseDialog() const { return m_passphraseDialog; }
    // The text of every coordinator line shown, top to bottom.
    QStringList coordinatorLines() const;
    // The lines of one metrics row as shown (name, last run, duration, 429, lookups, updated).
    QStringList metricsRowLines(int row) const;
    // Where the "Reset" button of a metrics row sits, in the list's viewport.
    QRect metricsResetButtonRect(int row) const;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildHeader(QVBoxLayout* layout);
    void buildFilterBar(QVBoxLayout* layout);
    QWidget* buildSections();
    void refresh();
    void refreshCoordinator();
    void refreshMetrics();
    void refreshRetention();
    void refreshEvents();
    QCoro::Task<> snapshotLoop();
    void copyReport();
    void exportCSV();
    void exportJSON();
    void exportChecksum();
    void onEncryptedExport(const QString& passphrase, bool includeChecksum);
    void confirmResetAll();
    void saveWithChooser(DiagnosticsSession::Document kind, const QString& defaultName, const QString& filter,
                         std::function<void(std::optional<QString>)> after = {});

    AppContext m_context;
    DiagnosticsFeed* m_feed = nullptr;
    DiagnosticsSession* m_session = nullptr;
    // Where the last encrypted bundle was saved: its checksum file is offered the same folder.
    QString m_bundleFolder;
    SyncCoordinator* m_coordinator = nullptr;
    bool m_loopStarted = false;
    qint64 m_shownInputsGeneration = -1;
    std::optional<SyncCoordinator::DiagnosticsSnapshot> m_shownSnapshot;
    bool m_coordinatorShown = false;
    bool m_updating = false;

    QList<QPushButton*> m_headerButtons;
    QLabel* m_status = nullptr;
    QLineEdit* m_search = nullptr;
    QButtonGroup* m_severityGroup = nullptr;
    QList<QPushButton*> m_severitySegments;
    QList<QPushButton*> m_chips;
    QComboBox* m_kindPicker = nullptr;
    QComboBox* m_orgPicker = nullptr;
    QPushButton* m_clear = nullptr;

    QWidget* m_coordinatorBox = nullptr;
    QVBoxLayout* m_coordinatorLayout = nullptr;
    QLabel* m_coordinatorLoading = nullptr;
    QList<QLabel*> m_coordinatorLabels;
    QLabel* m_noMetrics = nullptr;
    QListView* m_metricsList = nullptr;
    MetricsRowsModel* m_metricsModel = nullptr;
    MetricsRowDelegate* m_metricsDelegate = nullptr;
    QSpinBox* m_maxEntries = nullptr;
    QSpinBox* m_maxAge = nullptr;
    QLabel* m_storedEvents = nullptr;
    QLabel* m_eventsTitle = nullptr;
    QLabel* m_summary = nullptr;
    QComboBox* m_pageSizePicker = nullptr;
    QPushButton* m_previous = nullptr;
    QPushButton* m_next = nullptr;
    QLabel* m_pageLabel = nullptr;
    QLabel* m_noEvents = nullptr;
    QListView* m_eventsList = nullptr;
    EventRowsModel* m_eventsModel = nullptr;
    EncryptedBundleDialog* m_passphraseDialog = nullptr;
};
