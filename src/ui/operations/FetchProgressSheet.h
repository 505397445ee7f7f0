#pragma once

#include <QDialog>
#include <QPointer>

class OperationProgress;
class QLabel;
class QProgressBar;
class QPushButton;

// The progress sheet of the live DMS-name lookup and the CSV export ("Fetching Data..."): shown while the
// dashboard's progress isGenerating holds, with its progress and statusText; "Cancel" asks the run to
// stop, and Escape does the same. It closes when the flag is cleared, by "Cancel" or by the run's end.
class FetchProgressSheet : public QDialog {
    Q_OBJECT
public:
    FetchProgressSheet(OperationProgress* progress, QWidget* parent);

    QProgressBar* progressBar() const { return m_progress; }
    QLabel* statusLabel() const { return m_status; }
    QPushButton* cancelButton() const { return m_cancel; }

protected:
    void reject() override; // Escape runs "Cancel"

private:
    void refresh();

    QPointer<OperationProgress> m_state;
    QLabel* m_title = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_cancel = nullptr;
};
