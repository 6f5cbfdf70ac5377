/*
 * Exercises one-shot timers on two kinds of loop: a ManualClock, whose time moves when a test or a
 * block moves it, and a real RunLoopThread. Timer::scheduled takes no loop argument and uses the
 * calling thread's current one, so the clock must exist before a timer is scheduled, and the run
 * loop tests schedule from inside a posted block. Blocks record into captured locals, which the
 * run loop tests hand back through a promise.
 */
#include "Platform/Dispatch/Timer.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform::dispatch;
using namespace std::chrono_literals;

TEST(ManualClock, FiresOnceAtTheDeadlineNotBefore) {
    ManualClock clock;
    int runs = 0;
    auto timer = Timer::scheduled(540s, [&] { ++runs; });
    EXPECT_EQ(clock.nextDelay(), Duration(540s));
    clock.advance(539s);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(timer->isValid());
    clock.advance(1s);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(timer->isValid());
    clock.advance(10h);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(clock.pendingCount(), 0u);
    EXPECT_EQ(clock.now(), Duration(540s + 10h));
}

TEST(ManualClock, RunsDueTimersInDeadlineThenAddingOrderWithTheClockAtEachDeadline) {
    ManualClock clock;
    std::vector<std::string> seen;
    auto note = [&](std::string name) {
        // The name is captured by copy because the parameter is gone once note returns; the clock
        // is read only when the block fires.
        return [&, name] {
            seen.push_back(name + "@" +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.now()).count()));
        };
    };
    // Added first but due after a and b, so adding order alone would fail; a and b share a
    // deadline, so only adding order separates them.
    auto c = Timer::scheduled(30s, note("c"));
    auto a = Timer::scheduled(10s, note("a"));
    auto b = Timer::scheduled(10s, note("b"));
    auto late = Timer::scheduled(100s, note("late"));
    clock.advance(60s);
    EXPECT_EQ(seen, (std::vector<std::string>{"a@10", "b@10", "c@30"}));
    EXPECT_EQ(clock.now(), Duration(60s));
    EXPECT_EQ(clock.pendingCount(), 1u);
}

// A block that schedules its successor, as a self-re-arming periodic job does: eight
// hours of a 540 s schedule run within one advance.
TEST(ManualClock, RunsChainedTimersWithinOneAdvance) {
    ManualClock clock;
    std::vector<Duration> fires;
    std::shared_ptr<Timer> timer;
    std::function<void()> arm = [&] {
        // Assigning here drops the test's reference to the previous timer while that timer's block
        // is still running.
        timer = Timer::scheduled(540s, [&] {
            // The clock stands at this timer's own deadline here, so the successor is due at 1080
            // s, then 1620 s. Were it already at 28800 s, the first successor would fall due at
            // 29340 s, outside the advance.
            fires.push_back(clock.now());
            arm();
        });
    };
    arm();
    clock.advance(8h);
    ASSERT_EQ(fires.size(), 53u);  // 53 * 540 s = 28620 s <= 28800 s
    EXPECT_EQ(fires.front(), Duration(540s));
    EXPECT_EQ(fires.back(), Duration(53 * 540s));
    EXPECT_EQ(clock.pendingCount(), 1u);
    // The delay counts from now: the 54th firing is due at 29160 s and the clock stands at 28800
    // s, leaving 360 s.
    EXPECT_EQ(clock.nextDelay(), Duration(54 * 540s - 8h));
}

TEST(ManualClock, ZeroDelayRunsAtTheNextTurnWithoutMovingTime) {
    ManualClock clock;
    clock.advance(5s);
    int runs = 0;
    auto timer = Timer::scheduled(Duration::zero(), [&] { ++runs; });
    // A negative delay counts as due now: the clock stays at 5 s and does not step back to 2 s.
    auto negative = Timer::scheduled(-3s, [&] { ++runs; });
    EXPECT_EQ(runs, 0);  // never inline
    clock.runDue();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(clock.now(), Duration(5s));
}

TEST(ManualClock, RunNextJumpsToTheEarliestTimer) {
    ManualClock clock;
    EXPECT_FALSE(clock.runNext());
    int runs = 0;
    auto timer = Timer::scheduled(2h, [&] { ++runs; });
    EXPECT_TRUE(clock.runNext());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(clock.now(), Duration(2h));
    EXPECT_FALSE(clock.runNext());
}

