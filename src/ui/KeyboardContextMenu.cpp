/*
 * An application-wide event filter that answers Shift+F10 with a synthesized context-menu event.
 * install() parents one filter to the application, and eventFilter() then sees a key press before
 * its widget does, picks the target and sends it the request synchronously.
 */
#include "ui/KeyboardContextMenu.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QWidget>

void KeyboardContextMenu::install() {
    static constexpr const char* kInstalled = "pelloranKeyboardContextMenu";
    if (!qApp || qApp->property(kInstalled).toBool())
        return;
    qApp->setProperty(kInstalled, true);
    qApp->installEventFilter(new KeyboardContextMenu(qApp));
}

bool KeyboardContextMenu::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is masked out first, and Shift must be the only modifier left:
    // Ctrl+Shift+F10 goes on to the widget as usual.
    if (key->key() != Qt::Key_F10 || (key->modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier)
        return false;
    if (key->isAutoRepeat())
        return true; // a held key opens one menu, not one per repeat
    // The same receiver and position the Menu key's request gets.
    QWidget* target = QWidget::keyboardGrabber();
    if (!target) {
        if (QWidget* popup = QApplication::activePopupWidget())
            target = popup->focusWidget() ? popup->focusWidget() : popup;
        else if (QWidget* focus = QApplication::focusWidget())
            target = focus;
        else
            target = static_cast<QWidget*>(watched);
    }
    // A disabled target gets no request, yet the key press is still swallowed.
    if (!target->isEnabled())
        return true;
    const QPoint pos = target->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    QContextMenuEvent request(QContextMenuEvent::Keyboard, pos, target->mapToGlobal(pos), key->modifiers());
    QApplication::sendEvent(target, &request);
    return true;
}
