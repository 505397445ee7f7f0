/*
 * Serves the event rows as a flat list, the message as display text and the spoken form to
 * assistive tools; setRows replaces them in one reset, which clears a view's current row.
 */
#include "ui/diagnostics/EventRowsModel.h"

int EventRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows.size());
}

QVariant EventRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (role == Qt::DisplayRole)
        return rows.at(index.row()).message;
    if (role == Qt::AccessibleTextRole)
        return rows.at(index.row()).spoken;
    return {};
}

void EventRowsModel::setRows(QList<EventRow> next) {
    beginResetModel();
    rows = std::move(next);
    endResetModel();
}
