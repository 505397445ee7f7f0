#include "ui/diagnostics/MetricsListView.h"

#include "ui/diagnostics/MetricsRowsModel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPointer>

namespace {

// One metrics row for assistive tools: its lines as its name, "Reset" as its press action.
class MetricsRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    MetricsRowAccessible(MetricsListView* view, int row, quint64 generation)
        : m_view(view), m_row(row), m_generation(generation) {}

    bool isValid() const override {
        return m_view && m_view->rowsModel() && m_view->rowsModel()->generation() == m_generation &&
               m_row < m_view->rowsModel()->rowCount();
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
        st.focused = m_view->hasFocus() && m_view->currentIndex() == index();
        st.invisible = !m_view->isVisible();
        return st;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    QString localizedActionName(const QString& name) const override {
        return name == pressAction() ? QStringLiteral("Reset") : QAccessibleActionInterface::localizedActionName(name);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        return name == pressAction() ? QStringList{QStringLiteral("Space")} : QStringList();
    }
    void doAction(const QString& name) override {
        if (!isValid())
            return;
        if (name == setFocusAction()) {
            m_view->setFocus(Qt::OtherFocusReason);
            m_view->setCurrentIndex(index());
        } else if (name == pressAction()) {
            m_view->pressReset(m_row);
        }
    }

    int row() const { return m_row; }

private:
    QModelIndex index() const { return m_view->rowsModel()->index(m_row); }

    QPointer<MetricsListView> m_view;
    int m_row;
    quint64 m_generation;
};

class MetricsListAccessible : public QAccessibleWidget {
public:
    explicit MetricsListAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::List) {}
    ~MetricsListAccessible() override { dropRows(); }

    int childCount() const override { return view()->rowsModel() ? view()->rowsModel()->rowCount() : 0; }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (m_generation != view()->rowsModel()->generation()) {
            const_cast<MetricsListAccessible*>(this)->dropRows();
            m_generation = view()->rowsModel()->generation();
        }
        QAccessible::Id& id = m_rows[index];
        if (!id)
            id = QAccessible::registerAccessibleInterface(new MetricsRowAccessible(view(), index, m_generation));
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* row = dynamic_cast<const MetricsRowAccessible*>(child);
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
    MetricsListView* view() const { return static_cast<MetricsListView*>(widget()); }
    void dropRows() {
        for (QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
        m_rows.clear();
    }

    mutable QHash<int, QAccessible::Id> m_rows;
    mutable quint64 m_generation = 0;
};

QAccessibleInterface* metricsListAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("MetricsListView") && object && object->isWidgetType())
        return new MetricsListAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

MetricsListView::MetricsListView(QWidget* parent) : QListView(parent) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(metricsListAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setAccessibleName(QStringLiteral("Organizations"));
}

MetricsRowsModel* MetricsListView::rowsModel() const {
    return dynamic_cast<MetricsRowsModel*>(model());
}

void MetricsListView::pressReset(int row) {
    if (MetricsRowsModel* rows = rowsModel(); rows && row >= 0 && row < rows->rowCount())
        emit resetRequested(rows->rows.at(row).organizationID);
}

void MetricsListView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && currentIndex().isValid() &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        pressReset(currentIndex().row());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}
