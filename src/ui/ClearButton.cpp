#include "ui/ClearButton.h"

#include "ui/ButtonKeys.h"
#include "ui/FocusRing.h"

#include <QAction>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

namespace {

class EscapeClears : public QObject {
public:
    explicit EscapeClears(QLineEdit* field) : QObject(field), m_field(field) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier || m_field->text().isEmpty())
            return false;
        // Ahead of any Escape shortcut of the window, the key is the field's.
        event->accept();
        if (event->type() == QEvent::KeyPress) {
            m_field->clear();
            m_field->setFocus(Qt::OtherFocusReason);
        }
        return true;
    }

private:
    QLineEdit* m_field;
};

} // namespace

void clearOnEscape(QLineEdit* field) {
    field->installEventFilter(new EscapeClears(field));
}

void addClearButton(QLineEdit* field) {
    const QList<QAction*> before = field->findChildren<QAction*>(Qt::FindDirectChildrenOnly);
    field->setClearButtonEnabled(true);
    clearOnEscape(field);
    // The button shows the field's new action, and takes its words from it.
    for (QAction* action : field->findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
        if (before.contains(action))
            continue;
        action->setText(QStringLiteral("Clear Search"));
        action->setToolTip(QStringLiteral("Clear Search"));
        for (QToolButton* button : field->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
            if (button->defaultAction() != action)
                continue;
            // A stop only while it shows: it fades out with the text, and a stop that fades would show nothing.
            const auto follow = [field, button] {
                const bool shown = !field->text().isEmpty();
                button->setFocusPolicy(shown ? Qt::TabFocus : Qt::NoFocus);
                if (!shown && button->hasFocus())
                    field->setFocus(Qt::OtherFocusReason);
            };
            QObject::connect(field, &QLineEdit::textChanged, button, follow);
            follow();
            addFocusRing(button, FocusRingShows::WithKeyboardFocus);
            pressOnReturn(button);
            button->installEventFilter(new EscapeClears(field));
        }
    }
}
