/*
 * Shared fonts, label colours and list settings for diagnostics panes. The font helpers all go
 * through scaledFont, and section titles get their colour from makeSecondary. Embedded lists
 * neither scroll nor take focus, so styleEmbeddedList is paired with fitHeight, which gives the
 * view the height of all its rows.
 */
#include "ui/diagnostics/DiagnosticsStyle.h"

#include "ui/Contrast.h"
#include "ui/PlainText.h"

#include <QAbstractItemModel>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QStyleOptionViewItem>

namespace DiagnosticsStyle {

QFont scaledFont(const QFont& base, qreal factor, bool bold, bool semibold) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * factor);
    if (bold)
        f.setBold(true);
    // Applied after bold, so semibold wins when both are asked for.
    if (semibold)
        f.setWeight(QFont::DemiBold);
    return f;
}
QFont headlineFont(const QFont& base) {
    return scaledFont(base, 1.0, true);
}
QFont captionFont(const QFont& base) {
    return scaledFont(base, 0.88);
}
QFont caption2Font(const QFont& base) {
    // A 10 pt base gives 8 pt here, against 8.8 pt for captionFont.
    return scaledFont(base, 0.8);
}

QColor secondaryColor(const QPalette& palette) {
    return Contrast::secondaryText(palette);
}

void makeSecondary(QLabel* label, const QFont& font) {
    label->setFont(font);
    QPalette pal = label->palette();
    // The colour is worked out from the label's current palette and then fixed in it; a later
    // palette change needs another call.
    pal.setColor(QPalette::WindowText, secondaryColor(pal));
    label->setPalette(pal);
}

QLabel* sectionTitle(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    makeSecondary(label, f);
    label->setContentsMargins(0, 10, 0, 2);
    return label;
}

QListView* makeEmbeddedList(QWidget* parent) {
    auto* view = new QListView(parent);
    styleEmbeddedList(view);
    return view;
}

void styleEmbeddedList(QListView* view) {
    view->setFrameShape(QFrame::NoFrame);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setFocusPolicy(Qt::NoFocus);
    view->setMouseTracking(true);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The height is a snapshot: call this again after rows, their contents or the font change. Three
// rows of 20 px in a frameless view give 60 px; without a model only the frame's height remains.
void fitHeight(QListView* view) {
    int total = 0;
    const int rows = view->model() ? view->model()->rowCount() : 0;
    QStyleOptionViewItem option;
    option.initFrom(view);
    // initFrom fills in the font metrics but not the item font, which a delegate may measure with.
    option.font = view->font();
    for (int i = 0; i < rows; ++i)
        total += view->itemDelegate()->sizeHint(option, view->model()->index(i, 0)).height();
    view->setFixedHeight(total + 2 * view->frameWidth());
}

} // namespace DiagnosticsStyle
