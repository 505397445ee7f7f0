#include "ui/FocusRingStyle.h"

#include <QPainter>
#include <QPushButton>
#include <QStyleOption>

FocusRingStyle::FocusRingStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

void FocusRingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    const auto* focus = qstyleoption_cast<const QStyleOptionFocusRect*>(option);
    if (element != PE_FrameFocusRect || !focus) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // As in Fusion, the ring is there for keyboard users only.
    if (!(focus->state & State_KeyboardFocusChange))
        return;
    const QPalette& palette = focus->palette;
    QRectF ring = focus->rect;
    QColor color = palette.color(QPalette::Highlight);
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
        // Only a button drawn by its style sheet (a filled "Save") asks for a ring; it hands in its label's
        // own box. The ring goes round the face just inside its edge instead, in the label's colour, which
        // reads on the face.
        ring = QRectF(button->rect()).adjusted(2, 2, -2, -2);
        color = palette.color(QPalette::ButtonText);
    } else if (focus->backgroundColor.rgb() == color.rgb()) {
        // A cell of a selected row: in the selected text's colour, which reads on the selection.
        color = palette.color(QPalette::HighlightedText);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(color, 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(ring.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    painter->restore();
}
