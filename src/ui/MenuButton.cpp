/*
 * Pops a button's menu up without blocking and reports the button to assistive tools as one that
 * has a menu. The first button constructed registers an accessibility factory; Qt then gets a
 * MenuButtonAccessible from it, whose show-menu and press actions both end in popUpMenu(). The
 * reported state is read from the button and its menu at each query, so nothing has to be kept in
 * step.
 */
#include "ui/MenuButton.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMenu>

namespace {

// A mnemonic's "&" is dropped and "&&" reads as one ampersand.
QString withoutMnemonic(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "&File" gives "File" and "A && B" gives "A & B"; a lone "&" at the end is dropped, which
        // is why the index is checked again after it moves on.
        if (text.at(i) == QLatin1Char('&')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&'))
                out += QLatin1Char('&');
            ++i;
            if (i < text.size() && text.at(i) != QLatin1Char('&'))
                out += text.at(i);
            continue;
        }
        out += text.at(i);
    }
    return out;
}

class MenuButtonAccessible : public QAccessibleWidget {
public:
    explicit MenuButtonAccessible(MenuButton* button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

    QString text(QAccessible::Text t) const override {
        // A name set explicitly on the widget wins; only without one is the button's text read
        // out.
        if (t == QAccessible::Name && button()->accessibleName().isEmpty())
            return withoutMnemonic(button()->text());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State st = QAccessibleWidget::state();
        st.hasPopup = true;
        st.pressed = button()->isDown();
        st.expanded = button()->menu() && button()->menu()->isVisible();
        st.collapsed = !st.expanded;
        st.expandable = true;
        return st;
    }
    int childCount() const override { return button()->menu() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 && button()->menu() ? QAccessible::queryAccessibleInterface(button()->menu()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && button()->menu() && child->object() == button()->menu() ? 0 : -1;
    }

    QStringList actionNames() const override {
        if (!widget()->isEnabled() || !button()->menu())
            return QAccessibleWidget::actionNames();
        // Offered only where they can work: without a menu, or while disabled, the base class's
        // list stands alone.
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (!widget()->isEnabled())
            return;
        if (name == showMenuAction() || name == pressAction())
            button()->popUpMenu();
        else
            QAccessibleWidget::doAction(name);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        return name == showMenuAction() || name == pressAction() ? QStringList{QStringLiteral("Space")} : QStringList();
    }

private:
    // The cast rests on the factory's class name check, the only place that creates this object.
    MenuButton* button() const { return static_cast<MenuButton*>(widget()); }
};

QAccessibleInterface* menuButtonAccessible(const QString& className, QObject* object) {
    // Returning null leaves the object to other factories or to Qt's default.
    if (className == QLatin1String("MenuButton") && object && object->isWidgetType())
        return new MenuButtonAccessible(static_cast<MenuButton*>(object));
    return nullptr;
}

} // namespace

MenuButton::MenuButton(QWidget* parent) : QToolButton(parent) {
    // A static local's initializer runs once, so further buttons do not register the factory
    // again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(menuButtonAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setPopupMode(QToolButton::InstantPopup);
}

void MenuButton::popUpMenu() {
    QMenu* m = menu();
    if (!m || m->isVisible())
        return;
    setDown(true);
    // Single-shot, so that repeated openings do not pile up connections; it is made before the
    // popup shows, so that no hide is missed.
    connect(
        m, &QMenu::aboutToHide, this, [this] { setDown(false); }, Qt::SingleShotConnection);
    const QRect r = rect();
    m->popup(mapToGlobal(layoutDirection() == Qt::RightToLeft ? r.bottomRight() : r.bottomLeft()));
}
