#pragma once

#include <QObject>

// Shift+F10 opens a context menu, as the Menu key does. The platform turns only the Menu key into a
// context-menu request; this filter turns Shift+F10 into the same request, sent where the Menu key's goes:
// to the widget with keyboard focus, at its text cursor or current item.
class KeyboardContextMenu : public QObject {
    Q_OBJECT
public:
    // Installs the filter on the application once; later calls do nothing.
    static void install();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};
