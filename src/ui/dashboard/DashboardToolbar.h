#pragma once

#include <QToolBar>

class ElidedLabel;
class OperationProgress;
class QAction;
class QLabel;

// The dashboard's toolbar: the export's last outcome on the left; Load DMS, Bulk Assign, the selection's
// count, Export and Sync on the right. The buttons only say what was asked for; the dashboard acts on it.
class DashboardToolbar : public QToolBar {
    Q_OBJECT
public:
    explicit DashboardToolbar(QWidget* parent = nullptr);

    // "n Selected" beside Export, hidden while nothing is selected.
    void showSelectedCount(qsizetype count);
    void refreshStatusLine(const OperationProgress& progress);

signals:
    void loadDMSRequested();
    void bulkAssignRequested();
    void exportRequested();
    void syncRequested();

private:
    ElidedLabel* m_exportStatusLine = nullptr;
    QAction* m_exportStatusAction = nullptr;
    QAction* m_spacerAction = nullptr;
    QLabel* m_selectedCount = nullptr;
    QAction* m_selectedAction = nullptr;
};
