/*
 * Saves pictures of widgets and looks up widgets, alerts and their buttons by walking the object
 * tree under a given parent.
 */
#include "support/ui/WidgetTestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QMessageBox>
#include <QWidget>

QString saveScreenshot(QWidget* widget, const QString& name) {
    // QPixmap::save creates no directories, so the folder must exist first.
    QDir().mkpath(QStringLiteral(PELLORAN_SCREENSHOT_DIR));
    const QString path = QDir(QStringLiteral(PELLORAN_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png"));
    widget->grab().save(path);
    return path;
}

QWidget* visibleChild(QWidget* parent, const char* className) {
    processEvents();
    // The search is recursive, and inherits() also accepts subclasses of the named class.
    for (QWidget* w : parent->findChildren<QWidget*>())
        if (w->inherits(className) && w->isVisible())
            return w;
    return nullptr;
}

QMessageBox* visibleMessageBox(QWidget* parent, const QString& title) {
    // Unlike visibleChild, this handles no pending events first; the title is compared with the
    // box's text, not its window title.
    for (QMessageBox* box : parent->findChildren<QMessageBox*>())
        if (box->isVisible() && (title.isEmpty() || box->text() == title))
            return box;
    return nullptr;
}

QAbstractButton* messageBoxButton(QMessageBox* box, const QString& text) {
    // The match is exact, so a mnemonic's ampersand counts.
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}
