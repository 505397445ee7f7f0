#pragma once

#include <QString>

class QLabel;
class QMessageBox;
class QWidget;

// Text that comes from the API, a file or the user is shown as it stands, never as markup: Qt guesses
// rich text wherever a widget's format is left on auto, so every label, alert, tooltip and menu entry
// that can carry such text goes through these.

// The label shows its text literally and opens no links.
void makePlainText(QLabel* label);
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// Main, informative and detailed texts of the box are literal; no link opens.
void makePlainText(QMessageBox* box);
// A tooltip that shows `text` literally (tooltips have no format setting of their own).
QString plainToolTip(const QString& text);
// Also the widget's accessible description, as plain text, unless the widget's accessible name (set
// before) already says the same.
void setPlainToolTip(QWidget* widget, const QString& text);
// A menu or button text in which "&" stays an ampersand instead of marking a shortcut letter.
QString escapeMnemonic(QString text);
