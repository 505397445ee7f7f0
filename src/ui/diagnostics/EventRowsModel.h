#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

// One audit event as the diagnostics sheet shows it, already put into words.
struct EventRow {
    QString heading; // "[SEVERITY] organization"
    QString when;
    QString message;
    QString details;
    QString spoken; // what an assistive tool reads: severity, organization, time, message, details
};

// The shown page of audit events of the diagnostics sheet; EventRowDelegate paints them.
class EventRowsModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setRows(QList<EventRow> next);
    QList<EventRow> rows;
};
