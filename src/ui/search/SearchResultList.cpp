#include "ui/search/SearchResultList.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

namespace {
constexpr int kPadding = 2;   // above and below the text block
constexpr int kSideMargin = 10;
constexpr int kLineSpacing = 2;

QFont headlineFont(const QFont& base) {
    QFont f = base;
    f.setBold(true);
    return f;
}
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
QColor orange() { return QColor(0xE0, 0x7A, 0x10); }
} // namespace

QVariant SearchResultListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const SearchResultRow& r = m_rows.at(index.row());
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return r.headline;
    return {};
}

void SearchResultListModel::setRows(QList<SearchResultRow> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

QRect SearchResultDelegate::openButtonRect(const QRect& itemRect, const QFont& font) {
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(QStringLiteral("Open")) + 28;
    const int h = fm.height() + 10;
    return QRect(itemRect.right() - kSideMargin - w, itemRect.center().y() - h / 2, w, h);
}

QSize SearchResultDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const SearchResultListModel*>(index.model());
    const SearchResultRow& r = model->rows().at(index.row());
    const QFontMetrics hm(headlineFont(option.font)), cm(captionFont(option.font)), sm(smallCaptionFont(option.font));
    int h = hm.height() + kLineSpacing + cm.height() + kLineSpacing + sm.height();
    if (r.detail)
        h += kLineSpacing + sm.height();
    return QSize(400, h + 2 * kPadding + 12);
}

void SearchResultDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const SearchResultListModel*>(index.model());
    const SearchResultRow& r = model->rows().at(index.row());
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    opt.text.clear();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);

    const bool selected = opt.state & QStyle::State_Selected;
    const QColor primary = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = selected ? primary : opt.palette.color(QPalette::PlaceholderText);
    const QRect button = openButtonRect(opt.rect, opt.font);
    const int left = opt.rect.left() + kSideMargin;
    const int width = button.left() - 12 - left;
    const QFont hf = headlineFont(opt.font), cf = captionFont(opt.font), sf = smallCaptionFont(opt.font);
    const QFontMetrics hm(hf), cm(cf), sm(sf);
    int y = opt.rect.top() + kPadding + 6;

    painter->save();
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
    const int footerWidth = std::min(width, sm.horizontalAdvance(r.footer));
    painter->setFont(sf);
    painter->setPen(secondary);
    painter->drawText(QRect(left, y, footerWidth, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      sm.elidedText(r.footer, Qt::ElideRight, footerWidth));
    if (r.stale) {
        QFont badge = sf;
        badge.setWeight(QFont::DemiBold);
        painter->setFont(badge);
        painter->setPen(orange());
        painter->drawText(QRect(left + footerWidth + 8, y, QFontMetrics(badge).horizontalAdvance(QStringLiteral("Stale")) + 2,
                                sm.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Stale"));
    }
    painter->restore();

    QStyleOptionButton b;
    b.rect = button;
    b.text = QStringLiteral("Open");
    b.state = QStyle::State_Enabled | QStyle::State_Raised;
    b.palette = opt.palette;
    b.palette.setColor(QPalette::Button, opt.palette.color(QPalette::Highlight));
    b.palette.setColor(QPalette::ButtonText, opt.palette.color(QPalette::HighlightedText));
    b.fontMetrics = QFontMetrics(opt.font);
    style->drawControl(QStyle::CE_PushButton, &b, painter, opt.widget);
}

bool SearchResultDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && openButtonRect(option.rect, option.font).contains(mouse->position().toPoint())) {
            emit openClicked(index.row());
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

SearchResultListView::SearchResultListView(QWidget* parent) : QListView(parent), m_model(new SearchResultListModel(this)) {
    setModel(m_model);
    auto* delegate = new SearchResultDelegate(this);
    setItemDelegate(delegate);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSpacing(2);
    connect(delegate, &SearchResultDelegate::openClicked, this, &SearchResultListView::openRequested);
}

QPoint SearchResultListView::openButtonCenter(int row) const {
    const QRect item = visualRect(m_model->index(row));
    return SearchResultDelegate::openButtonRect(item, font()).center();
}
