/*
 * Paints each organization's metrics row, including a button that is not a widget, and recognises
 * clicks on it. Painting and hit testing both take the button's place from buttonRect, so what is
 * seen is what reacts. Row height depends on the font alone, which lets the owner compute the
 * list's height by multiplication.
 */
#include "ui/diagnostics/MetricsRowDelegate.h"

#include "ui/diagnostics/DiagnosticsStyle.h"
#include "ui/diagnostics/MetricsRowsModel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>

using namespace DiagnosticsStyle;

MetricsRowDelegate::MetricsRowDelegate(MetricsRowsModel* model, QObject* parent)
    : QStyledItemDelegate(parent), m_model(model) {}

// Mirrors the steps of paint() and counts on four detail lines per row; a fifth would run past the
// bottom. With heights of 18, 14 and 12 for headline, caption and caption2, the button is 22 high
// and the row 6+22+4*18+4+12+6 = 122.
int MetricsRowDelegate::rowHeight(const QFont& base) {
    const QFontMetrics h(headlineFont(base)), c(captionFont(base)), c2(caption2Font(base));
    const int buttonHeight = c.height() + 8;
    return 6 + std::max(h.height(), buttonHeight) + 4 * (c.height() + 4) + 4 + c2.height() + 6;
}

// With a row whose right edge is 599 and a label 36 wide, the button is 60 wide and starts at
// 599-8-60 = 531. The rectangle uses the same coordinates as the row passed in.
QRect MetricsRowDelegate::buttonRect(const QRect& row, const QFont& base) {
    const QFontMetrics c(captionFont(base));
    const int w = c.horizontalAdvance(QStringLiteral("Reset")) + 24;
    return QRect(row.right() - 8 - w, row.top() + 5, w, c.height() + 8);
}

QSize MetricsRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(200, rowHeight(option.font));
}

void MetricsRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const MetricsRow& row = m_model->rows.at(index.row());
    const QRect r = option.rect.adjusted(12, 6, -8, -6);
    painter->save();
    painter->setPen(option.palette.color(QPalette::Mid));
    painter->drawLine(option.rect.bottomLeft() + QPoint(12, 0), option.rect.bottomRight());
    const QFont h = headlineFont(option.font), c = captionFont(option.font), c2 = caption2Font(option.font);
    const QFontMetrics hm(h), cm(c), c2m(c2);
    const QRect button = buttonRect(option.rect, option.font);
    const int firstHeight = std::max(hm.height(), button.height());
    painter->setFont(h);
    painter->setPen(option.palette.color(QPalette::Text));
    // The name ends 8 pixels before the button, so a long one is elided instead of running under
    // it.
    const int nameWidth = button.left() - 8 - r.left();
    painter->drawText(QRect(r.left(), r.top(), nameWidth, firstHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      hm.elidedText(row.name, Qt::ElideRight, nameWidth));

    QStyleOptionButton opt;
    opt.rect = button;
    opt.text = QStringLiteral("Reset");
    opt.state = QStyle::State_Enabled | QStyle::State_Raised;
    // The current row of the focused list: Space presses this button, so it shows the keyboard focus.
    if (option.state & QStyle::State_HasFocus)
        opt.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
    opt.palette = option.palette;
    opt.fontMetrics = cm;
    painter->setFont(c);
    // An option may come without a widget; the application's style then draws the button.
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_PushButton, &opt, painter, option.widget);

    int y = r.top() + firstHeight + 4;
    painter->setPen(secondaryColor(option.palette));
    for (const QString& line : row.details) {
        painter->drawText(QRect(r.left(), y, r.width(), cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          cm.elidedText(line, Qt::ElideRight, r.width()));
        y += cm.height() + 4;
    }
    painter->setFont(c2);
    painter->drawText(QRect(r.left(), y, r.width(), c2m.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      c2m.elidedText(row.updated, Qt::ElideRight, r.width()));
    painter->restore();
}

// False leaves the event to the view's normal handling, so clicks beside the button still move the
// current row. True marks a left release on the button as used, even when no onReset is set.
bool MetricsRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton ||
        !buttonRect(option.rect, option.font).contains(mouse->position().toPoint()))
        return false;
    if (onReset)
        onReset(m_model->rows.at(index.row()).organizationID);
    return true;
}
