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
    // Counts the times the rows were replaced: what an assistive tool was given of older rows is stale.
    quint64 generation() const { return m_generation; }
    QList<MetricsRow> rows;

private:
    quint64 m_generation = 0;
};
