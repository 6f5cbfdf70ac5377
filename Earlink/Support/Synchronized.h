// A value guarded for concurrent use: reads run side by side, writes run alone and
// in the order they were made. A read made after a write, from any thread, sees it.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace earlink {

template <class T>
class Synchronized {
public:
    Synchronized(T value, std::string queueLabel) : value_(std::move(value)), label_(std::move(queueLabel)) {}

    const std::string& queueLabel() const { return label_; }

    // A copy of the value.
    T value() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

    void setValue(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

    // Reads a copy, lets `change` edit it and stores it back. Read and store are two
    // steps: use `writer` where concurrent writes must not be lost.
    void changeValue(const std::function<void(T&)>& change) {
        T copy = value();
        change(copy);
        setValue(std::move(copy));
    }

    template <class F>
    auto reader(F&& block) const -> decltype(block(std::declval<const T&>())) {
        std::shared_lock lock(mutex_);
        return block(value_);
    }

    // Runs `block` on the stored value in place, alone.
    template <class F>
    void writer(F&& block) {
        std::unique_lock lock(mutex_);
        block(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
    std::string label_;
};

}  // namespace earlink
