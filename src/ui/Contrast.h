#pragma once

#include <QColor>
#include <QList>
#include <QPalette>

class QLabel;
class QWidget;

// Text colours that stay readable. Accents (orange, blue) and the platform's secondary text are picked for
// their hue, not for how well they read: these helpers keep the hue and move the colour toward black on a
// light background (toward white on a dark one) only as far as text needs to reach `kMinimumTextContrast`
// against what it is drawn on. Everything is derived from the palette, so light and dark themes both read.
namespace Contrast {

// The least contrast ratio between normal-size text and its background.
inline constexpr double kMinimumTextContrast = 4.5;
// The least contrast between a symbol or mark that carries meaning (a passed or failed check, the keyboard
// focus, the chosen one of a few choices) and what it stands on.
inline constexpr double kMinimumSymbolContrast = 3.0;

// Relative luminance of an opaque colour, 0 (black) to 1 (white).
double luminance(const QColor& color);
// Contrast ratio of two opaque colours, 1 to 21.
double ratio(const QColor& a, const QColor& b);
// A translucent colour as it appears over an opaque background.
QColor over(const QColor& color, const QColor& background);

// `color` as it appears over `background`, moved just far enough to read on it (the same colour when it
// already does). Also picks a fill for a text colour: readableOn(fill, textColour).
QColor readableOn(const QColor& color, const QColor& background, double minimum = kMinimumTextContrast);

// `color` for the text of `label`, drawn by the label over `background`, moved just far enough that the
// pixel of the drawn text that stands out most reads at `minimum`. The font's smoothing paints a thin stroke
// of a small font lighter than its pen where the stroke covers no pixel fully (how much depends on the font,
// its hinting and smoothing, and the screen's density), so a pen that reads on its own may not as painted.
QColor readableAsDrawn(const QLabel& label, const QColor& color, const QColor& background,
                       double minimum = kMinimumTextContrast);

// The colours `child`'s parent paints where `child` stands, children left out, over the window's colour: a
// group box lays a shade of its own over the window.
QList<QColor> paintedBehind(QWidget* child);

// The tones the windows use, before any adjustment: the accent (blue), warnings (orange), success (green)
// and failures or destructive actions (red).
QColor orange();
QColor blue();
QColor green();
QColor red();

// Secondary text (captions, counts, hints), readable on windows, buttons and both row shades of lists, and
// on `extraBackground` when one is given.
QColor secondaryText(const QPalette& palette, const QColor& extraBackground = QColor());
// A coloured text in a list (a DMS name in its tone), readable on both row shades and on the window.
QColor listText(const QPalette& palette, const QColor& color);
// Orange text (the "Stale" tag, warnings), readable on windows and on both row shades of lists.
QColor warningText(const QPalette& palette);
// Green and red text or symbols (an assigned status, a passed or failed check), readable as warningText.
QColor successText(const QPalette& palette);
QColor failureText(const QPalette& palette);
// `color` as text on a raised button's face, readable over the face's shading and on windows and lists.
QColor onButtonFace(const QPalette& palette, const QColor& color);
// The lightest, the darkest and the middle shade of a raised button's face, as the style paints it.
QList<QColor> buttonFaceShades(const QPalette& palette);
// Accent text on a button face (a chosen filter).
QColor accentText(const QPalette& palette);
// Fills behind the palette's highlighted text (white on the usual themes): the accent of prominent buttons
// ("Save", "Open") and the orange of warning buttons and badges.
QColor accentFill(const QPalette& palette);
// A fill of `tone` behind the palette's highlighted text (the blue of "Assign Devices").
QColor toneFill(const QPalette& palette, const QColor& tone);
QColor warningFill(const QPalette& palette);
QColor destructiveFill(const QPalette& palette);
// The text drawn on those fills.
QColor fillText(const QPalette& palette);
// A fill a shade lighter for the pointer's hover, still readable under `text`.
QColor hoverFill(const QColor& fill, const QColor& text);

// The keyboard focus mark: the accent, moved as far from windows, lists and button faces as text would
// need to read on them. A mark needs 3:1 at least; a ring one or two pixels thin is found at a glance with
// more, and the 3:1 then holds where the style shades a surface a little off the palette's colours.
QColor focusMark(const QPalette& palette);
// The chosen one of a few side-by-side choices: a fill that stands out from the faces of the others, and
// the text that reads on it.
QColor chosenFill(const QPalette& palette);
QColor chosenText(const QPalette& palette);

// The palette with its secondary text (PlaceholderText) made readable on every background it is drawn on,
// and its selection colour dark (or light) enough for the selected text on it.
QPalette readablePalette(QPalette palette);

} // namespace Contrast
