#pragma once

#include <QString>

#include <optional>

class QAbstractItemView;
struct QMetaObject;

// The one painted button each row of a list carries, as assistive tools meet it: the row's press action.
struct RowAction {
    QString name; // the press action as read out ("Reset", "Open")
    QString key;  // the key that presses it on the current row
    // Changes whenever the view's rows are replaced, so that row objects handed out earlier read as gone;
    // none while the view shows no rows of its kind (no model yet, or a foreign one).
    std::optional<quint64> (*generation)(const QAbstractItemView* view) = nullptr;
    // What the button does for the row (the row is within the model's rows).
    void (*press)(QAbstractItemView* view, int row) = nullptr;
};

// Every view of `viewClass` reads as a list to assistive tools: one item per row, named by the row's
// Qt::AccessibleTextRole and described by its Qt::AccessibleDescriptionRole, focusable, selectable where the
// view selects, with `action` as its press action.
// Views call it from their constructor; calls after the first for a class change nothing.
void installRowActionList(const QMetaObject& viewClass, RowAction action);
