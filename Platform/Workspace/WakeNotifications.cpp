/*
 * Turns logind's sleep signal into a call of the handler on a dispatch queue. The signal callback
 * and the blocks it queues hold Shared instead of the WakeNotifications object, so a block that
 * runs after the destructor still finds valid memory and an empty handler.
 */
#include "Platform/Workspace/WakeNotifications.h"

#include <sdbus-c++/sdbus-c++.h>

#include <mutex>
#include <stdexcept>

namespace platform::workspace {

namespace {
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
}  // namespace

struct WakeNotifications::Shared {
    std::mutex mutex;
    std::function<void()> didWake;  // empty once the watcher is gone
    std::shared_ptr<dispatch::Queue> queue;
};

WakeNotifications::WakeNotifications(Options options, std::function<void()> didWake)
    : shared_(std::make_shared<Shared>()) {
    shared_->didWake = std::move(didWake);
    shared_->queue = options.queue ? options.queue : dispatch::mainQueue();
    try {
        auto connection = options.busAddress.empty() ? sdbus::createSystemBusConnection()
                                                     : sdbus::createSessionBusConnectionWithAddress(options.busAddress);
        // The proxy owns the connection and runs its loop on a thread of its own;
        // its match rule names logind's bus name as sender.
        proxy_ = sdbus::createProxy(std::move(connection), kLogin, kLoginPath);
        proxy_->uponSignal("PrepareForSleep").onInterface(kManager).call([shared = shared_](bool start) {
            // The signal comes twice per sleep: true before it, false after the wake.
            if (start) return;
            shared->queue->async([shared] {
                std::function<void()> handler;
                {
                    std::lock_guard lock(shared->mutex);
                    // Copied so that the handler runs without the mutex, which the destructor also
                    // takes.
                    handler = shared->didWake;
                }
                if (handler) handler();
            });
        });
        proxy_->finishRegistration();
    } catch (const sdbus::Error& e) {
        throw std::runtime_error(std::string("cannot reach the system bus: ") + e.what());
    }
}

WakeNotifications::~WakeNotifications() {
    // The proxy goes first, which ends the signal callbacks; clearing the handler then silences
    // blocks that are queued but have not yet read it.
    proxy_.reset();
    std::lock_guard lock(shared_->mutex);
    shared_->didWake = nullptr;
}

}  // namespace platform::workspace
