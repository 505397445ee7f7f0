#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The small line symbols the main window, its sheets, the welcome screen, search and diagnostics use. They
// are drawn from built-in vector outlines, so they look the same whatever icon theme the desktop has (or
// none at all).
namespace Symbols {

// Known names: "briefcase.fill", "graduationcap.fill", "magnifyingglass", "arrow.clockwise",
// "arrow.triangle.2.circlepath.circle", "clock.badge.xmark", "clock.arrow.circlepath",
// "chart.bar.doc.horizontal", "plus", "gear", "trash", "network", "checkmark.circle.fill",
// "xmark.circle.fill", "circle", "globe", "key.fill", "arrow.down.doc.fill", "plus.circle.fill",
// "desktopcomputer", "arrow.triangle.swap", "tablecells", "building.2.crop.circle", "chevron.left",
// "chevron.right", "arrow.up.doc", "square.and.arrow.up", "arrow.triangle.2.circlepath". An unknown name
// gives an empty icon.
QIcon icon(const QString& name, const QColor& color = QColor());
QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);

// The application's own mark, for the welcome header. Drawn from the same file that is installed into
// the desktop's icon theme under the application id.
QPixmap appIcon(int size, qreal devicePixelRatio = 1.0);
// The window icon: the theme's icon named after the application id (what the desktop entry names),
// else the bundled copy of it.
QIcon applicationIcon();
// The bundled copy of the application icon (":/icons/<application id>.svg").
QString applicationIconResource();

// Colours of the organization types in the sidebar.
QColor businessColor();
QColor schoolColor();
QColor accentColor();

} // namespace Symbols
