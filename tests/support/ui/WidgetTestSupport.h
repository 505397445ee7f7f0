#pragma once

#include "support/TestSupport.h"

#include <QString>

class QAbstractButton;
class QMessageBox;
class QWidget;

// What only widget tests need, beside the core helpers of TestSupport.

// Renders the widget offscreen into build/screenshots/<name>.png. Returns the file path.
QString saveScreenshot(QWidget* widget, const QString& name);

// The first visible widget of that class under `parent`, once pending events are handled, or null.
QWidget* visibleChild(QWidget* parent, const char* className);
// The visible message box under `parent` (with that title, when one is given), or null.
QMessageBox* visibleMessageBox(QWidget* parent, const QString& title = {});
// The button of a message box with that text, or null.
QAbstractButton* messageBoxButton(QMessageBox* box, const QString& text);
