#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

void processEvents(int rounds) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    QDir().mkpath(QStringLiteral(PELLORAN_SCREENSHOT_DIR));
    const QString path = QDir(QStringLiteral(PELLORAN_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png"));
    widget->grab().save(path);
    return path;
}

QString makeScratchFolder() {
    static QList<QTemporaryDir*> folders; // live until the process ends
    auto* dir = new QTemporaryDir();
    folders.append(dir);
    return dir->path();
}

QMessageBox* visibleMessageBox(QWidget* parent, const QString& title) {
    for (QMessageBox* box : parent->findChildren<QMessageBox*>())
        if (box->isVisible() && (title.isEmpty() || box->text() == title))
            return box;
    return nullptr;
}

QAbstractButton* messageBoxButton(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}
