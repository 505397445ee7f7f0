#include "support/TestSupport.h"

#include "common/AppId.h"
#include "common/WorkTracker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

#include <time.h>
#include <vector>

namespace {
// A wait's bound is a guard against a hang, never a measure of speed. Under the address sanitizer every
// allocation walks its stack, and on two busy cores a paced run of two hundred devices took longer than
// the plain bound: the guard grows with the build's slowness.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kHangBoundScale = 12;
#else
constexpr int kHangBoundScale = 1;
#endif
} // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count() * kHangBoundScale)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Most waits end in the events just handled. Only a wait on another thread or process naps between
        // polls: on a loaded machine a nap lasts a whole time slice, and a test waiting thousands of times
        // (a simulated day of refreshes) would spend minutes in them.
        if (condition())
            break;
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

TimeZoneScope::TimeZoneScope(const char* zone) {
    if (qEnvironmentVariableIsSet("TZ"))
        m_saved = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
}

TimeZoneScope::~TimeZoneScope() {
    if (m_saved)
        qputenv("TZ", *m_saved);
    else
        qunsetenv("TZ");
    tzset();
}

QString makeScratchFolder() {
    // Live until the process ends, then removed with their contents.
    static std::vector<std::unique_ptr<QTemporaryDir>> folders;
    folders.push_back(std::make_unique<QTemporaryDir>());
    return folders.back()->path();
}

void prepareTestProgram() {
    static QTemporaryDir scratch;
    const QString root = scratch.path();
    for (const char* sub : {"home", "data", "config", "cache"})
        QDir(root).mkpath(QString::fromLatin1(sub));
    qputenv("HOME", QFile::encodeName(root + "/home"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + "/config"));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + "/cache"));
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "org.pelloran.Pelloran.*=false");
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
}
