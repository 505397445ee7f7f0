#pragma once

#include <QProxyStyle>

// The application's style: Fusion, with the keyboard focus marked by a ring that leaves what it marks as it
// is and stands out from what it is drawn on, and with the chosen one of side-by-side choices filled.
// Fusion lays a translucent tint over a focused cell, tab or style-sheeted button, its text included, and
// rings a filled button's label so tightly that the ring runs through its letters: text made to read at
// 4.5:1 on its surface then reads at less once it has the focus. Its own focus outline is a darkened
// accent, which all but vanishes on a dark theme, and its chosen segment differs from the others by a
// slightly darker face only.
class FocusRingStyle : public QProxyStyle {
    Q_OBJECT
public:
    FocusRingStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};
