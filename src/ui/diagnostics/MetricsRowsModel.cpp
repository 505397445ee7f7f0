#include "ui/diagnostics/MetricsRowsModel.h"

int MetricsRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows.size());
}

QVariant MetricsRowsModel::data(const QModelIndex& index, int role) const {
    if (role == Qt::DisplayRole && index.isValid())
        return rows.at(index.row()).name;
    return {};
}

void MetricsRowsModel::setRows(QList<MetricsRow> next) {
    beginResetModel();
    rows = std::move(next);
    endResetModel();
}
