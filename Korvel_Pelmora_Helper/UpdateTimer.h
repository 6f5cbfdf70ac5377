// Runs one periodic job on a `TimerInfo` schedule with self-re-arming one-shot
// timers: the first run `fire` after `start()`, each later one `timeInterval` plus
// a fresh random part of `spread` after the previous run ended, so runs never
// overlap and a long run shifts the ones after it.
//
// Thread: create, start, stop and destroy it on one thread that runs a timer loop
// (the agent's main thread; a ManualClock in tests). The job runs there.
#pragma once

#include <functional>
#include <memory>

#include "Korvel_Pelmora_Helper/RandomSource.h"
#include "Korvel_Pelmora_Helper/TimerInfo.h"
#include "Platform/Dispatch/Timer.h"

namespace pelmorahelper {

class UpdateTimer {
public:
    // Throws std::invalid_argument without a schedule (a setting without a period
    // gives none, and then the caller makes no timer).
    UpdateTimer(std::function<void()> didFire, std::shared_ptr<const TimerInfo> timerInfo,
                RandomSource& random = RandomSource::shared());
    // Invalidates the pending timer.
    ~UpdateTimer();
    UpdateTimer(const UpdateTimer&) = delete;
    UpdateTimer& operator=(const UpdateTimer&) = delete;

    // Schedules the first run unless a run is pending already.
    void start();
    // Cancels the pending run; the next `start()` waits `fire` again.
    void stop();

    const std::shared_ptr<const TimerInfo>& timerInfo() const { return timerInfo_; }
    bool isPending() const { return timer_ && timer_->isValid(); }

private:
    void schedule(bool isFirst);
    void timerDidFire();

    std::function<void()> didFire_;
    std::shared_ptr<const TimerInfo> timerInfo_;
    RandomSource& random_;
    std::shared_ptr<platform::dispatch::Timer> timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // lets a run see that the job destroyed this timer
};

}  // namespace pelmorahelper
