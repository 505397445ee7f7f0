#include "ui/ClearButton.h"

#include <QAction>
#include <QLineEdit>

void addClearButton(QLineEdit* field) {
    const QList<QAction*> before = field->findChildren<QAction*>(Qt::FindDirectChildrenOnly);
    field->setClearButtonEnabled(true);
    // The button shows the field's new action, and takes its words from it.
    for (QAction* action : field->findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
        if (before.contains(action))
            continue;
        action->setText(QStringLiteral("Clear Search"));
        action->setToolTip(QStringLiteral("Clear Search"));
    }
}
