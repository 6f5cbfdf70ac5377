// The computer's wake from sleep: logind's "PrepareForSleep" signal with false
// (org.freedesktop.login1.Manager on the system bus), taken only from the owner of
// the name "org.freedesktop.login1". Each wake runs the handler once on the queue
// given.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch/Dispatch.h"

namespace sdbus {
class IProxy;
}

namespace platform::workspace {

class WakeNotifications {
public:
    struct Options {
        // Empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
        std::string busAddress;
        // Where the handler runs; none: the main queue.
        std::shared_ptr<dispatch::Queue> queue;
    };

    // Throws std::runtime_error when the bus cannot be reached.
    WakeNotifications(Options options, std::function<void()> didWake);
    // No handler starts once this returns.
    ~WakeNotifications();
    WakeNotifications(const WakeNotifications&) = delete;
    WakeNotifications& operator=(const WakeNotifications&) = delete;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace platform::workspace
