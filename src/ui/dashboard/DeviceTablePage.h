#pragma once

#include "dashboard/DashboardFilters.h"

#include <QFont>
#include <QModelIndex>
#include <QString>
#include <QWidget>

#include <QHash>
#include <QList>

#include <optional>

class DashboardView;
class DeviceFilterProxy;
class DeviceListModel;
class DeviceTableView;
class QItemSelection;
class QLabel;
class QLayout;
class QLineEdit;
class QMenu;
class QToolButton;

// The devices tab's table page: the search field, the device table and the selection's action bar. Keeps
// the table's selection equal to the dashboard's, and the table's position (current device, top row,
// scroll value) while its rows are read anew.
class DeviceTablePage : public QWidget {
    Q_OBJECT
public:
    explicit DeviceTablePage(DashboardView* view, QWidget* parent = nullptr);

    DeviceFilterProxy* proxy() const { return m_proxy; }
    DeviceTableView* table() const { return m_table; }

    // Widths the columns would have from their contents (a sample of the rows), before any spare width.
    const QHash<int, int>& contentWidths() const { return m_contentWidths; }

    // State -> table.
    void refreshCriteria();
    void applySortOrder();
    void applySelectionToTable();
    void showSearchText();
    void showSelectionCount(qsizetype count);
    void refreshAssignMenu();

    // The list's rows: rowsReplaced after the list changed, dropRows/readRows around a sync.
    void rowsReplaced();
    void dropRows();
    void readRows();
    bool rowsPending() const { return m_rowsPending; }
    // Another organization's devices: the columns fit them, whatever widths the user gave the last one's.
    void fitColumnsAnew();
    // Another organization's rows have nothing to keep a position in.
    void forgetPosition() {
        m_position.reset();
        m_focusSerial.clear();
    }
    // Puts the keyboard on the device's row: it becomes the current row, in view, and the table takes focus.
    // Done once the event loop turns, and when the rows are being read anew, once they are in: the request
    // that asks for it may start a sync that hides the table first.
    void focusDevice(const QString& serial);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The columns take the width their contents need, measured on a sample of the rows so that a
    // 100,000-row list costs no more than a short one; Model, the longest texts, takes what is left over.
    struct ChangedCells {
        int firstRow;
        int lastRow;
        int firstColumn;
        int lastColumn;
    };
    void scheduleColumnFit();
    void noteChangedCells(const QModelIndex& topLeft, const QModelIndex& bottomRight);
    // Measuring waits for the event loop: the changes of one burst are measured together.
    void scheduleColumnWork();
    void measureColumns();
    // Cells that changed: a column whose new text is wider than measured widens.
    void widenColumnsFor(const QList<ChangedCells>& changed);
    void spreadColumns();
    struct CellMeasure {
        QFont plain;
        int cellPadding;
        int headerPadding;
        int staleWidth;
    };
    CellMeasure cellMeasure() const;
    int cellWidth(const CellMeasure& measure, int row, DeviceColumn column) const;
    QLayout* buildSearchRow();
    void buildTable();
    QWidget* buildSelectionBar();
    void connectTable();
    void tableSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void rememberPosition();
    QModelIndex rowOf(const QString& serial) const;
    void restorePosition();
    void applyDeviceFocus();
    // One item per server, in list order, each assigning the selection to that server in a task of its own.
    void addServerItems(QMenu* menu) const;

    DashboardView* m_view;
    DeviceListModel* m_deviceList;
    QLineEdit* m_search = nullptr;
    DeviceFilterProxy* m_proxy = nullptr;
    DeviceTableView* m_table = nullptr;
    QWidget* m_selectionBar = nullptr;
    QLabel* m_selectionBarCount = nullptr;
    QToolButton* m_assignMenuButton = nullptr;

    // The dashboard's selection and the table's are kept equal; while one is put onto the other, the
    // other's change is not taken back.
    bool m_syncingSelection = false;
    // The device the keyboard is to be put on (focusDevice) while that waits for the rows; empty otherwise.
    QString m_focusSerial;
    // While the proxy rearranges its rows (a sort, a filter, a changed or new list), rows that leave the
    // table drop out of its selection; that is no choice of the user's, and the dashboard's selection keeps
    // them.
    int m_rearrangingRows = 0;
    // Where the keyboard and the eye were in the table before its rows were read anew: the current device,
    // the device in the top row and the scroll value, restored once the new rows are in.
    struct Position {
        QString currentSerial;
        QString topSerial;
        int scrollValue = 0;
    };
    std::optional<Position> m_position;
    // The table shows no rows while a sync reworks the list (its proxy hides them); it reads them once the
    // sync is over.
    bool m_rowsPending = false;
    QHash<int, int> m_contentWidths;
    bool m_columnWorkScheduled = false;
    bool m_wholeFitPending = false;
    QList<ChangedCells> m_changedCells;
    int m_changedRowCount = 0;
    bool m_spreadingColumns = false;
    // Once the user drags a column's edge, the widths are theirs.
    bool m_columnsSetByUser = false;
};
