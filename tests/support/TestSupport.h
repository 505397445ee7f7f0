#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace detail {
// QCoro::waitFor never returns when the awaited task throws, so the task runs inside a wrapper that
// catches, and the exception is rethrown once the loop is left.
template <typename T>
QCoro::Task<> captureTask(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error) {
    try {
        result->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
}
inline QCoro::Task<> captureVoidTask(QCoro::Task<> task, std::exception_ptr* error) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
}
} // namespace detail

// Runs a coroutine to its end on the main thread's event loop; an exception it throws is rethrown here.
template <typename T> T runTask(QCoro::Task<T>&& task) {
    std::optional<T> result;
    std::exception_ptr error;
    QCoro::waitFor(detail::captureTask<T>(std::move(task), &result, &error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}
inline void runTask(QCoro::Task<>&& task) {
    std::exception_ptr error;
    QCoro::waitFor(detail::captureVoidTask(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
}

// Spins the event loop until `condition` holds. The bound is no deadline a test races: it only ends a test
// that would otherwise hang (on the slowest machine a wait that passes ends long before it). Returns `condition()`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(120));
// Lets queued events and zero-timers run.
void processEvents(int rounds = 3);

// Runs the event loop until no work a test left running (counted by a `WorkTracker`) is still going, so nothing resumes
// into the next test after the fixture's clock, store or peer are gone. Called while the fake peer still
// answers, the work ends as it would in use and its clients close their connections, so stopping the peer
// afterwards waits for nobody. Each turn waits for the next event, so the bound counts turns, not time;
// work still going after `maxTurns` fails the test. Also deletes what was left for deletion.
void drainWorkInFlight(int maxTurns = 100000);

// The process's time zone for the length of a scope, so a test of a date in the user's zone says which zone
// it means instead of depending on the machine's. Takes an IANA name ("UTC", "Pacific/Kiritimati").
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone);
    ~TimeZoneScope();
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::optional<QByteArray> m_saved;
};

// A scratch folder for one test.
QString makeScratchFolder();

// Run by each test program's main before its application object exists: HOME and the XDG folders move to a
// scratch folder, so no test reads or writes the user's files, settings or keyring entries; the program's
// own log categories stay quiet unless QT_LOGGING_RULES says otherwise; the application is named as the
// real one (no organization level), which scopes settings and the data folder.
void prepareTestProgram();
