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
    // The row's press action is read out as "Reset" only; what it resets, and the key for it, are said here.
    if (role == Qt::AccessibleDescriptionRole)
        return QStringLiteral("Press Space to reset this organization's counters.");
    return {};
}

void MetricsRowsModel::setRows(QList<MetricsRow> next) {
    beginResetModel();
    ++m_generation;
    rows = std::move(next);
    endResetModel();
}
