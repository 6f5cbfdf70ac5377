// The scriptable state of an emulated base under one lock. The lock is a leaf:
// code that runs under it takes no other lock of the base and sends nothing.
// Any thread.
#pragma once

#include "Simulator/BaseTypes.h"

#include <mutex>
#include <utility>

namespace simulator {

class StateStore {
public:
    explicit StateStore(BaseState state) : state_(std::move(state)) {}
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    BaseState copy() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

    // Runs `f` on the state under the lock and returns what it returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(state_));
    }

private:
    mutable std::mutex mutex_;
    BaseState state_;
};

}  // namespace simulator
