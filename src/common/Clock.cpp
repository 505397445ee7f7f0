#include "common/Clock.h"

#include <QCoro/QCoroSignal>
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

QCoro::Task<> waitOnPreciseTimer(std::chrono::milliseconds duration, std::shared_ptr<SleepCut> cut) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // A cut lets the timer fire on the next turn, so the wait ends as it always does.
    if (cut)
        QObject::connect(cut.get(), &SleepCut::cut, &timer, [&timer] { timer.start(0); });
    timer.start(duration);
    co_await timer;
}

// Ends when the pause has run out or is cut short, whichever comes first.
class PauseEnd : public QObject {
    Q_OBJECT
public:
    bool ended = false;
    void end() {
        if (ended)
            return;
        ended = true;
        emit done();
    }
signals:
    void done();
};

std::chrono::nanoseconds steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}
} // namespace

QCoro::Task<> Sleeper::sleepUnlessCut(std::chrono::milliseconds duration, std::shared_ptr<SleepCut> cut) {
    if (!cut) {
        co_await sleep(duration);
        co_return;
    }
    if (cut->isCut())
        co_return;
    // Deleted later: the pause resumes from inside `done`, and ending it must not delete the object that
    // is still emitting.
    const std::shared_ptr<PauseEnd> end(new PauseEnd, [](PauseEnd* e) { e->deleteLater(); });
    QObject::connect(cut.get(), &SleepCut::cut, end.get(), &PauseEnd::end, Qt::QueuedConnection);
    // The sleep goes on by itself after a cut; it only ends a pause that is still waiting.
    [](Sleeper* s, std::chrono::milliseconds d, std::weak_ptr<PauseEnd> w) -> QCoro::Task<> {
        co_await s->sleep(d);
        if (const std::shared_ptr<PauseEnd> e = w.lock())
            e->end();
    }(this, duration, end);
    if (!end->ended)
        co_await qCoro(end.get(), &PauseEnd::done);
}

QCoro::Task<> TimerSleeper::sleep(std::chrono::milliseconds duration) {
    return sleepUnlessCut(duration, nullptr);
}

QCoro::Task<> TimerSleeper::sleepUnlessCut(std::chrono::milliseconds duration, std::shared_ptr<SleepCut> cut) {
    const std::chrono::nanoseconds end = m_now() + duration;
    for (std::chrono::nanoseconds left = duration; left.count() > 0 && !(cut && cut->isCut()); left = end - m_now())
        co_await m_wait(std::chrono::ceil<std::chrono::milliseconds>(left), cut);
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

#include "Clock.moc"
