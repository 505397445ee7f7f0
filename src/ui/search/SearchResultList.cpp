/*
 * Keeps the rows of a search, paints them, and turns a click on a row's drawn "Open" button, a
 * double click, Return, Enter or an assistive tool's press into the signal openRequested with the
 * row number. The view creates its model and delegate; setRows swaps the whole list in the model,
 * and the delegate reads the rows from it through a static_cast, so it works only on a
 * SearchResultListModel. One function places the button for painting, hit testing and
 * openButtonCenter, which keeps the three in step.
 */
#include "ui/search/SearchResultList.h"
#include "ui/FocusRing.h"

#include "ui/Contrast.h"
#include "ui/RowActionList.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

namespace {
constexpr int kPadding = 2; // above and below the text block
constexpr int kSideMargin = 10;
constexpr int kLineSpacing = 2;

QFont headlineFont(const QFont& base) {
    QFont f = base;
    f.setBold(true);
    return f;
}
// The base font must be sized in points: 10 points give 8.8 here, but Qt reports -1 for a font
// sized in pixels, and a scaled -1 is no valid size.
QFont captionFont(const QFont& base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * 0.88);
    return f;
}
QFont smallCaptionFont(const QFont& base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * 0.8);
    return f;
}
} // namespace

QVariant SearchResultListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const SearchResultRow& r = m_rows.at(index.row());
    if (role == Qt::DisplayRole)
        return r.headline;
    if (role == Qt::AccessibleTextRole) {
        // What the row shows, line by line, so a screen reader tells one result from another.
        QStringList lines{r.headline, r.caption};
        if (r.detail)
            lines << *r.detail;
        lines << (r.stale ? r.footer + QStringLiteral(", Stale") : r.footer);
        return lines.join(QStringLiteral(", "));
    }
    return {};
}

void SearchResultListModel::setRows(QList<SearchResultRow> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    // The count moves before endResetModel announces the reset, so whoever reacts to that signal
    // already sees the new generation together with the new rows. The reset also clears the
    // current row and the selection in an attached view.
    ++m_generation;
    endResetModel();
}

// For a text 32 wide and 16 high the button is 60 by 26. In an item rectangle at the origin, 400
// wide and 70 high, right() is 399 and the centre line is 34, so the button starts at x 329, y 21.
// Callers must pass the same rectangle and font, or clicks miss the painted button.
QRect SearchResultDelegate::openButtonRect(const QRect& itemRect, const QFont& font) {
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(QStringLiteral("Open")) + 28;
    const int h = fm.height() + 10;
    return QRect(itemRect.right() - kSideMargin - w, itemRect.center().y() - h / 2, w, h);
}

QString SearchResultDelegate::shownFooter(const SearchResultRow& row, const QFont& font, int width) {
    QFont badge = smallCaptionFont(font);
    badge.setWeight(QFont::DemiBold);
    // The 8 is the gap between footer and badge. With a badge text 30 wide in a width of 200, the
    // footer keeps 162; the bound at 0 covers a row narrower than the badge.
    const qreal badgeWidth = row.stale ? QFontMetricsF(badge).horizontalAdvance(QStringLiteral("Stale")) + 8 : 0;
    return QFontMetricsF(smallCaptionFont(font))
        .elidedText(row.footer, Qt::ElideRight, std::max<qreal>(0, width - badgeWidth));
}

// Must add up the same lines as paint. With line heights of 17, 15 and 14 the text takes 50, or 66
// with a detail line, and the hint is 66 or 82 high: the extra 12 are the 6 that paint leaves
// above the first line and as much below the last. The index must be valid, as the row is read
// without a check.
QSize SearchResultDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const SearchResultListModel*>(index.model());
    const SearchResultRow& r = model->rows().at(index.row());
    const QFontMetrics hm(headlineFont(option.font)), cm(captionFont(option.font)), sm(smallCaptionFont(option.font));
    int h = hm.height() + kLineSpacing + cm.height() + kLineSpacing + sm.height();
    if (r.detail)
        h += kLineSpacing + sm.height();
    return QSize(400, h + 2 * kPadding + 12);
}

void SearchResultDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const auto* model = static_cast<const SearchResultListModel*>(index.model());
    const SearchResultRow& r = model->rows().at(index.row());
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    opt.text.clear();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);
    // The row the arrow keys reached while the list has the keyboard: the panel shows the selection only, and
    // a selected row looks the same whether or not the list has the focus.
    if (opt.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(opt);
        focus.rect = opt.rect.adjusted(2, 1, -2, -1);
        focus.state |= QStyle::State_KeyboardFocusChange;
        focus.backgroundColor =
            opt.palette.color((opt.state & QStyle::State_Selected) ? QPalette::Highlight : QPalette::Base);
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, opt.widget);
    }

    const bool selected = opt.state & QStyle::State_Selected;
    const QColor primary = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = selected ? primary : Contrast::secondaryText(opt.palette);
    const QRect button = openButtonRect(opt.rect, opt.font);
    const int left = opt.rect.left() + kSideMargin;
    const int width = button.left() - 12 - left;
    const QFont hf = headlineFont(opt.font), cf = captionFont(opt.font), sf = smallCaptionFont(opt.font);
    const QFontMetrics hm(hf), cm(cf), sm(sf);
    int y = opt.rect.top() + kPadding + 6;

    painter->save();
    // Each call draws one line cut to the width and moves y down past it, so the calls must run
    // from top to bottom, and y ends at the footer's line.
    const auto line = [&](const QFont& font, const QFontMetrics& fm, const QColor& color, const QString& text) {
        painter->setFont(font);
        painter->setPen(color);
        painter->drawText(QRect(left, y, width, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          fm.elidedText(text, Qt::ElideRight, width));
        y += fm.height() + kLineSpacing;
    };
    line(hf, hm, primary, r.headline);
    line(cf, cm, secondary, r.caption);
    if (r.detail)
        line(sf, sm, secondary, *r.detail);
    // The footer is cut only where the row has no room for it and the badge; the badge follows the text
    // as drawn. Widths are measured unrounded, since a text whose width rounds down no longer fits the
    // rounded width and would lose its last characters.
    QFont badge = sf;
    // Font and gap must match those in shownFooter, which set this room aside; otherwise the badge
    // would no longer fit beside the footer.
    badge.setWeight(QFont::DemiBold);
    const qreal badgeWidth = r.stale ? QFontMetricsF(badge).horizontalAdvance(QStringLiteral("Stale")) + 8 : 0;
    const QString footer = shownFooter(r, opt.font, width);
    const qreal footerWidth = QFontMetricsF(sf).horizontalAdvance(footer);
    painter->setFont(sf);
    painter->setPen(secondary);
    painter->drawText(QRectF(left, y, footerWidth + 1, sm.height()), Qt::AlignLeft | Qt::AlignVCenter, footer);
    if (r.stale) {
        painter->setFont(badge);
        painter->setPen(selected ? primary : Contrast::warningText(opt.palette));
        painter->drawText(QRectF(left + footerWidth + 8, y, badgeWidth, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QStringLiteral("Stale"));
    }

    // Drawn here rather than by the style, whose button shading would lighten the fill under the text.
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(Contrast::accentFill(opt.palette));
    painter->drawRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    painter->setPen(Contrast::fillText(opt.palette));
    painter->setFont(opt.font);
    painter->drawText(button, Qt::AlignCenter, QStringLiteral("Open"));
    painter->restore();
}

bool SearchResultDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            openButtonRect(option.rect, option.font).contains(mouse->position().toPoint())) {
            // The constructor forwards this straight to openRequested, without openRow's range
            // check, since the row comes from the index the view handed in.
            emit openClicked(index.row());
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

SearchResultListView::SearchResultListView(QWidget* parent)
    : QListView(parent), m_model(new SearchResultListModel(this)) {
    installRowActionList(
        staticMetaObject,
        {.name = QStringLiteral("Open"),
         .key = QStringLiteral("Return"),
         .generation = [](const QAbstractItemView* view) -> std::optional<quint64> {
             // A generation is given only while the view shows its own model; with another model
             // set, the count would say nothing about the rows on view.
             const auto* list = static_cast<const SearchResultListView*>(view);
             if (list->model() == list->resultModel())
                 return list->resultModel()->generation();
             return std::nullopt;
         },
         .press = [](QAbstractItemView* view, int row) { static_cast<SearchResultListView*>(view)->openRow(row); }});
    setModel(m_model);
    addFocusRingWhileEmpty(this);
    auto* delegate = new SearchResultDelegate(this);
    setItemDelegate(delegate);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSpacing(2);
    connect(delegate, &SearchResultDelegate::openClicked, this, &SearchResultListView::openRequested);
    // A double click opens the row as its button does.
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            openRow(index.row());
    });
}

// A caller may hold a row number from an earlier list, so it is checked against the present one:
// with 3 rows, 0 to 2 are opened, while -1 or 3 do nothing.
void SearchResultListView::openRow(int row) {
    if (row >= 0 && row < m_model->rowCount())
        emit openRequested(row);
}

void SearchResultListView::keyPressEvent(QKeyEvent* event) {
    // Return and Enter open the current row (its "Open" button) and go no further, so the sheet's
    // default button does not fire as well.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        openRow(currentIndex().row());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

// Runs for every way the focus arrives, since the reason is not looked at. A current row is kept,
// and an empty list is left without one. In this selection mode setCurrentIndex also selects the
// row.
void SearchResultListView::focusInEvent(QFocusEvent* event) {
    // Reached by Tab, the list puts its first row under the keyboard, so Return opens it at once.
    if (!currentIndex().isValid() && m_model->rowCount() > 0)
        setCurrentIndex(m_model->index(0));
    QListView::focusInEvent(event);
}

QPoint SearchResultListView::openButtonCenter(int row) const {
    const QRect item = visualRect(m_model->index(row));
    return SearchResultDelegate::openButtonRect(item, font()).center();
}
