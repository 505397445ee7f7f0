#include "ui/diagnostics/MetricsRowsModel.h"

int MetricsRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows.size());
}

QVariant MetricsRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const MetricsRow& row = rows.at(index.row());
    if (role == Qt::DisplayRole)
        return row.name;
    if (role == Qt::AccessibleTextRole)
        return QStringList(QStringList{row.name} + row.details + QStringList{row.updated}).join(QStringLiteral(", "));
    return {};
}

void MetricsRowsModel::setRows(QList<MetricsRow> next) {
    beginResetModel();
    ++m_generation;
    rows = std::move(next);
    endResetModel();
}
