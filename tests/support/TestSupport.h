#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

class QWidget;

// Runs a coroutine to its end on the main thread's event loop.
template <typename T>
T runTask(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}
inline void runTask(QCoro::Task<>&& task) { QCoro::waitFor(std::move(task)); }

// Spins the event loop until `condition` holds or the (generous) timeout passes. Returns `condition()`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Lets queued events and zero-timers run.
void processEvents(int rounds = 3);

// Renders the widget offscreen into build/screenshots/<name>.png. Returns the file path.
QString saveScreenshot(QWidget* widget, const QString& name);

// A scratch folder for one test.
QString makeScratchFolder();
