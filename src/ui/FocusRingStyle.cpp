#include "ui/FocusRingStyle.h"

#include "ui/Contrast.h"

#include <QPainter>
#include <QPushButton>
#include <QStyleOption>
#include <QToolButton>

namespace {

// As in Fusion, rings are there for keyboard users only.
bool keyboardFocus(const QStyleOption* option) {
    return (option->state & QStyle::State_HasFocus) && (option->state & QStyle::State_KeyboardFocusChange);
}

// The checked button of a segmented choice.
bool chosenSegment(const QStyleOption* option, const QWidget* widget) {
    const auto* button = qobject_cast<const QPushButton*>(widget);
    return button && button->isCheckable() && (option->state & QStyle::State_On);
}

// The chosen segment's fill and text. While the choice cannot be changed (a run under way) it still shows,
// washed out as disabled text is.
QPalette activeOf(const QPalette& palette) {
    QPalette active(palette);
    active.setCurrentColorGroup(QPalette::Active);
    return active;
}
bool washedOut(const QStyleOption* option) {
    return !(option->state & QStyle::State_Enabled);
}
QColor segmentFill(const QStyleOption* option) {
    const QPalette active = activeOf(option->palette);
    QColor fill = Contrast::chosenFill(active);
    if (washedOut(option)) {
        fill.setAlphaF(0.4f);
        fill = Contrast::over(fill, active.color(QPalette::Button));
    }
    return fill;
}
QColor segmentText(const QStyleOption* option) {
    QColor text = Contrast::chosenText(activeOf(option->palette));
    if (washedOut(option)) {
        text.setAlphaF(0.6f);
        text = Contrast::over(text, segmentFill(option));
    }
    return text;
}

// A ring `width` wide just inside `outer`.
void drawRing(QPainter* painter, const QRectF& outer, const QColor& color, qreal width, qreal radius) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(color, width));
    painter->setBrush(Qt::NoBrush);
    const qreal inset = width / 2;
    painter->drawRoundedRect(outer.adjusted(inset, inset, -inset, -inset), radius, radius);
    painter->restore();
}

} // namespace

FocusRingStyle::FocusRingStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

void FocusRingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    switch (element) {
    case PE_PanelButtonCommand: {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        if (button && (button->features & QStyleOptionButton::Flat))
            break;
        if (chosenSegment(option, widget)) {
            const QColor fill = segmentFill(option);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(fill, 1));
            painter->setBrush(fill);
            painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
            painter->restore();
            // On the fill the ring takes the text's colour, a little inside the edge, as on a filled button.
            if (keyboardFocus(option))
                drawRing(painter, QRectF(option->rect).adjusted(2, 2, -2, -2), Contrast::chosenText(option->palette), 1,
                         2);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        // Over the face's edge and the line inside it, in place of Fusion's darkened accent.
        if (keyboardFocus(option))
            drawRing(painter, option->rect, Contrast::focusMark(option->palette), 2, 2);
        return;
    }
    case PE_FrameLineEdit: {
        // A field shows the focus however it got it: that is where typing goes.
        if (!(option->state & State_HasFocus))
            break;
        QStyleOption plain(*option);
        plain.state &= ~State_HasFocus;
        QProxyStyle::drawPrimitive(element, &plain, painter, widget);
        drawRing(painter, option->rect, Contrast::focusMark(option->palette), 2, 2);
        return;
    }
    case PE_FrameFocusRect: {
        const auto* focus = qstyleoption_cast<const QStyleOptionFocusRect*>(option);
        if (!focus)
            break;
        if (!(focus->state & State_KeyboardFocusChange))
            return;
        // A tool button with a face has its ring round the face already.
        if (const auto* tool = qobject_cast<const QToolButton*>(widget); tool && !tool->autoRaise())
            return;
        const QPalette& palette = focus->palette;
        QRectF ring = focus->rect;
        QColor color = Contrast::focusMark(palette);
        if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
            // Only a button drawn by its style sheet (a filled "Save") asks for a ring; it hands in its label's
            // own box. The ring goes round the face just inside its edge instead, in the label's colour, which
            // reads on the face.
            ring = QRectF(button->rect()).adjusted(2, 2, -2, -2);
            color = palette.color(QPalette::ButtonText);
        } else if (focus->backgroundColor.rgb() == palette.color(QPalette::Highlight).rgb()) {
            // A cell of a selected row: in the selected text's colour, which reads on the selection.
            color = palette.color(QPalette::HighlightedText);
        }
        drawRing(painter, ring, color, 1, 2);
        return;
    }
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void FocusRingStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
    switch (element) {
    case CE_PushButtonLabel:
        if (chosenSegment(option, widget)) {
            if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                QStyleOptionButton chosen(*button);
                chosen.palette.setColor(QPalette::ButtonText, segmentText(option));
                QProxyStyle::drawControl(element, &chosen, painter, widget);
                return;
            }
        }
        break;
    case CE_TabBarTabLabel:
        // Fusion tints the focused tab with a faint wash; the ring goes just inside the tab's edge instead.
        if (option->state & State_HasFocus) {
            if (const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option)) {
                QStyleOptionTab plain(*tab);
                plain.state &= ~State_HasFocus;
                QProxyStyle::drawControl(element, &plain, painter, widget);
                if (keyboardFocus(option))
                    drawRing(painter, QRectF(tab->rect).adjusted(3, 3, -3, -3), Contrast::focusMark(tab->palette), 2,
                             2);
                return;
            }
        }
        break;
    default:
        break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}
