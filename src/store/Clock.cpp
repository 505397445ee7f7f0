/*
 * Supplies the time and the sleeps that coroutines await, in a real and a virtual form. A real
 * sleep waits on a timer; a virtual one records the duration and moves its clock forward instead.
 */
#include "store/Clock.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

namespace {
class SystemClock : public Clock {
public:
    // monotonicMs counts from this start, so its values mean something only relative to each
    // other.
    SystemClock() { m_timer.start(); }
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    qint64 monotonicMs() const override { return m_timer.elapsed(); }

private:
    QElapsedTimer m_timer;
};

class RealSleeper : public Sleeper {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(duration);
        co_await timer;
    }
};
} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Sleeper& Sleeper::real() {
    static RealSleeper sleeper;
    return sleeper;
}

QCoro::Task<> VirtualSleeper::sleep(std::chrono::milliseconds duration) {
    m_sleeps.append(duration.count());
    m_total += duration;
    m_clock.advance(duration);
    QTimer timer;
    timer.setSingleShot(true);
    // Even a zero timer suspends the coroutine until the event loop runs.
    timer.start(0);
    co_await timer;
}
