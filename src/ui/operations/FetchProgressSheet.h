#pragma once

#include <QDialog>

class DashboardView;
class QLabel;
class QProgressBar;
class QPushButton;

// "Fetching Data...": the progress of the live DMS lookup and of the inventory export, read from the
// dashboard's export fields. "Cancel" clears the dashboard's generating flag; the dashboard closes the
// sheet when that flag falls.
class FetchProgressSheet : public QDialog {
    Q_OBJECT
public:
    FetchProgressSheet(DashboardView* view, QWidget* parent = nullptr);

    QProgressBar* progressBar() const { return m_bar; }
    QLabel* statusLabel() const { return m_status; }
    QPushButton* cancelButton() const { return m_cancel; }

    void reject() override;

private:
    void scheduleRefresh();
    void refresh();

    DashboardView* m_view;
    QProgressBar* m_bar;
    QLabel* m_status;
    QPushButton* m_cancel;
    bool m_refreshPending = false;
};
