/*
 * Presents item views of registered classes to assistive tools as lists whose rows can be pressed.
 * installRowActionList() files an action under a class name, the factory looks that name up and
 * wraps the view in a ListAccessible, and this creates RowAccessible objects as they are asked
 * for. Both kinds of object point into the shared map of actions, so its entries must outlive
 * them. The view's generation number ties the parts together: a row object counts as valid only
 * while the number it was made with is still current.
 */
#include "ui/RowActionList.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>

#include <map>

namespace {

// Node-based, so the rows' pointers to their class's action stay put as classes are added.
std::map<QString, RowAction>& actionsByClass() {
    static std::map<QString, RowAction> actions;
    return actions;
}

// One row for assistive tools: its texts as its name, the row's button as its press action.
class RowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    RowAccessible(QAbstractItemView* view, const RowAction* action, int row, quint64 generation)
        : m_view(view), m_action(action), m_row(row), m_generation(generation) {}

    // The order matters: the view pointer turns null when the view is destroyed, and the
    // generation is compared before the model is touched. An empty generation equals no number, so
    // a view without a model stops there. A row made at generation 3 reads as gone once the view
    // is at 4, even if its row number still exists.
    bool isValid() const override {
        return m_view && m_action->generation(m_view) == m_generation && m_row < m_view->model()->rowCount();
    }
    // A row has no QObject of its own, so Qt cannot look it up by object; ListAccessible finds it
    // by its registered id instead.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_view.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!isValid())
            return {};
        if (t == QAccessible::Name)
            return index().data(Qt::AccessibleTextRole).toString();
        if (t == QAccessible::Description)
            return index().data(Qt::AccessibleDescriptionRole).toString();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid())
            return {};
        // visualRect() is in viewport coordinates, while assistive tools expect screen
        // coordinates, so the corner is mapped and the size kept.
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
        if (m_view->selectionMode() != QAbstractItemView::NoSelection) {
            st.selectable = true;
            st.selected = m_view->selectionModel()->isSelected(index());
        }
        st.focused = m_view->hasFocus() && m_view->currentIndex() == index();
        st.invisible = !m_view->isVisible();
        // A row scrolled out of the viewport remains a child of the list and is only marked as off
        // screen.
        st.offscreen = !m_view->viewport()->rect().intersects(m_view->visualRect(index()));
        return st;
    }
    // The cast is needed because the result travels as void*: the action interface is the second
    // base class, and a plain "this" would be read as the wrong one.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    QString localizedActionName(const QString& name) const override {
        return name == pressAction() ? m_action->name : QAccessibleActionInterface::localizedActionName(name);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        return name == pressAction() ? QStringList{m_action->key} : QStringList();
    }
    void doAction(const QString& name) override {
        // This check also meets the precondition of press(), that the row lies within the model's
        // rows.
        if (!isValid())
            return;
        if (name == setFocusAction()) {
            m_view->setFocus(Qt::OtherFocusReason);
            m_view->setCurrentIndex(index());
        } else if (name == pressAction()) {
            // The row is passed along explicitly, so pressing needs neither the focus nor a change
            // of the current row.
            m_action->press(m_view, m_row);
        }
    }

    int row() const { return m_row; }
    const QAbstractItemView* view() const { return m_view.data(); }

private:
    // Call only after isValid(), as the view and its model are used unchecked.
    QModelIndex index() const { return m_view->model()->index(m_row, 0); }

    QPointer<QAbstractItemView> m_view;
    const RowAction* m_action;
    int m_row;
    quint64 m_generation;
};

// The list for assistive tools: one child per row, in row order (the index the view's own focus and
// selection events give). Row objects live until the rows are replaced or the list goes.
class ListAccessible : public QAccessibleWidget {
public:
    ListAccessible(QAbstractItemView* view, const RowAction* action)
        : QAccessibleWidget(view, QAccessible::List), m_action(action) {}
    ~ListAccessible() override { dropRows(); }

    // An empty generation counts as no rows, which also keeps child() from reading the number of
    // an empty optional.
    int childCount() const override { return m_action->generation(view()) ? view()->model()->rowCount() : 0; }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        // Stale rows are dropped here, at the first request after a change, and before the lookup
        // below, which could otherwise return the id of an old row. With rows cached at generation
        // 3 and the view at 4, child(0) clears the cache and builds row 0 anew.
        if (const quint64 current = *m_action->generation(view()); m_generation != current) {
            const_cast<ListAccessible*>(this)->dropRows();
            m_generation = current;
        }
        // A missing entry is inserted as 0, which is no valid id, so a row object is created on
        // first request and reused for the rest of the generation.
        QAccessible::Id& id = m_rows[index];
        if (!id)
            id = QAccessible::registerAccessibleInterface(new RowAccessible(view(), m_action, index, m_generation));
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // A row of another list (the search sheet holds two) is no child of this one.
        const auto* row = dynamic_cast<const RowAccessible*>(child);
        // A row from an earlier generation is no longer a child, even of the list that made it.
        return row && row->isValid() && row->view() == view() ? row->row() : -1;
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
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }
    void dropRows() {
        // Registered interfaces sit in Qt's accessibility cache, so clearing the hash alone would
        // leave the row objects behind.
        for (QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
        m_rows.clear();
    }

    const RowAction* m_action;
    mutable QHash<int, QAccessible::Id> m_rows;
    mutable quint64 m_generation = 0;
};

QAccessibleInterface* rowActionListAccessible(const QString& className, QObject* object) {
    const auto& actions = actionsByClass();
    const auto found = actions.find(className);
    // Qt also asks with the names of an object's base classes, so a subclass of a registered view
    // is found under its parent's name.
    if (found == actions.end())
        return nullptr;
    auto* view = qobject_cast<QAbstractItemView*>(object);
    return view ? new ListAccessible(view, &found->second) : nullptr;
}

} // namespace

void installRowActionList(const QMetaObject& viewClass, RowAction action) {
    auto& actions = actionsByClass();
    // Entries are never removed, so the map is empty only before the first registration and the
    // factory is installed once.
    if (actions.empty())
        QAccessible::installFactory(rowActionListAccessible);
    // An existing entry is left untouched, so objects already pointing to it keep the same action.
    actions.try_emplace(QString::fromLatin1(viewClass.className()), std::move(action));
}
