#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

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

// Held by whoever may end a series of pauses early (a cancelled run, a scheduler that restarts). Once cut,
// the sleep waiting on it ends on the next turn of the event loop (never inside the call that cuts, which
// may come from a teardown the sleeper's owner must not re-enter), and every later one ends at once.
class SleepCut : public QObject {
    Q_OBJECT
public:
    bool isCut() const { return m_cut; }
    void cutShort() {
        if (m_cut)
            return;
        m_cut = true;
        emit cut();
    }
signals:
    void cut();

private:
    bool m_cut = false;
};

// Waits for a span of time. The real one suspends on a timer; tests use a virtual one.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;
    // Sleeps like `sleep`, or less once `cut` is cut (a null one never is). This version leaves its inner
    // sleep to run out on its own after a cut; a sleeper that can stop its timer ends it with the pause.
    virtual QCoro::Task<> sleepUnlessCut(std::chrono::milliseconds duration, std::shared_ptr<SleepCut> cut);

    static Sleeper& real();
};

// Sleeps on a timer and, should the timer fire early (a coarse one may by up to 5%), sleeps the rest: a
// pause is never shorter than asked, as measured on `now`. Sleeper::real() is one on a precise timer and
// the monotonic clock; tests give it their own clock and timer. A cut ends the timer under way, so nothing
// of a cut pause stays waiting (a window closed for good leaves no sleep behind it).
class TimerSleeper : public Sleeper {
public:
    using Now = std::function<std::chrono::nanoseconds()>;
    // Waits on one timer, ending early when `cut` (possibly null) is cut.
    using Wait = std::function<QCoro::Task<>(std::chrono::milliseconds, std::shared_ptr<SleepCut>)>;
    TimerSleeper(Now now, Wait wait) : m_now(std::move(now)), m_wait(std::move(wait)) {}
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    QCoro::Task<> sleepUnlessCut(std::chrono::milliseconds duration, std::shared_ptr<SleepCut> cut) override;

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
