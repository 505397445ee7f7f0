#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QLabel;
class QListView;
class QString;
class QWidget;

// The type sizes, colours and list shapes the diagnostics sheet, its rows and its dialog share, so the
// rows painted by hand match the labels beside them.
namespace DiagnosticsStyle {

QFont scaledFont(const QFont& base, qreal factor, bool bold = false, bool semibold = false);
QFont headlineFont(const QFont& base);
QFont captionFont(const QFont& base);
QFont caption2Font(const QFont& base);

QColor secondaryColor(const QPalette& palette);
void makeSecondary(QLabel* label, const QFont& font);
QLabel* sectionTitle(const QString& text, QWidget* parent);

// A list inside the sheet's scrolling list: as tall as its rows, never scrolling itself.
QListView* makeEmbeddedList(QWidget* parent);
void styleEmbeddedList(QListView* view);
void fitHeight(QListView* view);

} // namespace DiagnosticsStyle
