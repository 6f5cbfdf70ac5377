/*
 * Helpers for HID tests that must wait for work on other threads: one flushes a run loop, one
 * polls a condition, and a log collects device callbacks for later checks. Both waits give up
 * after a time limit and return false, so a stuck test fails instead of hanging.
 */
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Hid/Hid.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hidtest {

// Runs every block queued on `loop` so far (and what those blocks queue in turn,
// one level deep).
inline bool drain(const std::shared_ptr<platform::dispatch::RunLoop>& loop) {
    // Each round waits for a marker block posted behind the work already queued. Called on the
    // loop's own thread, it would block the loop it waits for.
    for (int round = 0; round < 3; ++round) {
        platform::dispatch::Semaphore done;
        loop->post([&] { done.signal(); });
        if (!done.waitFor(std::chrono::seconds(20))) return false;
    }
    return true;
}

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Records the manager's callbacks and whether they ran on the loop's thread.
struct CallbackLog {
    std::mutex mutex;
    std::vector<std::pair<char, platform::hid::HidDeviceRef>> events;  // '+' matched, '-' removed
    bool allOnLoop = true;

    // The callbacks keep a plain pointer to this log, so it must outlive them. One call off the
    // loop leaves allOnLoop false for good.
    void attach(platform::hid::HidManager& manager, std::shared_ptr<platform::dispatch::RunLoop> loop) {
        manager.registerDeviceMatchingCallback([this, loop](const platform::hid::HidDeviceRef& d) {
            std::lock_guard lock(mutex);
            allOnLoop = allOnLoop && loop->isCurrent();
            events.emplace_back('+', d);
        });
        manager.registerDeviceRemovalCallback([this, loop](const platform::hid::HidDeviceRef& d) {
            std::lock_guard lock(mutex);
            allOnLoop = allOnLoop && loop->isCurrent();
            events.emplace_back('-', d);
        });
    }
    std::vector<std::pair<char, platform::hid::HidDeviceRef>> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

}  // namespace hidtest
