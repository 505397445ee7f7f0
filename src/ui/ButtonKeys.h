#pragma once

class QAbstractButton;
class QWidget;

// Return (or Enter) on the focused button presses it, as Space does. A sheet whose buttons are not
// default buttons (so that Return in its text fields neither saves nor closes it) otherwise ignores Return
// on them altogether, and one with a default button would press that one instead of the focused one.
void pressOnReturn(QAbstractButton* button);
// The same for every push and tool button `top` (a sheet or a window) holds now; a menu button opens its
// menu. Check boxes are left to the dialog: Return on one presses the sheet's default button, as it does in
// a text field.
void pressButtonsOnReturn(QWidget* top);
