#pragma once

#include <QStyledItemDelegate>

#include <functional>

class MetricsRowsModel;
class QUuid;

// Paints an organization's metrics row with its "Reset" button, and turns a click on that button into
// `onReset` (a painted button, so the list stays one widget however many organizations there are).
class MetricsRowDelegate : public QStyledItemDelegate {
public:
    MetricsRowDelegate(MetricsRowsModel* model, QObject* parent);
    std::function<void(const QUuid&)> onReset;

    static int rowHeight(const QFont& base);
    static QRect buttonRect(const QRect& row, const QFont& base);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    MetricsRowsModel* m_model;
};
