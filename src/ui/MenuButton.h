#pragma once

#include <QToolButton>

// A tool button that opens its menu at once when pressed (Space, a click). Qt gives such a button one
// action for assistive tools, "show menu", which opens nothing; this one's show-menu and press actions open
// the menu below the button as a popup, so an assistive tool's call returns at once instead of waiting in
// a nested event loop.
class MenuButton : public QToolButton {
    Q_OBJECT
public:
    explicit MenuButton(QWidget* parent = nullptr);

    // Opens the menu below the button without waiting for it to close; the button looks pressed meanwhile.
    void popUpMenu();
};
