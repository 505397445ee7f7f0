#include "ui/dashboard/DeviceTableView.h"

#include "dashboard/DeviceListModel.h"
#include "ui/Contrast.h"

#include <QAccessible>
#include <QHeaderView>
#include <QPainter>

DeviceTableView::DeviceTableView(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table for the next control instead of walking its 100,000 rows cell by cell.
    setTabKeyNavigation(false);
    verticalHeader()->hide();
    // Fixed row heights keep a 100,000-row table cheap to lay out and scroll.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(24);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setSortIndicatorShown(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

DeviceTableView::~DeviceTableView() {
    // The model may outlive the table and speak on its way out; the table no longer listens.
    for (const QMetaObject::Connection& c : std::as_const(m_modelConnections))
        disconnect(c);
}

void DeviceTableView::setModel(QAbstractItemModel* model) {
    for (const QMetaObject::Connection& c : std::as_const(m_modelConnections))
        disconnect(c);
    m_modelConnections.clear();
    QTableView::setModel(model);
    if (!model)
        return;
    m_modelConnections = {
        connect(model, &QAbstractItemModel::layoutChanged, this, &DeviceTableView::forgetAccessibleCells),
        connect(model, &QAbstractItemModel::modelReset, this, &DeviceTableView::forgetAccessibleCells),
        connect(model, &QAbstractItemModel::rowsInserted, this, &DeviceTableView::forgetAccessibleCells),
        connect(model, &QAbstractItemModel::rowsRemoved, this, &DeviceTableView::forgetAccessibleCells),
    };
}

void DeviceTableView::forgetAccessibleCells() {
    // Assistive tools are handed the table's cells by position and keep them. A sort, a re-sort after a
    // change, a filter or a new list moves or removes the rows under those cells (a sort without telling
    // the table's accessible side at all), and a kept cell would go on reading the row it was made for,
    // or one that is gone. The accessible table is told to drop its cells, and hands out fresh ones for
    // the rows now in each place.
    if (QAccessibleInterface* table = QAccessible::queryAccessibleInterface(this); table && table->tableInterface()) {
        QAccessibleTableModelChangeEvent reset(this, QAccessibleTableModelChangeEvent::ModelReset);
        table->tableInterface()->modelChange(&reset);
    }
}

QItemSelectionModel::SelectionFlags DeviceTableView::selectionCommand(const QModelIndex& index,
                                                                      const QEvent* event) const {
    const QItemSelectionModel::SelectionFlags flags = QTableView::selectionCommand(index, event);
    if (flags.testFlag(QItemSelectionModel::Clear))
        m_clear = true;
    return flags;
}

void DMSCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const bool stale = index.data(DeviceListModel::StaleRole).toBool();
    if (!stale) {
        QStyledItemDelegate::paint(painter, opt, index);
        return;
    }
    const QString text = opt.text;
    opt.text.clear();
    QStyledItemDelegate::paint(painter, opt, index);
    painter->save();
    const QRect r = opt.rect.adjusted(4, 0, -4, 0);
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    painter->setPen(selected ? opt.palette.color(QPalette::HighlightedText) : Contrast::warningText(opt.palette));
    painter->setFont(opt.font);
    const QString shown = opt.fontMetrics.elidedText(text, Qt::ElideRight, qMax(0, r.width() - 50));
    painter->drawText(r, Qt::AlignVCenter | Qt::AlignLeft, shown);
    QFont tag = opt.font;
    tag.setPointSizeF(tag.pointSizeF() * 0.8);
    tag.setWeight(QFont::DemiBold);
    painter->setFont(tag);
    const int x = r.left() + opt.fontMetrics.horizontalAdvance(shown) + 6;
    painter->drawText(QRect(x, r.top(), r.right() - x, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                      QStringLiteral("Stale"));
    painter->restore();
}
