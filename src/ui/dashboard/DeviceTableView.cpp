#include "ui/dashboard/DeviceTableView.h"

#include "dashboard/DeviceListModel.h"
#include "ui/Contrast.h"

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QPainter>

#include <algorithm>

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

StaleCellLayout layoutStaleCell(const QRect& cell, const QString& name, const QFontMetrics& nameMetrics,
                                const QFontMetrics& tagMetrics) {
    StaleCellLayout layout;
    const int tagWidth = tagMetrics.horizontalAdvance(DMSCellDelegate::tagText());
    const int nameSpace = cell.width() - kStaleTagGap - tagWidth;
    if (nameSpace > 0)
        layout.name = nameMetrics.elidedText(name, Qt::ElideRight, nameSpace);
    const int nameWidth = layout.name.isEmpty() ? 0 : std::min(nameMetrics.horizontalAdvance(layout.name), nameSpace);
    layout.nameRect = QRect(cell.left(), cell.top(), nameWidth, cell.height());
    const int tagLeft = layout.name.isEmpty() ? cell.left() : cell.left() + nameWidth + kStaleTagGap;
    layout.tagRect = QRect(tagLeft, cell.top(), std::min(tagWidth, cell.right() + 1 - tagLeft), cell.height());
    return layout;
}

QFont DMSCellDelegate::tagFont(const QFont& base) {
    QFont tag = base;
    // A font given in pixels has no point size to scale.
    if (base.pointSizeF() > 0)
        tag.setPointSizeF(base.pointSizeF() * 0.8);
    else
        tag.setPixelSize(std::max(1, qRound(base.pixelSize() * 0.8)));
    tag.setWeight(QFont::DemiBold);
    return tag;
}

void DMSCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const bool stale = index.data(DeviceListModel::StaleRole).toBool();
    if (!stale) {
        QStyledItemDelegate::paint(painter, opt, index);
        return;
    }
    // The cell's background, focus and selection without its text: the base delegate would fill the text in
    // again from the model and paint the whole name under the tag.
    const QString text = opt.text;
    opt.text.clear();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    const QFont tag = tagFont(opt.font);
    const QRect cell = opt.rect.adjusted(4, 0, -4, 0);
    const StaleCellLayout layout =
        layoutStaleCell(cell, text, QFontMetrics(opt.font, painter->device()), QFontMetrics(tag, painter->device()));
    painter->save();
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    const QColor pen = selected ? opt.palette.color(QPalette::HighlightedText) : Contrast::warningText(opt.palette);
    painter->setPen(pen);
    // Each part is held to its own place, so a rendering a little wider than measured cannot run into the tag
    // or the next column.
    painter->setClipRect(layout.nameRect, Qt::IntersectClip);
    painter->setFont(opt.font);
    painter->drawText(layout.nameRect, Qt::AlignVCenter | Qt::AlignLeft, layout.name);
    painter->restore();
    painter->save();
    painter->setPen(pen);
    painter->setClipRect(layout.tagRect, Qt::IntersectClip);
    painter->setFont(tag);
    painter->drawText(layout.tagRect, Qt::AlignVCenter | Qt::AlignLeft, DMSCellDelegate::tagText());
    painter->restore();
}
