#pragma once

#include <QtGlobal>

class QAbstractItemView;
class QWidget;

// When the ring shows: a field shows the focus however it got it (that is where typing goes); anything else
// shows it to keyboard users only, as the style's own rings do.
enum class FocusRingShows { WithAnyFocus, WithKeyboardFocus };

// The style's 2-pixel focus ring round `widget`, for a widget that paints no focus of its own: a text editor
// whose outline comes from a style sheet, a field without a frame, a value label, a pane that scrolls, a
// field's clear button. Without it such a stop shows at most a text caret, which blinks and is one pixel
// wide. The ring follows `radius` where the widget's outline is rounded.
void addFocusRing(QWidget* widget, FocusRingShows shows, qreal radius = 2);

// The same ring round a list or table while it holds no row: with a row it marks the row under the keyboard,
// and without one (a search that found nothing) it would show nothing at all.
void addFocusRingWhileEmpty(QAbstractItemView* view);
