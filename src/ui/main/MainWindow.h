#pragma once

#include "app/AppContext.h"

#include <QMainWindow>

// One main window. Every open main window has its own independent state over the shared store.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const AppContext& context, QWidget* parent = nullptr);

    const AppContext& context() const { return m_context; }

signals:
    // Emitted the first time the window is shown.
    void appeared();

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppContext m_context;
    bool m_appeared = false;
};
