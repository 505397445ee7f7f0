#pragma once

#include <QCoro/QCoroTask>

#include <utility>

// Work that runs on after whoever started it has gone (a sync that outlives its window, the inspector's
// live reads) still uses the application's store, clock and peers. Such a coroutine holds a
// `WorkInFlight` for as long as it runs, so whoever owns those objects can tell whether work still needs
// them before taking them down. Main thread only, like every coroutine here.
class WorkInFlight {
public:
    WorkInFlight() { ++s_count; }
    ~WorkInFlight() { --s_count; }
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;

    static int count() { return s_count; }

private:
    static inline int s_count = 0;
};

// Holds a `WorkInFlight` until `work` ends: for a coroutine that is started and left to run.
inline QCoro::Task<> runInFlight(QCoro::Task<> work) {
    const WorkInFlight inFlight;
    co_await std::move(work);
}
