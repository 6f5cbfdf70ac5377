/*
 * Runs a handler at a fixed interval on a dispatch queue. The timer source is built on the first
 * resume and reused afterwards, while state_ keeps its resume and suspend calls strictly
 * alternating. Neither state_ nor timer_ is locked, so callers must not overlap their calls.
 */
#include "Earlink/Support/RepeatingTimer.h"

#include <cmath>

namespace earlink {

using namespace platform::dispatch;

RepeatingTimer::RepeatingTimer(double timeInterval, std::shared_ptr<Queue> queue, std::function<void()> eventHandler)
    : timeInterval_(timeInterval), queue_(std::move(queue)), eventHandler_(std::move(eventHandler)) {}

RepeatingTimer::RepeatingTimer(double timeInterval, std::shared_ptr<Queue> queue, std::function<void()> eventHandler,
                               double leeway)
    : timeInterval_(timeInterval), leeway_(leeway), queue_(std::move(queue)), eventHandler_(std::move(eventHandler)) {}

const std::shared_ptr<TimerSource>& RepeatingTimer::timer() {
    if (!timer_) {
        if (!queue_) queue_ = Queue::serial("RepeatingTimer");
        timer_ = TimerSource::create(queue_);
        // Without an explicit leeway, an interval of 2.5 truncates to 2 and gives 200 ms; anything
        // below one second gives zero.
        auto interval = seconds(timeInterval_);
        // Leeway: whole seconds of the interval times 100 ms.
        Duration leeway = std::chrono::milliseconds(static_cast<long long>(std::trunc(timeInterval_)) * 100);
        if (leeway_) leeway = seconds(*leeway_);
        timer_->schedule(interval, interval, leeway);
        alive_ = std::make_shared<std::function<void()>>(eventHandler_);
        std::weak_ptr<std::function<void()>> weak = alive_;
        timer_->setEventHandler([weak] {
            // The locked pointer keeps the function alive until the call returns, even if the
            // handler destroys this timer.
            if (auto handler = weak.lock()) (*handler)();
        });
    }
    return timer_;
}

void RepeatingTimer::resume() {
    if (state_ == State::resumed) return;
    state_ = State::resumed;
    timer()->resume();
}

void RepeatingTimer::suspend() {
    // Before the first resume this returns early, so no source is created.
    if (state_ != State::resumed) return;
    state_ = State::suspended;
    timer()->suspend();
}

RepeatingTimer::~RepeatingTimer() {
    if (!timer_) return;
    timer_->setEventHandler([] {});
    timer_->cancel();
    // Resuming comes last, once the handler is emptied and the source cancelled, so it cannot
    // start eventHandler_ again.
    if (state_ == State::suspended) {
        state_ = State::resumed;
        timer_->resume();
    }
    alive_.reset();
}

}  // namespace earlink
