/*
 * Draws the program's symbols from SVG outlines held in memory, and its application icon from an
 * SVG resource. A symbol's name leads to an outline, svgFor() writes the wanted colour into it and
 * wraps it as a complete document, and QSvgRenderer paints that. icon() defers this work to a
 * SymbolEngine, which repeats it at each paint, while pixmap() does it once and returns a finished
 * image. The few fixed colours the interface shares are handed out at the end.
 */
#include "ui/Symbols.h"

#include "common/AppId.h"
#include "ui/Contrast.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QSvgRenderer>

namespace {

// Outlines on a 24 x 24 grid. "C" is replaced by the colour; filled shapes use it as fill, lines as stroke.
const QHash<QString, const char*>& outlines() {
    // Each value is only the inside of an SVG document, written as adjacent literals that join
    // into one string; svgFor() adds the root element. The table stores bare pointers, which stay
    // good because string literals live as long as the program. A new outline must give its colour
    // as exactly "C", quotes included, or it will not be recoloured. Details written as white,
    // such as the tick in the filled circle, stay white whatever colour is asked for.
    static const QHash<QString, const char*> table = {
        {"briefcase.fill",
         R"(<rect x="2.5" y="7" width="19" height="13" rx="2.5" fill="C"/>)"
         R"(<path d="M8.5 7V5.5a2 2 0 0 1 2-2h3a2 2 0 0 1 2 2V7" fill="none" stroke="C" stroke-width="2"/>)"
         R"(<rect x="2.5" y="12" width="19" height="1.6" fill="white" opacity="0.55"/>)"},
        {"graduationcap.fill", R"(<path d="M12 3.5 1.5 9 12 14.5 22.5 9Z" fill="C"/>)"
                               R"(<path d="M6 11.5v4.5c0 1.6 2.7 3.5 6 3.5s6-1.9 6-3.5v-4.5L12 14.6Z" fill="C"/>)"
                               R"(<path d="M21 9.5v6" stroke="C" stroke-width="1.6" stroke-linecap="round"/>)"},
        {"magnifyingglass", R"(<circle cx="10.5" cy="10.5" r="6.5" fill="none" stroke="C" stroke-width="2"/>)"
                            R"(<path d="M15.3 15.3 21 21" stroke="C" stroke-width="2.4" stroke-linecap="round"/>)"},
        {"arrow.clockwise",
         R"(<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3" fill="none" stroke="C" stroke-width="2" stroke-linecap="round"/>)"
         R"(<path d="M19.8 3.5v5h-5" fill="none" stroke="C" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"arrow.triangle.2.circlepath.circle",
         R"(<circle cx="12" cy="12" r="10" fill="none" stroke="C" stroke-width="1.6"/>)"
         R"(<path d="M7 11a5 5 0 0 1 8.7-2.7M17 13a5 5 0 0 1-8.7 2.7" fill="none" stroke="C" stroke-width="1.7" stroke-linecap="round"/>)"
         R"(<path d="M16.5 5.8v3h-3M7.5 18.2v-3h3" fill="none" stroke="C" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"clock.badge.xmark",
         R"(<circle cx="11" cy="12" r="8" fill="none" stroke="C" stroke-width="1.8"/>)"
         R"(<path d="M11 7.5V12l3 2" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"
         R"(<circle cx="18.5" cy="5.5" r="4.3" fill="C"/>)"
         R"(<path d="M16.8 3.8l3.4 3.4M20.2 3.8l-3.4 3.4" stroke="white" stroke-width="1.5" stroke-linecap="round"/>)"},
        {"clock.arrow.circlepath",
         R"(<path d="M4.2 13.5A8 8 0 1 0 6 6.6" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"
         R"(<path d="M2.8 4.8 5.9 6.9 7.6 3.6" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"
         R"(<path d="M12 8v4.5l3 1.8" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"},
        {"chart.bar.doc.horizontal",
         R"(<rect x="4" y="2.5" width="16" height="19" rx="2.5" fill="none" stroke="C" stroke-width="1.8"/>)"
         R"(<path d="M8 8h8M8 12h5M8 16h7" stroke="C" stroke-width="2" stroke-linecap="round"/>)"},
        {"chevron.left",
         R"(<path d="M15 4.5 7.5 12l7.5 7.5" fill="none" stroke="C" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"chevron.right",
         R"(<path d="M9 4.5 16.5 12 9 19.5" fill="none" stroke="C" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"plus", R"(<path d="M12 4.5v15M4.5 12h15" stroke="C" stroke-width="2.2" stroke-linecap="round"/>)"},
        {"gear",
         R"(<circle cx="12" cy="12" r="3.2" fill="none" stroke="C" stroke-width="1.8"/>)"
         R"(<path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" stroke="C" stroke-width="2" stroke-linecap="round"/>)"
         R"(<circle cx="12" cy="12" r="6.5" fill="none" stroke="C" stroke-width="1.8"/>)"},
        {"trash",
         R"(<path d="M4 6.5h16M9.5 6.5V4.5h5v2" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"
         R"(<path d="M6 6.5l1 13.5h10l1-13.5" fill="none" stroke="C" stroke-width="1.8" stroke-linejoin="round"/>)"
         R"(<path d="M10 10v7M14 10v7" stroke="C" stroke-width="1.6" stroke-linecap="round"/>)"},
        {"network",
         R"(<circle cx="12" cy="4.5" r="2.3" fill="C"/><circle cx="5" cy="19" r="2.3" fill="C"/><circle cx="19" cy="19" r="2.3" fill="C"/>)"
         R"(<path d="M12 6.8V12M12 12 5.8 17M12 12l6.2 5M7.3 19h9.4" fill="none" stroke="C" stroke-width="1.6"/>)"},
        {"checkmark.circle.fill",
         R"(<circle cx="12" cy="12" r="10" fill="C"/>)"
         R"(<path d="M7 12.3l3.3 3.2L17 8.8" fill="none" stroke="white" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"xmark.circle.fill",
         R"(<circle cx="12" cy="12" r="10" fill="C"/>)"
         R"(<path d="M8.3 8.3l7.4 7.4M15.7 8.3l-7.4 7.4" stroke="white" stroke-width="2.2" stroke-linecap="round"/>)"},
        {"circle", R"(<circle cx="12" cy="12" r="9" fill="none" stroke="C" stroke-width="1.6"/>)"},
        {"globe", R"(<circle cx="12" cy="12" r="9" fill="none" stroke="C" stroke-width="1.8"/>)"
                  R"(<ellipse cx="12" cy="12" rx="4" ry="9" fill="none" stroke="C" stroke-width="1.6"/>)"
                  R"(<path d="M3 12h18M4.5 7.5h15M4.5 16.5h15" stroke="C" stroke-width="1.4"/>)"},
        {"key.fill", R"(<circle cx="8" cy="12" r="5" fill="C"/><circle cx="6.5" cy="12" r="1.6" fill="white"/>)"
                     R"(<path d="M12 10.5h9.5v3H20v2.5h-2.5v-2.5H12Z" fill="C"/>)"},
        {"arrow.down.doc.fill",
         R"(<path d="M5 2.5h9.5L19 7v14.5H5Z" fill="C"/>)"
         R"(<path d="M12 8.5v8M8.8 13.5 12 16.8l3.2-3.3" fill="none" stroke="white" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)"},
        // The plus is cut out of the disc, so it shows whatever lies under the symbol: a white symbol on a
        // coloured button keeps its plus.
        {"plus.circle.fill", R"(<path fill-rule="evenodd" fill="C" d="M12 2a10 10 0 1 0 0 20a10 10 0 1 0 0-20Z)"
                             R"(M10.9 7h2.2v3.9H17v2.2h-3.9V17h-2.2v-3.9H7v-2.2h3.9Z"/>)"},
        {"desktopcomputer",
         R"(<rect x="2.5" y="3.5" width="19" height="13" rx="2" fill="none" stroke="C" stroke-width="1.8"/>)"
         R"(<path d="M9.5 16.5 9 20.5h6l-.5-4M7 20.5h10" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"},
        {"arrow.up.doc",
         R"(<path d="M5.5 2.5h8.5l4.5 4.5v14.5h-13Z" fill="none" stroke="C" stroke-width="1.8" stroke-linejoin="round"/>)"
         R"(<path d="M13.5 2.5V7.5h5" fill="none" stroke="C" stroke-width="1.6" stroke-linejoin="round"/>)"
         R"(<path d="M12 18.5v-7.5M8.8 14.2 12 11l3.2 3.2" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"square.and.arrow.up",
         R"(<path d="M8.5 9.5h-2A1.5 1.5 0 0 0 5 11v9a1.5 1.5 0 0 0 1.5 1.5h11A1.5 1.5 0 0 0 19 20v-9a1.5 1.5 0 0 0-1.5-1.5h-2" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"
         R"(<path d="M12 15V3M8.5 6.5 12 3l3.5 3.5" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"arrow.triangle.2.circlepath",
         R"(<path d="M4.5 11a7.5 7.5 0 0 1 13-4.2M19.5 13a7.5 7.5 0 0 1-13 4.2" fill="none" stroke="C" stroke-width="1.9" stroke-linecap="round"/>)"
         R"(<path d="M18 3.3v4h-4M6 20.7v-4h4" fill="none" stroke="C" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"arrow.triangle.swap",
         R"(<path d="M4 8h14M14.5 4.5 18 8l-3.5 3.5M20 16H6M9.5 12.5 6 16l3.5 3.5" fill="none" stroke="C" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"tablecells", R"(<rect x="3" y="4" width="18" height="16" rx="2" fill="none" stroke="C" stroke-width="1.8"/>)"
                       R"(<path d="M3 9.5h18M3 14.8h18M9 4v16M15 4v16" stroke="C" stroke-width="1.5"/>)"},
        {"building.2.crop.circle",
         R"(<circle cx="12" cy="12" r="10.5" fill="none" stroke="C" stroke-width="1.2"/>)"
         R"(<path d="M7 18V7.5l5-2v12.5M12 10h5v8M5.5 18h13" fill="none" stroke="C" stroke-width="1.3" stroke-linejoin="round"/>)"
         R"(<path d="M8.8 9.5h1.4M8.8 12h1.4M8.8 14.5h1.4M13.8 12.5h1.4M13.8 15h1.4" stroke="C" stroke-width="1.2"/>)"},
    };
    return table;
}

