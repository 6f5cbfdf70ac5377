// One-shot timers on a run loop, and a manual clock that runs them in tests.
//
// A `Timer` is scheduled on the calling thread's timer loop (the `RunLoop` running
// on it, or the `ManualClock` a test installed on it) and fires there once, unless
// it is invalidated first. The loop keeps the timer until it fired or was
// invalidated; dropping the returned reference does not stop it, so an owner whose
// block refers to itself invalidates its timer when it goes.
//
// `ManualClock` lets a test run schedules of hours without sleeping: time moves only
// when the test advances it, and due timers run on the test's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Dispatch/Dispatch.h"

namespace platform::dispatch {

class Timer {
public:
    // Schedules `block` to run once, `delay` from now, on the calling thread's timer
    // loop. Throws std::logic_error when the calling thread has none.
    static std::shared_ptr<Timer> scheduled(Duration delay, Block block);
    // The same on a given loop.
    static std::shared_ptr<Timer> scheduled(TimerLoop& loop, Duration delay, Block block);

    // After this the block never starts (one already running finishes); its
    // captures are released at once. Call it on the loop's thread; any number of
    // times, also from the block itself.
    void invalidate();
    // True until the timer fired or was invalidated.
    bool isValid() const;

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    Timer() = default;
    void fire();

    mutable std::mutex mutex_;
    Block block_;
    TimerLoop::Cancel cancel_;
    bool valid_ = true;
};

// A timer loop whose time moves only by `advance` and `runNext`, on the thread that
// calls them. Made on a thread, it is that thread's current timer loop until it is
// destroyed (it then hands the place back to the one before). Timers still pending
// at destruction are dropped without running.
class ManualClock final : public TimerLoop {
public:
    ManualClock();
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Cancel addTimer(Duration delay, Block block) override;

    // Time advanced since construction.
    Duration now() const;
    // Moves time forward by `by`, running every timer that falls due on the way in
    // deadline order (also those the running blocks add), with `now()` at each
    // timer's deadline while it runs; `now()` ends `by` later (or where a running
    // block advanced it to, a job that "takes time").
    void advance(Duration by);
    // Runs the timers due now (delays of zero), without moving time.
    void runDue() { advance(Duration::zero()); }
    // Moves time to the earliest pending timer and runs the timers due then; false
    // when none is pending.
    bool runNext();

    std::size_t pendingCount() const;
    // Time from now to the earliest pending timer; none when nothing is pending.
    std::optional<Duration> nextDelay() const;

private:
    struct State;
    std::shared_ptr<State> state_;  // cancellers hold it weakly
    TimerLoop* previous_;
};

}  // namespace platform::dispatch
