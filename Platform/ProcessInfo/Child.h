// Children this process starts and does not wait for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>

namespace platform::processinfo {

// Reaps the child `pid` on a thread of its own, so that it leaves no zombie and
// whoever started it can ask whether it has ended without waiting: the flag
// turns true once it has. Call it once per child, right after the child started.
std::shared_ptr<std::atomic<bool>> reapWhenEnded(pid_t pid);
// The same, and `whenEnded` runs on the reaping thread once the flag has turned
// true.
std::shared_ptr<std::atomic<bool>> reapWhenEnded(pid_t pid, std::function<void()> whenEnded);

}  // namespace platform::processinfo
