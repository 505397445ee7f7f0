#include "common/Clock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
QCoro::Task<> done() {
    co_return;
}
} // namespace

// The sleeper's timer may fire early (a coarse timer by up to 5%) or late; the pause as a whole is never
// shorter than asked. Timer and clock are virtual: each "timer" moves the clock by a share of what it was
// asked for.
TEST(TimerSleeper, PausesLastAtLeastTheirStatedTime) {
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        int percentOfAsked; // how much of its time each timer really waits
        int timers;         // how many timers the pause needs
    } cases[] = {
        {"exact", 1000ms, 100, 1},         {"late", 4000ms, 103, 1},     {"5% early", 1000ms, 95, 3},
        {"5% early, long", 4000ms, 95, 4}, {"20% early", 1000ms, 80, 5}, {"nothing", 0ms, 100, 0},
    };
    for (const Case& c : cases) {
        std::chrono::nanoseconds now{123'456'789};
        QList<qint64> asked;
        TimerSleeper sleeper([&] { return now; },
                             [&](std::chrono::milliseconds wait, std::shared_ptr<SleepCut>) {
                                 asked << wait.count();
                                 now += std::chrono::nanoseconds(wait) * c.percentOfAsked / 100;
                                 return done();
                             });
        const std::chrono::nanoseconds start = now;
        runTask(sleeper.sleep(c.pause));
        EXPECT_GE(now - start, c.pause) << c.name;
        EXPECT_EQ(asked.size(), c.timers) << c.name;
        if (!asked.isEmpty()) {
            EXPECT_EQ(asked.first(), c.pause.count()) << c.name << ": the first timer is asked for the whole pause";
        }
    }
}

// A cut ends the pause under way on the next turn of the event loop, not inside the call that cuts, and
// every later pause at once. The real sleeper stops its timer, so nothing of the pause stays waiting.
TEST(TimerSleeper, ACutEndsThePauseUnderWayAndEveryLaterOne) {
    for (Sleeper* sleeper : {&Sleeper::real(), static_cast<Sleeper*>(nullptr)}) {
        ManualClock clock;
        VirtualSleeper heldBack(clock); // stands in for a sleeper that cannot stop its timer
        Sleeper* s = sleeper ? sleeper : &heldBack;
        const auto cut = std::make_shared<SleepCut>();
        bool ended = false;
        [](Sleeper* s, std::shared_ptr<SleepCut> cut, bool* ended) -> QCoro::Task<> {
            co_await s->sleepUnlessCut(std::chrono::minutes(10), cut);
            *ended = true;
        }(s, cut, &ended);
        processEvents();
        EXPECT_EQ(ended, !sleeper) << "a virtual sleep ends by itself at once";
        cut->cutShort();
        EXPECT_EQ(ended, !sleeper) << "ended inside the cut";
        processEvents();
        EXPECT_TRUE(ended);
        bool later = false;
        [](Sleeper* s, std::shared_ptr<SleepCut> cut, bool* ended) -> QCoro::Task<> {
            co_await s->sleepUnlessCut(std::chrono::minutes(10), cut);
            *ended = true;
        }(s, cut, &later);
        EXPECT_TRUE(later);
    }
}
