// A registry on the in-process HID backend with one emulated base plugged in, a
// capture of every "Log" line, and waiting helpers, for the protocol channel tests.
#pragma once

#include "Earlink/HeadsetHIDDevice.h"
#include "Earlink/HeadsetHIDDeviceMonitor.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Simulator/EmulatedBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace earlink::testing {

using namespace std::chrono_literals;

// Generous: the suites run in parallel under sanitizers on small machines.
inline constexpr std::chrono::milliseconds kWait{15000};

// The condition is tested before the clock, so one that already holds returns without sleeping,
// and even a zero timeout tests it at least once. It may run many times, so it must bear
// repetition.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct CapturedLine {
    std::string message;
    std::int64_t level = -1;
};

// Every "Log" line of every thread while it lives.
class ChannelLogCapture {
public:
    // Lines can arrive from other threads as soon as the observer is registered, so it is the last
    // member: the mutex and the vector exist before it and outlive it.
    ChannelLogCapture()
        : observer_(platform::notifications::NotificationCenter::defaultCenter(), "Log", [this](const auto& n) {
              std::lock_guard lock(mutex_);
              lines_.push_back({n.template value<std::string>("message").value_or(""),
                                n.template value<std::int64_t>("level").value_or(-1)});
          }) {}

    // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
    std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines equal to `message`.
    std::size_t count(const std::string& message) const {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.message == message; });
    }
    bool has(const std::string& message, std::int64_t level) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l.message == message && l.level == level; });
    }
    bool hasContaining(const std::string& part) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l.message.find(part) != std::string::npos; });
    }
    // Takes no lock itself, because `count` locks on each poll and the mutex is not recursive.
    // Lines captured before the call count as well; `clear` beforehand restricts the wait to new
    // ones.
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
    std::vector<CapturedLine> lines_;
    platform::notifications::ScopedObserver observer_;
};

class ChannelBaseFixture : public ::testing::Test {
protected:
    // SetUp calls this twice, once to build the base and once to read the serial number, so an
    // override must return the same serial each time. It is called from SetUp rather than a
    // constructor, so overrides in derived fixtures take effect.
    virtual simulator::BaseOptions baseOptions() const { return {}; }
    virtual simulator::BaseState baseState() const { return {}; }

    void SetUp() override {
        backend = platform::hid::VirtualHidBackend::create();
        base = std::make_unique<simulator::EmulatedBase>(backend, baseOptions(), baseState());
        serial = baseOptions().identity.serialNumber;
        HeadsetHIDDeviceMonitor::Options options;
        // A short retry delay keeps tests that provoke write failures quick.
        options.writeRetryDelay = 2ms;
        monitor = HeadsetHIDDeviceMonitor::installShared(backend, options);
        device = waitForDevice();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use `device`
        // without checking it. TearDown still runs.
        ASSERT_TRUE(device) << "the emulated base never showed up";
    }

    void TearDown() override {
        // The base goes first, while the registry still exists; then the shared registry is reset,
        // and the fixture's own reference is dropped last.
        base.reset();
        HeadsetHIDDeviceMonitor::resetShared();
        monitor.reset();
    }

    // The registry's device for the base's serial number, once listed.
    std::shared_ptr<HeadsetHIDDevice> waitForDevice(const std::shared_ptr<HeadsetHIDDevice>& notThis = nullptr) {
        std::shared_ptr<HeadsetHIDDevice> found;
        waitUntil([&] {
            found = monitor->findHeadsetHIDDevice(serial);
            return found && found != notThis;
        });
        // After a time-out `found` is either null or still the old device, and both cases return
        // null. A non-null result is therefore a device other than `notThis`.
        return found != notThis ? found : nullptr;
    }

    // Received mails of the base with this primitive.
    std::vector<simulator::ReceivedMail> mailsOf(std::uint16_t primitive) const {
        std::vector<simulator::ReceivedMail> out;
        for (auto& m : base->receivedMails())
            if (m.decoded.primitive == primitive) out.push_back(m);
        return out;
    }
    // Waits for at least `n` mails, so surplus ones do not fail it. A test that needs an exact
    // number must check `mailsOf` itself.
    bool waitForMailCount(std::uint16_t primitive, std::size_t n) const {
        return waitUntil([&] { return mailsOf(primitive).size() >= n; });
    }

    // The first member, so it is capturing before SetUp runs and is destroyed after the registry
    // and the device, which keeps their teardown lines within its life.
    ChannelLogCapture logs;
    std::shared_ptr<platform::hid::VirtualHidBackend> backend;
    std::unique_ptr<simulator::EmulatedBase> base;
    std::shared_ptr<HeadsetHIDDeviceMonitor> monitor;
    std::shared_ptr<HeadsetHIDDevice> device;
    std::string serial;
};

}  // namespace earlink::testing
