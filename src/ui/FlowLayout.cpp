/*
 * Measuring and placing share one pass, arrange(): heightForWidth() runs it without touching the
 * items, and setGeometry() runs it again to position them, so both break rows by the same rule.
 * Items that report isEmpty(), such as hidden widgets, take neither room nor spacing. The layout
 * owns its items until takeAt() hands them out.
 */
#include "ui/FlowLayout.h"

#include <QWidget>

#include <algorithm>

FlowLayout::FlowLayout(int spacing, Qt::AlignmentFlag edge, QWidget* parent)
    : QLayout(parent), m_spacing(spacing), m_edge(edge) {}

FlowLayout::~FlowLayout() {
    // takeAt() returns null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

// The largest single item rather than the sum, so the layout may shrink until each row holds one
// item.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : m_items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    int width = 0, height = 0;
    for (const QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        width += (width > 0 ? m_spacing : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool place) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    QList<QLayoutItem*> line;
    int lineWidth = 0, lineHeight = 0, y = area.top();
    const auto finishLine = [&] {
        if (line.isEmpty())
            return;
        if (place) {
            // QRect::right() is left + width - 1, hence the + 1: in an area 100 wide from 0, a row
            // of 60 starts at 40.
            int x = m_edge == Qt::AlignRight ? area.right() + 1 - lineWidth : area.left();
            for (QLayoutItem* item : std::as_const(line)) {
                const QSize size = item->sizeHint();
                item->setGeometry(QRect(QPoint(x, y + (lineHeight - size.height()) / 2), size));
                x += size.width() + m_spacing;
            }
        }
        y += lineHeight + m_spacing;
        line.clear();
        lineWidth = lineHeight = 0;
    };
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize size = item->sizeHint();
        // With width 100 and spacing 6, items of 50 and 40 share a row (96), and a further 30
        // (132) starts the next. An item wider than the area gets a row to itself.
        if (!line.isEmpty() && lineWidth + m_spacing + size.width() > area.width())
            finishLine();
        lineWidth += (line.isEmpty() ? 0 : m_spacing) + size.width();
        lineHeight = std::max(lineHeight, size.height());
        line.append(item);
    }
    finishLine();
    // Each finished row adds a spacing below it, so the last one is taken off: two rows of 20 with
    // spacing 6 move y by 52 and use 46.
    const int used = y == area.top() ? 0 : y - m_spacing - area.top();
    return used + contentsMargins().top() + contentsMargins().bottom();
}
