#include "support/TestSupport.h"

#include "common/WorkTracker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

void drainWorkInFlight(int maxTurns) {
    int turns = 0;
    while (!WorkTracker::allIdle() && turns++ < maxTurns)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    EXPECT_TRUE(WorkTracker::allIdle()) << "work started by this test was still running after " << maxTurns
                                        << " turns of the event loop";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    processEvents();
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    QDir().mkpath(QStringLiteral(PELLORAN_SCREENSHOT_DIR));
    const QString path = QDir(QStringLiteral(PELLORAN_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png"));
    widget->grab().save(path);
    return path;
}

QString makeScratchFolder() {
    // Live until the process ends, then removed with their contents.
    static std::vector<std::unique_ptr<QTemporaryDir>> folders;
    folders.push_back(std::make_unique<QTemporaryDir>());
    return folders.back()->path();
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
