/*
 * Measures and paints audit event rows straight from EventRowsModel::rows, without going through
 * data(). Height and painting share detailLines, so the room a row gets matches the lines drawn in
 * it. Since that count depends on the viewport's width, the view has to lay its rows out again
 * after its width changes.
 */
#include "ui/diagnostics/EventRowDelegate.h"

#include "ui/diagnostics/DiagnosticsStyle.h"
#include "ui/diagnostics/EventRowsModel.h"

#include <QListView>
#include <QPainter>
#include <QStyle>

#include <algorithm>

using namespace DiagnosticsStyle;

EventRowDelegate::EventRowDelegate(EventRowsModel* model, QListView* view)
    : QStyledItemDelegate(view), m_model(model), m_view(view) {}

// The 20 pixels are the insets paint() uses, 12 on the left and 8 on the right: a viewport of 600
// leaves 580, so details 700 wide take two lines. The floor of 100 keeps the measure usable while
// the view is very narrow.
int EventRowDelegate::detailLines(const EventRow& row, const QFont& base) const {
    if (row.details.isEmpty())
        return 0;
    const int width = std::max(100, m_view->viewport()->width() - 20);
    return QFontMetrics(caption2Font(base)).horizontalAdvance(row.details) > width ? 2 : 1;
}

int EventRowDelegate::rowHeight(const EventRow& row, const QFont& base) const {
    const QFontMetrics c(captionFont(base)), c2(caption2Font(base));
    return 4 + c.height() + 2 + c.height() + (row.details.isEmpty() ? 0 : 2 + detailLines(row, base) * c2.height()) + 6;
}

// The index's row is used directly on m_model->rows, so the view must show that model itself, not
// a proxy that sorts or filters it. The width of 200 is nominal.
QSize EventRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    return QSize(200, rowHeight(m_model->rows.at(index.row()), option.font));
}

void EventRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const EventRow& row = m_model->rows.at(index.row());
    const QRect r = option.rect.adjusted(12, 4, -8, -2);
    const QFont heading = scaledFont(option.font, 0.88, false, true);
    const QFont c = captionFont(option.font), c2 = caption2Font(option.font);
    const QFontMetrics hm(heading), cm(c), c2m(c2);
    painter->save();
    // The row the arrow keys reached while the list has the keyboard.
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Copies just the base part that both option types share, such as state and palette; the
        // rectangle is replaced on the next line.
        focus.QStyleOption::operator=(option);
        focus.rect = option.rect.adjusted(2, 1, -2, -1);
        // Some styles leave the focus frame out unless the focus change came from the keyboard, so
        // the flag is set here.
        focus.state |= QStyle::State_KeyboardFocusChange;
        focus.backgroundColor = option.palette.color(QPalette::Base);
        QStyle* style = m_view->style();
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, m_view);
    }
    painter->setPen(option.palette.color(QPalette::Midlight));
    painter->drawLine(option.rect.bottomLeft() + QPoint(12, 0), option.rect.bottomRight());
    painter->setFont(c2);
    painter->setPen(secondaryColor(option.palette));
    // The time is measured first because the heading gets what is left: with 580 in all and a time
    // 80 wide, 580-80-12 = 488 before it is elided.
    const int whenWidth = c2m.horizontalAdvance(row.when);
    painter->drawText(QRect(r.right() - whenWidth, r.top(), whenWidth, cm.height()), Qt::AlignRight | Qt::AlignVCenter,
                      row.when);
    painter->setFont(heading);
    painter->setPen(option.palette.color(QPalette::Text));
    const int headingWidth = r.width() - whenWidth - 12;
    painter->drawText(QRect(r.left(), r.top(), headingWidth, cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      hm.elidedText(row.heading, Qt::ElideRight, headingWidth));
    int y = r.top() + cm.height() + 2;
    painter->setFont(c);
    painter->setPen(secondaryColor(option.palette));
    painter->drawText(QRect(r.left(), y, r.width(), cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      cm.elidedText(row.message, Qt::ElideRight, r.width()));
    y += cm.height() + 2;
    const int lines = detailLines(row, option.font);
    if (lines > 0) {
        painter->setFont(c2);
        // At most two lines; what does not fit is cut off with an ellipsis.
        QString rest = row.details;
        rest.replace(u'\n', u' ');
        for (int i = 0; i < lines && !rest.isEmpty(); ++i) {
            QString shown;
            if (i == lines - 1) {
                shown = c2m.elidedText(rest, Qt::ElideRight, r.width());
                rest.clear();
            } else {
                int cut = rest.size();
                // Shrinks by quarters until the text fits, then grows one character at a time. If
                // 60 of 100 characters fit, cut goes 100, 75, 56 and back up to 60. Stopping at 1
                // makes sure the line takes something.
                while (cut > 1 && c2m.horizontalAdvance(rest.left(cut)) > r.width())
                    cut = cut * 3 / 4;
                while (cut < rest.size() && c2m.horizontalAdvance(rest.left(cut + 1)) <= r.width())
                    ++cut;
                const int space = rest.left(cut).lastIndexOf(u' ');
                // Breaks after the last space that fits, unless the whole rest fits. Without such
                // a space the word itself is split; a space at position 0 is ignored, as it would
                // leave a blank line.
                if (space > 0 && cut < rest.size())
                    cut = space + 1;
                shown = rest.left(cut);
                rest = rest.mid(cut);
            }
            painter->drawText(QRect(r.left(), y, r.width(), c2m.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
            y += c2m.height();
        }
    }
    painter->restore();
}
