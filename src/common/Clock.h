#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>

#include <chrono>
#include <functional>

// Wall-clock and monotonic time, injected so paced code can run in virtual time under test.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // Milliseconds on a clock that never goes backwards.
    virtual qint64 monotonicMs() const = 0;
    // Milliseconds on a clock that never goes backwards and keeps counting while the machine is suspended
    // (CLOCK_BOOTTIME). Lifetimes a peer grants in seconds (access tokens) are measured on it: the
    // monotonic clock stands still during a suspend, which would keep an expired token looking fresh.
    virtual qint64 boottimeMs() const = 0;

    static Clock& system();
};

// Waits for a span of time. The real one suspends on a timer; tests use a virtual one.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;

    static Sleeper& real();
};

// Sleeps on a timer and, should the timer fire early (a coarse one may by up to 5%), sleeps the rest: a
// pause is never shorter than asked, as measured on `now`. Sleeper::real() is one on a precise timer and
// the monotonic clock; tests give it their own clock and timer.
class TimerSleeper : public Sleeper {
public:
    using Now = std::function<std::chrono::nanoseconds()>;
    using Wait = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
    TimerSleeper(Now now, Wait wait) : m_now(std::move(now)), m_wait(std::move(wait)) {}
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;

private:
    Now m_now;
    Wait m_wait;
};

// A clock that only moves when told to.
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC))
        : m_now(start) {}
    QDateTime now() const override { return m_now; }
    qint64 monotonicMs() const override { return m_monotonic; }
    qint64 boottimeMs() const override { return m_boottime; }
    void advance(std::chrono::milliseconds d) {
        m_now = m_now.addMSecs(d.count());
        m_monotonic += d.count();
        m_boottime += d.count();
    }
    // The machine sleeps for `d`: wall time and boot time move on, the monotonic clock does not.
    void suspend(std::chrono::milliseconds d) {
        m_now = m_now.addMSecs(d.count());
        m_boottime += d.count();
    }
    void set(const QDateTime& t) { m_now = t; }

private:
    QDateTime m_now;
    qint64 m_monotonic = 1'000'000;
    qint64 m_boottime = 1'000'000;
};

// Sleeps in virtual time: advances the manual clock and yields once to the event loop so other
// ready coroutines get their turn, as they would during a real sleep.
class VirtualSleeper : public Sleeper {
public:
    explicit VirtualSleeper(ManualClock& clock) : m_clock(clock) {}
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    std::chrono::milliseconds total() const { return m_total; }
    const QList<qint64>& sleeps() const { return m_sleeps; }

private:
    ManualClock& m_clock;
    std::chrono::milliseconds m_total{0};
    QList<qint64> m_sleeps;
};
