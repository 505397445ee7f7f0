#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

// One organization's counters as the diagnostics sheet shows them, already put into words.
struct MetricsRow {
    QUuid organizationID;
    QString name;
    QStringList details; // last run, duration, 429, lookups
    QString updated;
};

// The organizations' metrics rows of the diagnostics sheet; MetricsRowDelegate paints them.
class MetricsRowsModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setRows(QList<MetricsRow> next);
    QList<MetricsRow> rows;
};
