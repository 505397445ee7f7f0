#include "ui/Contrast.h"

#include <QHash>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace Contrast {

namespace {
double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

QColor mix(const QColor& from, const QColor& to, double t) {
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                            float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t));
}

// The colour rounded to whole 8-bit channels, as it is painted.
QColor painted(const QColor& color) {
    return QColor(color.rgb());
}
} // namespace

double luminance(const QColor& color) {
    const QColor c = color.toRgb();
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& color, const QColor& background) {
    return painted(mix(background, QColor(color.rgb()), color.alphaF()));
}

namespace {
QColor moveUntilReadable(const QColor& start, const QColor& background, double minimum) {
    // Toward whichever end can still reach the contrast: black on light backgrounds, white on dark ones.
    const double lb = luminance(background);
    const QColor target = (lb + 0.05) / 0.05 >= 1.05 / (lb + 0.05) ? QColor(Qt::black) : QColor(Qt::white);
    double low = 0, high = 1;
    for (int i = 0; i < 24; ++i) {
        const double mid = (low + high) / 2;
        (ratio(painted(mix(start, target, mid)), background) >= minimum ? high : low) = mid;
    }
    // Rounding to 8-bit channels may land a hair short: step on until the painted colour reads.
    for (double t = high; t <= 1.0; t += 0.005) {
        const QColor c = painted(mix(start, target, t));
        if (ratio(c, background) >= minimum)
            return c;
    }
    return target;
}
} // namespace

QColor readableOn(const QColor& color, const QColor& background, double minimum) {
    const QColor start = over(color, background);
    if (ratio(start, background) >= minimum)
        return start;
    // Table cells ask for their colour on every paint: the few colours a theme has are worked out once.
    if (minimum != kMinimumTextContrast)
        return moveUntilReadable(start, background, minimum);
    static QHash<quint64, QColor> known;
    const quint64 key = (quint64(start.rgb()) << 32) | QColor(background.rgb()).rgb();
    if (const auto it = known.constFind(key); it != known.cend())
        return *it;
    const QColor result = moveUntilReadable(start, background, minimum);
    if (known.size() > 256)
        known.clear();
    known.insert(key, result);
    return result;
}

QColor readableAsDrawn(const QLabel& label, const QColor& color, const QColor& background, double minimum) {
    const QColor start = readableOn(color, background, minimum);
    if (label.text().trimmed().isEmpty() || label.size().isEmpty())
        return start;
    // A copy that is never shown, drawn as the label draws itself: the way a widget is painted decides the
    // font's smoothing (sub-pixel smoothing where the desktop asks for it), which text drawn on an image
    // straight away does not get.
    QLabel copy;
    copy.setTextFormat(Qt::PlainText);
    copy.setFont(label.font());
    copy.setWordWrap(label.wordWrap());
    copy.setAlignment(label.alignment());
    copy.setIndent(label.indent());
    copy.setMargin(label.margin());
    copy.setContentsMargins(label.contentsMargins());
    copy.setText(label.text());
    copy.resize(label.size());
    const qreal dpr = label.devicePixelRatioF();
    QImage image(label.size() * dpr, QImage::Format_RGB32);
    image.setDevicePixelRatio(dpr);
    // The contrast of the pixel of the drawn text that stands out most from the background.
    const auto drawnContrast = [&](const QColor& pen) {
        QPalette palette = label.palette();
        palette.setColor(QPalette::WindowText, pen);
        copy.setPalette(palette);
        image.fill(background);
        copy.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        double most = 1;
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                most = std::max(most, ratio(QColor(line[x]), background));
        }
        return most;
    };
    if (drawnContrast(start) >= minimum)
        return start;
    const double lb = luminance(background);
    const QColor target = (lb + 0.05) / 0.05 >= 1.05 / (lb + 0.05) ? QColor(Qt::black) : QColor(Qt::white);
    double low = 0, high = 1;
    for (int i = 0; i < 10; ++i) {
        const double mid = (low + high) / 2;
        (drawnContrast(painted(mix(start, target, mid))) >= minimum ? high : low) = mid;
    }
    return painted(mix(start, target, high));
}

