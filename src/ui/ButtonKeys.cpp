#include "ui/ButtonKeys.h"

#include "ui/MenuButton.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVariant>

namespace {
class ReturnPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !button->isEnabled())
            return false;
        // A held key presses once, as a held Space does.
        if (key->isAutoRepeat())
            return true;
        // A menu button opens its menu without waiting in it, as its accessible action does.
        if (auto* menuButton = qobject_cast<MenuButton*>(button))
            menuButton->popUpMenu();
        else
            button->click();
        return true;
    }
};
} // namespace

void pressOnReturn(QAbstractButton* button) {
    // Once per button: a second filter would never be reached, the first one taking the key.
    static const char* const kInstalled = "pelloranPressesOnReturn";
    if (button->property(kInstalled).toBool())
        return;
    button->setProperty(kInstalled, true);
    button->installEventFilter(new ReturnPresses(button));
}

void pressButtonsOnReturn(QWidget* top) {
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>())
        if (qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button))
            pressOnReturn(button);
}
