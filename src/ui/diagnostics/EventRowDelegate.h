#pragma once

#include <QStyledItemDelegate>

class EventRowsModel;
class QListView;
struct EventRow;

// Paints an audit event row: heading and time, the message, and the details on one or two lines as the
// list's width allows (so a row's height follows the width of `view`).
class EventRowDelegate : public QStyledItemDelegate {
public:
    EventRowDelegate(EventRowsModel* model, QListView* view);

    int detailLines(const EventRow& row, const QFont& base) const;
    int rowHeight(const EventRow& row, const QFont& base) const;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    EventRowsModel* m_model;
    QListView* m_view;
};
