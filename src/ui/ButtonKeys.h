#pragma once

class QAbstractButton;

// Return (or Enter) on the focused button presses it, as Space does. A sheet whose buttons are not
// default buttons (so that Return in its text fields neither saves nor closes it) otherwise ignores Return
// on them altogether.
void pressOnReturn(QAbstractButton* button);
