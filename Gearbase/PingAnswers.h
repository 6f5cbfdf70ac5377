// Each base's last answer to a ping, for the processes that log call-control
// messages: the pings every few seconds keep a base's call control alive, so only
// a base's first answer and a change of it are worth a line at the ordinary level.
// Thread-safe; callers on any thread.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "Gearbase/EventRecords.h"

namespace gearbase {

class PingAnswers {
public:
    // Whether `message` is a base's answer to a ping (accepted or rejected, with no
    // command) that repeats that base's last answer; records the answer.
    bool repeatsLast(const DeviceCallControlMessage& message) {
        const HeadsetEventType event = message.hsEvent();
        if (message.hsCommand() ||
            (event != HeadsetEventType::commandAccepted && event != HeadsetEventType::commandRejected))
            return false;
        const std::string key = message.deviceId() ? message.deviceId()->key() : std::string();
        std::lock_guard lock(mutex_);
        auto [at, added] = last_.try_emplace(key, event);
        if (added || at->second != event) {
            at->second = event;
            return false;
        }
        return true;
    }

    // A base that went starts with no answer seen when it comes back (its first ping
    // is answered before it is announced). Without a base named, every base's.
    void forget(const USBDeviceEvent* event) {
        std::lock_guard lock(mutex_);
        if (event && event->deviceId()) last_.erase(event->deviceId()->key());
        else last_.clear();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, HeadsetEventType> last_;  // by device key
};

}  // namespace gearbase
