#include "ui/ScreenFit.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace ScreenFit {

QRect availableArea(const QWidget* widget) {
    // A window not yet shown opens over its parent, so the parent's screen is the one to fit.
    const QWidget* window = widget->window();
    if (!window->isVisible() && window->parentWidget())
        window = window->parentWidget()->window();
    // The screen a shown window stands over: when the one it was on is unplugged and another plugged in where
    // it stands, Qt may go on naming a screen it moved the window to meanwhile, until the window moves.
    QScreen* screen = window->isVisible() ? QGuiApplication::screenAt(window->geometry().center()) : nullptr;
    if (!screen)
        screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

QSize bounded(const QWidget* widget, QSize size) {
    // The window manager's frame (borders and title bar) goes round the window and needs room as well.
    const int titleBar = widget->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, widget);
    return size.boundedTo(availableArea(widget).size() - QSize(16, titleBar + 16));
}

int boundedWidth(const QWidget* widget, int wanted, int least, int besides) {
    return std::max(least, bounded(widget, QSize(wanted + besides, 0)).width() - besides);
}

void setSizes(QWidget* window, QSize minimum, QSize preferred) {
    window->setMinimumSize(bounded(window, minimum));
    window->resize(bounded(window, preferred));
}

void setFixedSize(QWidget* window, QSize size) {
    window->setFixedSize(bounded(window, size));
}

QWidget* scrollingContent(QWidget* window) {
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(window);
    scroll->setObjectName(QStringLiteral("screenFitScrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Tab goes straight to the controls; the area follows the focus by itself.
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("screenFitContent"));
    scroll->setWidget(content);
    return content;
}

namespace {
QScrollArea* scrollAreaOf(const QWidget* widget) {
    return widget->window()->findChild<QScrollArea*>(QStringLiteral("screenFitScrollArea"));
}
} // namespace

void scrollIntoView(QWidget* child) {
    QScrollArea* scroll = scrollAreaOf(child);
    if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(child))
        return;
    // Laid out now, so that the child's place is known before the layout's own turn comes.
    if (QLayout* layout = scroll->widget()->layout())
        layout->activate();
    scroll->ensureWidgetVisible(child, 0, 8);
}

} // namespace ScreenFit
