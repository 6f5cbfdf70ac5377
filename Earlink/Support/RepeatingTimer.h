// A repeating timer that can be resumed and suspended any number of times (a
// repeated call in the same state changes nothing) and torn down safely in either
// state, also from inside its own handler.
#pragma once

#include "Platform/Dispatch/Dispatch.h"

#include <functional>
#include <memory>
#include <optional>

namespace earlink {

class RepeatingTimer {
public:
    enum class State { suspended = 0, resumed = 1 };

    // `queue` null: the handler runs on a serial queue of the timer's own. The
    // leeway is a tenth of the interval, in whole 100 ms steps, unless given (in
    // seconds).
    RepeatingTimer(double timeInterval, std::shared_ptr<platform::dispatch::Queue> queue,
                   std::function<void()> eventHandler);
    RepeatingTimer(double timeInterval, std::shared_ptr<platform::dispatch::Queue> queue,
                   std::function<void()> eventHandler, double leeway);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void resume();
    void suspend();

    State state() const { return state_; }
    double timeInterval() const { return timeInterval_; }

private:
    const std::shared_ptr<platform::dispatch::TimerSource>& timer();

    double timeInterval_;
    std::optional<double> leeway_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::function<void()> eventHandler_;
    std::shared_ptr<platform::dispatch::TimerSource> timer_;
    State state_ = State::suspended;
    // The source's handler holds this weakly and calls nothing once it is gone.
    std::shared_ptr<std::function<void()>> alive_;
};

}  // namespace earlink
