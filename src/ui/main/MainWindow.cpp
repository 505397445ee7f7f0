#include "ui/main/MainWindow.h"

#include <QLabel>
#include <QShowEvent>

MainWindow::MainWindow(const AppContext& context, QWidget* parent) : QMainWindow(parent), m_context(context) {
    setWindowTitle(QStringLiteral("Pelloran"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(1100, 700);
    auto* placeholder = new QLabel(QStringLiteral("Select an Organization"), this);
    placeholder->setAlignment(Qt::AlignCenter);
    setCentralWidget(placeholder);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_appeared) {
        m_appeared = true;
        emit appeared();
    }
}
