/*
 * Assembles a repeating timer and hands it over already running.
 */
#include "SharedModel/RepeatTimer.h"

namespace sharedmodel {

std::shared_ptr<platform::dispatch::TimerSource> repeat(std::function<void()> handler,
                                                        platform::dispatch::Duration interval,
                                                        std::shared_ptr<platform::dispatch::Queue> queue) {
    auto timer = platform::dispatch::TimerSource::create(std::move(queue));
    timer->setEventHandler(std::move(handler));
    // The first argument delays the first run, the second spaces the later ones.
    timer->schedule(interval, interval);
    // Started last, once handler and schedule are set.
    timer->resume();
    return timer;
}

}  // namespace sharedmodel
