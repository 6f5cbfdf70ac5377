// Helpers shared by the headset layer's tests: a capture of the "Log" lines and a
// polling wait for conditions reached on other threads.
#pragma once

#include "Earlink/Support/LoggerWrapper.h"
#include "Platform/Notifications/NotificationCenter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace earlink::testing {

using namespace std::chrono_literals;

// Generous: the suites run in parallel under sanitizers on small machines.
inline constexpr std::chrono::milliseconds kWait{20000};

// Polls `condition` until it holds or `timeout` passes; for waits that should
// succeed, so the time-out is generous.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct LogLine {
    std::int64_t level;
    std::string message;
};

// Every "Log" line of every thread while it lives.
class LogCapture {
public:
    LogCapture()
        : observer_(platform::notifications::NotificationCenter::defaultCenter(), kLogNotification,
                    [this](const platform::notifications::Notification& n) {
                        auto message = n.value<std::string>(kLogMessageKey);
                        auto level = n.value<std::int64_t>(kLogLevelKey);
                        if (!message || !level) return;
                        std::lock_guard lock(mutex_);
                        lines_.push_back({*level, *message});
                    }) {}

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The messages (with their "[module] " prefix) of the given level.
    std::vector<std::string> messages(std::int64_t level) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.level == level) out.push_back(l.message);
        return out;
    }

    std::size_t count(const std::string& message) const {
        auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.message == message; }));
    }

    bool contains(const std::string& message, std::int64_t level) const {
        for (auto& l : lines())
            if (l.message == message && l.level == level) return true;
        return false;
    }

    // A line that contains `part`, of any level.
    bool hasContaining(const std::string& part) const {
        for (auto& l : lines())
            if (l.message.find(part) != std::string::npos) return true;
        return false;
    }

    bool waitFor(const std::string& message, std::chrono::milliseconds timeout = kWait) const {
        return waitUntil([&] { return count(message) > 0; }, timeout);
    }
    bool waitForContaining(const std::string& part, std::chrono::milliseconds timeout = kWait) const {
        return waitUntil([&] { return hasContaining(part); }, timeout);
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    platform::notifications::ScopedObserver observer_;
};

}  // namespace earlink::testing