QList<QColor> paintedBehind(QWidget* child) {
    QWidget* parent = child->parentWidget();
    QImage image(parent->size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(parent->palette().color(QPalette::Window));
    parent->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    QList<QColor> colors;
    const QRect area = child->geometry() & image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (const QColor color(image.pixel(x, y)); !colors.contains(color))
                colors << color;
    return colors;
}

QColor orange() {
    return QColor(0xff, 0x95, 0x00);
}
QColor blue() {
    return QColor(0x1f, 0x7a, 0xec);
}
QColor green() {
    return QColor(0x28, 0xa7, 0x45);
}
QColor red() {
    return QColor(0xd9, 0x30, 0x25);
}

QColor secondaryText(const QPalette& palette, const QColor& extraBackground) {
    const QColor text = readablePalette(palette).color(QPalette::PlaceholderText);
    return extraBackground.isValid() ? readableOn(text, extraBackground) : text;
}

QColor listText(const QPalette& palette, const QColor& color) {
    QColor text = color;
    for (const auto role : {QPalette::Base, QPalette::AlternateBase, QPalette::Window})
        text = readableOn(text, palette.color(role));
    return text;
}

QColor warningText(const QPalette& palette) {
    return listText(palette, orange());
}

QColor successText(const QPalette& palette) {
    return listText(palette, green());
}

QColor failureText(const QPalette& palette) {
    return listText(palette, red());
}

QList<QColor> buttonFaceShades(const QPalette& palette) {
    // The style shades a raised face from its top, lighter than the button colour (on a dark theme by up to
    // two fifths), to its foot, a little darker.
    const QColor button = palette.color(QPalette::Button);
    return {QColor(button.lighter(145).rgb()), QColor(button.darker(112).rgb()), button};
}

namespace {
// Everything a control stands on or holds: button faces, the window, both row shades of lists.
QList<QColor> surfaces(const QPalette& palette) {
    QList<QColor> all = buttonFaceShades(palette);
    all << palette.color(QPalette::Window) << palette.color(QPalette::Base) << palette.color(QPalette::AlternateBase);
    return all;
}
} // namespace

QColor onButtonFace(const QPalette& palette, const QColor& color) {
    // The text reads on the face's whole run, and on the window and lists around it.
    QColor text = color;
    for (const QColor& background : surfaces(palette))
        text = readableOn(text, background);
    return text;
}

QColor focusMark(const QPalette& palette) {
    // Surfaces of one theme are all light or all dark: once the mark stands out from one, it only moves
    // further from the others.
    QColor mark = palette.color(QPalette::Highlight);
    for (const QColor& surface : surfaces(palette))
        mark = readableOn(mark, surface, kMinimumTextContrast);
    return mark;
}

QColor chosenFill(const QPalette& palette) {
    // The accent behind the selected text where that stands out from the other faces (light themes, where
    // both move toward black); on a dark theme the accent moves toward white instead, and the text turns dark.
    QColor fill = accentFill(palette);
    QList<QColor> faces = buttonFaceShades(palette);
    faces << palette.color(QPalette::Window);
    for (const QColor& face : faces)
        fill = readableOn(fill, face, kMinimumSymbolContrast);
    return fill;
}

QColor chosenText(const QPalette& palette) {
    const QColor fill = chosenFill(palette);
    const QColor text = fillText(palette);
    return ratio(text, fill) >= kMinimumTextContrast ? text : readableOn(palette.color(QPalette::Button), fill);
}

QColor accentText(const QPalette& palette) {
    return onButtonFace(palette, blue());
}

QColor fillText(const QPalette& palette) {
    return QColor(palette.color(QPalette::HighlightedText).rgb());
}

QColor hoverFill(const QColor& fill, const QColor& text) {
    return readableOn(fill.lighter(110), text);
}

QColor accentFill(const QPalette& palette) {
    return readableOn(palette.color(QPalette::Highlight), fillText(palette));
}

QColor toneFill(const QPalette& palette, const QColor& tone) {
    return readableOn(tone, fillText(palette));
}

QColor warningFill(const QPalette& palette) {
    return toneFill(palette, orange());
}

QColor destructiveFill(const QPalette& palette) {
    return toneFill(palette, red());
}

QPalette readablePalette(QPalette palette) {
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        // Selected rows: their text on the selection colour.
        palette.setColor(
            group, QPalette::Highlight,
            readableOn(palette.color(group, QPalette::Highlight), palette.color(group, QPalette::HighlightedText)));
        QColor text = palette.color(group, QPalette::PlaceholderText);
        // Secondary text sits on windows, on lists (both row shades) and on buttons; once it reads on one
        // background of a theme it only moves further from the others of the same lightness.
        for (const auto role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button})
            text = readableOn(text, palette.color(group, role));
        palette.setColor(group, QPalette::PlaceholderText, text);
    }
    return palette;
}

} // namespace Contrast
