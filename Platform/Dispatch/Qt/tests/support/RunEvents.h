// Waiting in tests of code that runs on Qt's event loop.
#pragma once

#include <chrono>
#include <functional>

namespace qttest {

// Runs the calling thread's Qt events until `done` holds (true) or `limit` has
// passed (false). Between events the thread sleeps: a timer wakes it every few
// milliseconds to ask `done` again, so a test that waits for another process (the
// web engine's, a service) leaves that process the processor rather than spinning.
bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace qttest