QColor defaultColor() {
    // Read from the palette at each call and not stored, so a symbol drawn after a theme change
    // gets the new text colour.
    return QApplication::palette().color(QPalette::WindowText);
}

QByteArray svgFor(const QString& name, const QColor& color) {
    const char* outline = outlines().value(name, nullptr);
    // An unknown name gives empty data. A renderer loaded with that draws nothing, so
    // Symbols::pixmap() then returns a fully transparent image, not a null one.
    if (!outline)
        return {};
    QByteArray body(outline);
    // The quotes are part of the pattern, so letters inside path data are left alone. With the
    // colour #2266cc, stroke="C" becomes stroke="#2266cc", at every place it occurs. The HexRgb
    // form carries no alpha, so a translucent colour is drawn opaque.
    body.replace("\"C\"", "\"" + color.name(QColor::HexRgb).toLatin1() + "\"");
    // The view box is what makes the outlines scale: the renderer maps the 24 units to the target
    // rectangle, so at 48 pixels a stroke of width 2 comes out 4 pixels wide.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">" + body + "</svg>";
}

// Renders crisp at every size the icon is asked for; the disabled state is drawn greyed.
class SymbolEngine : public QIconEngine {
public:
    // An invalid colour is kept as it is: it means "use the palette" and is resolved only in
    // paint().
    SymbolEngine(QString name, QColor color) : m_name(std::move(name)), m_color(color) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // Resolved at paint time, so an icon made without a colour follows the palette in force
        // when it is drawn.
        QColor c = m_color.isValid() ? m_color : defaultColor();
        // The disabled grey replaces even a colour the caller chose. The other modes and the
        // on/off state make no difference to the drawing.
        if (mode == QIcon::Disabled)
            c = QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
        // The colour is part of the SVG text, so a renderer serves one colour only; it is built
        // anew for each paint and nothing is cached that a palette change could make stale.
        QSvgRenderer renderer(svgFor(m_name, c));
        renderer.render(painter, QRectF(rect));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new pixmap's contents are undefined, so it has to be cleared before the symbol is
        // drawn, which covers only part of it.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // Going through paint() keeps the colour rules in one place for direct painting and for
        // pixmaps.
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    // QIcon clones its engine when a shared icon is about to be modified. Name and colour are the
    // whole state, and an invalid colour is copied as invalid, so the copy follows the palette
    // too.
    QIconEngine* clone() const override { return new SymbolEngine(m_name, m_color); }

private:
    QString m_name;
    QColor m_color;
};

} // namespace

