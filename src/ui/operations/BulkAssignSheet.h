#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

class BulkAssignmentModel;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLayout;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

// "Bulk Device Operations": the action, the target server (or the unassign warning), the serial-number
// editor with its live count and import, the run's progress and status line. Shows a BulkAssignmentModel
// and forwards edits to it; while a run is under way every control but the primary button (which then does
// nothing and keeps the keyboard focus) is disabled and the sheet cannot be closed. Once its organization is
// deleted, the sheet says so and offers no further run; "Cancel" closes it.
class BulkAssignSheet : public QDialog {
    Q_OBJECT
public:
    // Takes ownership of the model.
    explicit BulkAssignSheet(BulkAssignmentModel* model, QWidget* parent = nullptr);

    BulkAssignmentModel* model() const { return m_model; }
    QPushButton* segment(int index) const;
    QComboBox* serverPicker() const { return m_servers; }
    QWidget* unassignWarning() const { return m_warning; }
    QPlainTextEdit* serialEditor() const { return m_editor; }
    QLabel* foundLabel() const { return m_found; }
    QLabel* statusLabel() const { return m_status; }
    QProgressBar* progressBar() const { return m_progress; }
    QPushButton* importButton() const { return m_import; }
    QPushButton* primaryButton() const { return m_primary; }
    QPushButton* cancelButton() const { return m_cancel; }

    // Replaces the open dialog of "Import CSV File" (tests): answers the chosen path, empty for none.
    void setImportPathProvider(std::function<QString()> provider) { m_importPathProvider = std::move(provider); }

    void reject() override;

signals:
    // "Cancel" or a run without failures: the dashboard closes the sheet.
    void closeRequested();

private:
    QWidget* buildActionPicker();
    void buildServerRow();
    void buildUnassignWarning();
    QLayout* buildSerialInput();
    QLayout* buildButtons();
    void refresh();
    void chooseImportFile();
    void editorChanged(int position, int removed, int added);

    BulkAssignmentModel* m_model;
    QButtonGroup* m_action;
    QWidget* m_serverRow;
    QComboBox* m_servers;
    QWidget* m_warning;
    QPlainTextEdit* m_editor;
    QString m_editorText; // the editor's plain text, kept up to date from its changes
    bool m_replacingText = false;
    QLabel* m_found;
    QProgressBar* m_progress;
    QLabel* m_status;
    QPushButton* m_import;
    QPushButton* m_primary;
    QPushButton* m_cancel;
    std::function<QString()> m_importPathProvider;
    bool m_wasRunning = false;
    // The control that had the focus when the run started; it gets it back when the run ends.
    QPointer<QWidget> m_runStarter;
};
