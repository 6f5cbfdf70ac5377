/*
 * Runs blocks on named threads, deals those threads out in turn under a lock, and ends the process
 * with a message when a caller breaks the rules for waiting.
 */
#include "Platform/Futures/Futures.h"

#include <cstdio>
#include <cstdlib>

namespace platform::futures {

EventLoop::EventLoop(std::string name) : thread_(std::move(name)) {}

void EventLoop::execute(dispatch::Block block) { thread_.post(std::move(block)); }

bool EventLoop::inEventLoop() const { return thread_.loop()->isCurrent(); }

EventLoopGroup::EventLoopGroup(std::size_t numberOfThreads, const std::string& name) {
    // At least one loop is made, since next() indexes the vector and takes a remainder by its
    // size.
    if (numberOfThreads == 0) numberOfThreads = 1;
    for (std::size_t i = 0; i < numberOfThreads; ++i)
        loops_.push_back(std::make_shared<EventLoop>(numberOfThreads == 1 ? name : name + "-" + std::to_string(i)));
}

std::shared_ptr<EventLoop> EventLoopGroup::next() {
    std::lock_guard lock(mutex_);
    auto loop = loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    return loop;
}

namespace detail {

void programmingError(const char* message) {
    std::fprintf(stderr, "Programming error: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

}  // namespace platform::futures
