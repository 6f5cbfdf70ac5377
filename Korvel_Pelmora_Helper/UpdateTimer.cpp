/*
 * Keeps a job running by arming a one-shot timer, running the job when it fires and arming the
 * next one afterwards. The first delay comes from the schedule's `fire`, later ones from its
 * period and spread.
 */
#include "Korvel_Pelmora_Helper/UpdateTimer.h"

#include <stdexcept>

#include "Korvel_Pelmora_Helper/HelperLog.h"

namespace pelmorahelper {

UpdateTimer::UpdateTimer(std::function<void()> didFire, std::shared_ptr<const TimerInfo> timerInfo,
                         RandomSource& random)
    : didFire_(std::move(didFire)), timerInfo_(std::move(timerInfo)), random_(random) {
    if (!timerInfo_) throw std::invalid_argument("UpdateTimer needs a schedule");
}

UpdateTimer::~UpdateTimer() {
    // The timer's callback holds a bare `this`, so it must not fire once the object is gone.
    if (timer_) timer_->invalidate();
}

void UpdateTimer::start() {
    if (timer_) return;
    schedule(true);
}

void UpdateTimer::stop() {
    if (!timer_) return;
    timer_->invalidate();
    timer_ = nullptr;
}

void UpdateTimer::schedule(bool isFirst) {
    double delay = isFirst ? timerInfo_->fire : timerInfo_->timeInterval + randomIn(random_, 0, timerInfo_->spread);
    auto next = platform::dispatch::Timer::scheduled(platform::dispatch::seconds(delay), [this] { timerDidFire(); });
    if (timer_) timer_->invalidate();  // already fired when called from a run; never two pending
    timer_ = std::move(next);
    log(kUpdatesLogLevel, "[UPDATES][TIMER] Scheduled with time interval " + secondsText(delay));
}

void UpdateTimer::timerDidFire() {
    // Held on the stack because the job may destroy this object, after which no member can be
    // read.
    std::weak_ptr<bool> alive = alive_;
    didFire_();
    if (alive.expired()) return;  // the job destroyed this timer
    schedule(false);
}

}  // namespace pelmorahelper
