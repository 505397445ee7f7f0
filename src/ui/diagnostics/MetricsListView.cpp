/*
 * Gives the painted Reset of a metrics row its keyboard and assistive routes, both ending in
 * pressReset, which emits resetRequested with the organization's id.
 */
#include "ui/diagnostics/MetricsListView.h"

#include "ui/RowActionList.h"
#include "ui/diagnostics/MetricsRowsModel.h"

#include <QKeyEvent>

MetricsListView::MetricsListView(QWidget* parent) : QListView(parent) {
    installRowActionList(
        staticMetaObject,
        {.name = QStringLiteral("Reset"),
         .key = QStringLiteral("Space"),
         .generation = [](const QAbstractItemView* view) -> std::optional<quint64> {
             // The generation lets a caller tell rows of one setRows call from those of the next;
             // without a MetricsRowsModel there is none to give.
             if (const MetricsRowsModel* rows = static_cast<const MetricsListView*>(view)->rowsModel())
                 return rows->generation();
             return std::nullopt;
         },
         .press = [](QAbstractItemView* view, int row) { static_cast<MetricsListView*>(view)->pressReset(row); }});
    setAccessibleName(QStringLiteral("Organizations"));
}

MetricsRowsModel* MetricsListView::rowsModel() const {
    // Null while no model, or one of another type, is set; callers check for it.
    return dynamic_cast<MetricsRowsModel*>(model());
}

void MetricsListView::pressReset(int row) {
    // A row outside the present list, such as one from before a shorter list was set, is ignored.
    if (MetricsRowsModel* rows = rowsModel(); rows && row >= 0 && row < rows->rowCount())
        emit resetRequested(rows->rows.at(row).organizationID);
}

void MetricsListView::keyPressEvent(QKeyEvent* event) {
    // Space only: Return is the reflex for opening a row, and a reset asks for no confirmation.
    if (event->key() == Qt::Key_Space && currentIndex().isValid() && event->modifiers() == Qt::NoModifier) {
        pressReset(currentIndex().row());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}
