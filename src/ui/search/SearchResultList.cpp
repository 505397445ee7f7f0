#include "ui/search/SearchResultList.h"

#include "ui/Contrast.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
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
    ++m_generation;
    endResetModel();
}

QRect SearchResultDelegate::openButtonRect(const QRect& itemRect, const QFont& font) {
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(QStringLiteral("Open")) + 28;
    const int h = fm.height() + 10;
    return QRect(itemRect.right() - kSideMargin - w, itemRect.center().y() - h / 2, w, h);
}

QString SearchResultDelegate::shownFooter(const SearchResultRow& row, const QFont& font, int width) {
    QFont badge = smallCaptionFont(font);
    badge.setWeight(QFont::DemiBold);
    const qreal badgeWidth = row.stale ? QFontMetricsF(badge).horizontalAdvance(QStringLiteral("Stale")) + 8 : 0;
    return QFontMetricsF(smallCaptionFont(font))
        .elidedText(row.footer, Qt::ElideRight, std::max<qreal>(0, width - badgeWidth));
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

void SearchResultDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const auto* model = static_cast<const SearchResultListModel*>(index.model());
    const SearchResultRow& r = model->rows().at(index.row());
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    opt.text.clear();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);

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
            emit openClicked(index.row());
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

namespace {

// One result row for assistive tools: its texts as its name, and "Open" as its press action.
class ResultRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    ResultRowAccessible(SearchResultListView* view, int row, quint64 generation)
        : m_view(view), m_row(row), m_generation(generation) {}

    bool isValid() const override {
        return m_view && m_view->resultModel()->generation() == m_generation &&
               m_row < m_view->resultModel()->rowCount();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_view.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name)
            return {};
        return index().data(Qt::AccessibleTextRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect r = m_view->visualRect(index());
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State st;
        if (!isValid()) {
            st.invalid = true;
            return st;
        }
        st.focusable = true;
        st.selectable = true;
        st.selected = m_view->selectionModel()->isSelected(index());
        st.focused = m_view->hasFocus() && m_view->currentIndex() == index();
        st.invisible = !m_view->isVisible();
        st.offscreen = !m_view->viewport()->rect().intersects(m_view->visualRect(index()));
        return st;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    QString localizedActionName(const QString& name) const override {
        return name == pressAction() ? QStringLiteral("Open") : QAccessibleActionInterface::localizedActionName(name);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        return name == pressAction() ? QStringList{QStringLiteral("Return")} : QStringList();
    }
    void doAction(const QString& name) override {
        if (!isValid())
            return;
        if (name == setFocusAction()) {
            m_view->setFocus(Qt::OtherFocusReason);
            m_view->setCurrentIndex(index());
        } else if (name == pressAction()) {
            m_view->openRow(m_row);
        }
    }

    int row() const { return m_row; }

private:
    QModelIndex index() const { return m_view->resultModel()->index(m_row); }

    QPointer<SearchResultListView> m_view;
    int m_row;
    quint64 m_generation;
};

// The list for assistive tools: one child per result row, in row order (the index the list view's own
// focus and selection events give).
class ResultListAccessible : public QAccessibleWidget {
public:
    explicit ResultListAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::List) {}
    ~ResultListAccessible() override { dropRows(); }

    int childCount() const override { return view()->resultModel()->rowCount(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (m_generation != view()->resultModel()->generation()) {
            const_cast<ResultListAccessible*>(this)->dropRows();
            m_generation = view()->resultModel()->generation();
        }
        QAccessible::Id& id = m_rows[index];
        if (!id)
            id = QAccessible::registerAccessibleInterface(new ResultRowAccessible(view(), index, m_generation));
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* row = dynamic_cast<const ResultRowAccessible*>(child);
        return row && row->isValid() ? row->row() : -1;
    }
    QAccessibleInterface* focusChild() const override {
        const QModelIndex current = view()->currentIndex();
        return view()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QModelIndex at = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return at.isValid() ? child(at.row()) : nullptr;
    }

private:
    SearchResultListView* view() const { return static_cast<SearchResultListView*>(widget()); }
    void dropRows() {
        for (QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
        m_rows.clear();
    }

    mutable QHash<int, QAccessible::Id> m_rows;
    mutable quint64 m_generation = 0;
};

QAccessibleInterface* resultListAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("SearchResultListView") && object && object->isWidgetType())
        return new ResultListAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

SearchResultListView::SearchResultListView(QWidget* parent)
    : QListView(parent), m_model(new SearchResultListModel(this)) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(resultListAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setModel(m_model);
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
