#include "Korvel_Pelmora_Helper/Retrier.h"

#include "Korvel_Pelmora_Helper/HelperLog.h"
#include "Korvel_Pelmora_Helper/TimerInfo.h"

namespace pelmorahelper {

Retrier::Retrier(std::shared_ptr<RetryInfo> retryInfo) : retryInfo_(std::move(retryInfo)) {}

Retrier::~Retrier() {
    if (timer_) timer_->invalidate();
}

void Retrier::retry(std::optional<std::string> logMessagePrefix, std::function<void()> didRetry) {
    std::optional<double> delay = retryInfo_->nextDelay();
    if (!delay) return;
    didRetry_ = std::move(didRetry);
    if (logMessagePrefix) {
        logMessagePrefix_ = std::move(logMessagePrefix);
        log(kUpdatesLogLevel, *logMessagePrefix_ + " Retry will fire after " + durationText(*delay));
    }
    // One pending retry per retrier: a retry still waiting would otherwise run the
    // action just stored as well.
    if (timer_) timer_->invalidate();
    timer_ = platform::dispatch::Timer::scheduled(platform::dispatch::seconds(*delay), [this] { timerDidFire(); });
}

void Retrier::stop() {
    if (!timer_) return;
    timer_->invalidate();
    timer_ = nullptr;
}

void Retrier::timerDidFire() {
    if (logMessagePrefix_) log(kUpdatesLogLevel, *logMessagePrefix_ + " Retry did fire");
    // A copy: the action may call `retry` (storing a new action) or drop this retrier.
    std::function<void()> action = didRetry_;
    if (action) action();
}

}  // namespace pelmorahelper