namespace Symbols {

QIcon icon(const QString& name, const QColor& color) {
    // An unknown name gives a null icon, which callers can test with isNull(); an engine without
    // an outline would draw nothing while the icon did not read as null.
    if (!outlines().contains(name))
        return QIcon();
    // The icon takes ownership of the engine and deletes it.
    return QIcon(new SymbolEngine(name, color));
}

QPixmap pixmap(const QString& name, int size, const QColor& color, qreal dpr) {
    // The size is in logical pixels and the backing image in device pixels: size 16 at a ratio of
    // 1.5 allocates 24 x 24.
    QPixmap pm(QSize(size, size) * dpr);
    // Set before the painter is opened, as the painter takes its scale from the pixmap when it
    // begins. Drawing below can then use logical units: a rectangle of 16 x 16 fills the 24 x 24
    // image.
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The default colour is fixed at this moment. Unlike an icon from icon(), the finished image
    // does not change with the palette, so a caller that wants it to must ask for a new one.
    QSvgRenderer renderer(svgFor(name, color.isValid() ? color : defaultColor()));
    renderer.render(&p, QRectF(0, 0, size, size));
    return pm;
}

QString applicationIconResource() {
    // The resource has to be named after kAppId. If it is not found, appIcon() returns a
    // transparent image and applicationIcon() loses its fallback.
    return QStringLiteral(":/icons/%1.svg").arg(QLatin1String(kAppId));
}

// Works in logical and device pixels as pixmap() does, but the file is drawn in its own colours:
// no placeholder is replaced and the palette plays no part.
QPixmap appIcon(int size, qreal dpr) {
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer(applicationIconResource());
    renderer.render(&p, QRectF(0, 0, size, size));
    return pm;
}

QIcon applicationIcon() {
    // The desktop's icon theme is asked first, under the same id that names the resource; the
    // bundled drawing is used where the theme has no such icon.
    return QIcon::fromTheme(QString::fromLatin1(kAppId), QIcon(applicationIconResource()));
}

QColor businessColor() {
    // The same source as accentColor(), so a change to Contrast::blue() moves both together.
    return Contrast::blue();
}
QColor schoolColor() {
    // A fixed value that does not go through Contrast, so changes made there leave it as it is.
    return QColor(0x9b, 0x4d, 0xd6);
}
QColor accentColor() {
    return Contrast::blue();
}

} // namespace Symbols
