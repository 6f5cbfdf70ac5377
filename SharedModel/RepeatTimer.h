// `sharedmodel::repeat(handler, interval, queue)`: a repeating timer in one call.
#pragma once

#include <functional>
#include <memory>

#include "Platform/Dispatch/Dispatch.h"

namespace sharedmodel {

// A started timer source that runs `handler` on `queue` every `interval`, the
// first time one interval from now. The caller keeps the returned source: the
// timer stops when it is cancelled or its last reference goes.
std::shared_ptr<platform::dispatch::TimerSource> repeat(std::function<void()> handler,
                                                        platform::dispatch::Duration interval,
                                                        std::shared_ptr<platform::dispatch::Queue> queue);

}  // namespace sharedmodel