TEST(Timer, InvalidatedNeverFiresAndReleasesItsBlockAtOnce) {
    ManualClock clock;
    auto token = std::make_shared<int>(0);
    int runs = 0;
    auto timer = Timer::scheduled(60s, [&, token] { ++runs; });
    // One reference is the test's, the other the block's copy, so the count tells whether the
    // block still exists.
    EXPECT_EQ(token.use_count(), 2);
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    // Checked before time moves: invalidating frees the block itself, without waiting for the
    // deadline.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(clock.pendingCount(), 0u);
    timer->invalidate();  // again: nothing happens
    clock.advance(1h);
    EXPECT_EQ(runs, 0);
}

TEST(Timer, MayInvalidateItselfWhileFiring) {
    ManualClock clock;
    std::shared_ptr<Timer> timer;
    int runs = 0;
    timer = Timer::scheduled(1s, [&] {
        ++runs;
        timer->invalidate();
    });
    clock.advance(2s);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(timer->isValid());
}

TEST(Timer, KeepsRunningWhenTheCallerDropsItsReference) {
    ManualClock clock;
    int runs = 0;
    // The returned pointer dies with this statement, so the pending timer must be kept alive by
    // the loop.
    Timer::scheduled(1s, [&] { ++runs; });
    clock.advance(1s);
    EXPECT_EQ(runs, 1);
}

TEST(Timer, NeedsATimerLoopOnTheCallingThread) {
    std::promise<bool> threw;
    // A fresh thread has no current loop. The exception is caught inside it, since one leaving a
    // thread function terminates the process.
    std::thread([&] {
        try {
            Timer::scheduled(1s, [] {});
            threw.set_value(false);
        } catch (const std::logic_error&) {
            threw.set_value(true);
        }
    }).join();
    EXPECT_TRUE(threw.get_future().get());
}

TEST(ManualClock, NestedClocksHandTheCurrentPlaceBack) {
    EXPECT_EQ(TimerLoop::current(), nullptr);
    {
        ManualClock outer;
        EXPECT_EQ(TimerLoop::current(), &outer);
        {
            ManualClock inner;
            EXPECT_EQ(TimerLoop::current(), &inner);
        }
        EXPECT_EQ(TimerLoop::current(), &outer);
    }
    EXPECT_EQ(TimerLoop::current(), nullptr);
}

// On a real run loop the timer fires on the loop's thread, and an invalidated timer
// never fires: the later timer runs after the deadline of the cancelled one.
TEST(RunLoopTimer, FiresOnTheSchedulingLoopUnlessInvalidated) {
    RunLoopThread thread("timer-test");
    std::promise<std::vector<std::string>> done;
    std::vector<std::string> seen;
    std::shared_ptr<Timer> cancelled, kept;
    thread.post([&] {
        EXPECT_EQ(TimerLoop::current(), thread.loop().get());
        cancelled = Timer::scheduled(5ms, [&] { seen.push_back("cancelled"); });
        kept = Timer::scheduled(30ms, [&] {
            seen.push_back(thread.loop()->isCurrent() ? "kept on loop" : "kept elsewhere");
            done.set_value(seen);
        });
        // Still inside the posted block, so the loop's thread is busy and cannot fire the 5 ms
        // timer first.
        cancelled->invalidate();
    });
    auto future = done.get_future();
    // The 30 s only bounds a hang; get() alone would block forever if the timer never fired.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<std::string>{"kept on loop"}));
}

TEST(RunLoopTimer, ZeroDelayRunsAfterTheCurrentBlock) {
    RunLoopThread thread("timer-test");
    std::promise<std::vector<int>> done;
    std::vector<int> order;
    thread.post([&] {
        auto t = Timer::scheduled(Duration::zero(), [&] {
            order.push_back(2);
            done.set_value(order);
        });
        // Pushed after scheduling, so a block run inline would give 2, 1.
        order.push_back(1);
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<int>{1, 2}));
}

// A block may advance the clock itself (a job that takes time); time never goes back.
TEST(ManualClock, ABlockAdvancingTheClockMovesTimeOnForGood) {
    ManualClock clock;
    // Fires at 10 s and moves the clock to 110 s, past the outer advance's target of 20 s, which
    // must not pull it back.
    auto timer = Timer::scheduled(10s, [&] { clock.advance(100s); });
    clock.advance(20s);
    EXPECT_EQ(clock.now(), Duration(110s));
}
