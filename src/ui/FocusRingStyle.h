#pragma once

#include <QProxyStyle>

// The application's style: Fusion, with the keyboard focus marked by a ring that leaves what it marks as it
// is. Fusion lays a translucent tint over a focused cell or style-sheeted button, its text included, and
// rings a filled button's label so tightly that the ring runs through its letters: text made to read at
// 4.5:1 on its surface then reads at less once it has the focus.
class FocusRingStyle : public QProxyStyle {
    Q_OBJECT
public:
    FocusRingStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};
