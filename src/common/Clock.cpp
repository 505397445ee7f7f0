#include "common/Clock.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <time.h>

namespace {
class SystemClock : public Clock {
public:
    SystemClock() { m_timer.start(); }
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    qint64 monotonicMs() const override { return m_timer.elapsed(); }
    qint64 boottimeMs() const override {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    }

private:
    QElapsedTimer m_timer;
};

QCoro::Task<> waitOnPreciseTimer(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await timer;
}

std::chrono::nanoseconds steadyNow() { return std::chrono::steady_clock::now().time_since_epoch(); }
} // namespace

QCoro::Task<> TimerSleeper::sleep(std::chrono::milliseconds duration) {
    const std::chrono::nanoseconds end = m_now() + duration;
    for (std::chrono::nanoseconds left = duration; left.count() > 0; left = end - m_now())
        co_await m_wait(std::chrono::ceil<std::chrono::milliseconds>(left));
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Sleeper& Sleeper::real() {
    static TimerSleeper sleeper(&steadyNow, &waitOnPreciseTimer);
    return sleeper;
}

QCoro::Task<> VirtualSleeper::sleep(std::chrono::milliseconds duration) {
    m_sleeps.append(duration.count());
    m_total += duration;
    m_clock.advance(duration);
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}
