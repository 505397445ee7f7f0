#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// Windows and sheets keep to the screen they open on: a laptop at scale 2 leaves 720 x 450 of room, less
// than many of them would like. Their sizes are wishes bounded by that room, and a sheet whose content
// needs more than the room scrolls instead of pushing controls off the screen.
namespace ScreenFit {

// The part of the screen windows may cover (without panels and docks), for the screen `widget` is on or
// will open on.
QRect availableArea(const QWidget* widget);

// `size`, bounded by the available area of `widget`'s screen.
QSize bounded(const QWidget* widget, QSize size);

// The least width of a pane that shares the window's width with `besides` (the least widths of what stands
// beside it): `wanted` where the screen has room for both, less where it has not, but not less than `least`.
int boundedWidth(const QWidget* widget, int wanted, int least, int besides);

// A window that opens at `preferred` and can be made as small as `minimum`, both bounded by the screen.
void setSizes(QWidget* window, QSize minimum, QSize preferred);
// A window of one size, made smaller where the screen has no room for it.
void setFixedSize(QWidget* window, QSize size);

// The window's content area, inside a frameless scroll area that fills the window: build the window's
// layout on the returned widget. While the window is at least as large as the content needs, nothing
// scrolls and nothing looks different.
QWidget* scrollingContent(QWidget* window);

// Scrolls the content of `child`'s window (built on scrollingContent) so that `child` is in sight, where the window is
// too small to show all of it: something that appears by itself (an outcome) is otherwise laid out out of view.
void scrollIntoView(QWidget* child);

} // namespace ScreenFit
