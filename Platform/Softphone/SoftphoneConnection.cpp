/*
 * Keeps the connected flag, the weak delegate and the observer list behind one mutex, and picks
 * which connection object the process gets. A derived class reports its link through setConnected,
 * which queues a task for each live observer; that task checks the observation again before it
 * calls the handler. The caller's ConnectedObservation owns the entry while the list holds it
 * weakly, so dropping the observation ends it.
 */
#include "Platform/Softphone/SoftphoneConnection.h"

#include <cstdlib>
#include <exception>

#include "Platform/Logging/Logging.h"
#include "Platform/Softphone/ScriptedSoftphone.h"

namespace platform::softphone {

struct ConnectedObservation::Entry {
    std::shared_ptr<dispatch::Queue> queue;
    std::function<void(bool)> handler;
    std::atomic<bool> active{true};
};

ConnectedObservation::~ConnectedObservation() { cancel(); }

ConnectedObservation& ConnectedObservation::operator=(ConnectedObservation&& other) noexcept {
    if (this != &other) {
        cancel();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void ConnectedObservation::cancel() {
    // The flag is cleared before the reference is dropped, because a queued task holds its own
    // reference and would otherwise still call the handler.
    if (entry_) entry_->active = false;
    entry_.reset();
}

bool ConnectedObservation::isActive() const { return entry_ && entry_->active; }

SoftphoneConnection::~SoftphoneConnection() = default;

void SoftphoneConnection::setDelegate(std::weak_ptr<SoftphoneConnectionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Gives a strong reference, so the delegate stays alive while the caller uses it; null when it is
// unset or already destroyed.
std::shared_ptr<SoftphoneConnectionDelegate> SoftphoneConnection::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

bool SoftphoneConnection::isConnected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

ConnectedObservation SoftphoneConnection::observeIsConnected(std::shared_ptr<dispatch::Queue> queue,
                                                             std::function<void(bool)> handler) {
    auto entry = std::make_shared<ConnectedObservation::Entry>();
    entry->queue = std::move(queue);
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    // Expired entries are removed only here, at the next registration; setConnected merely skips
    // them.
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(entry);
    return ConnectedObservation(entry);
}

void SoftphoneConnection::setConnected(bool connected) {
    // Queued under the lock, so observers see the changes in the order they were
    // made.
    std::lock_guard lock(mutex_);
    if (connected_ == connected) return;
    connected_ = connected;
    for (const auto& weak : observers_) {
        auto entry = weak.lock();
        if (!entry || !entry->active) continue;
        entry->queue->async([entry, connected] {
            if (entry->active) entry->handler(connected);
        });
    }
}

void NullSoftphoneConnection::sendEvent(std::int64_t, std::string, SendCompletion completion) {
    if (completion) completion(archive::toErrorObject(SoftphoneError::notConnected));
}

std::unique_ptr<SoftphoneConnection> makeSoftphoneConnection(bool isEnabled) {
    const char* name = std::getenv(kScriptedSoftphoneVariable);
    if (name && *name) {
        try {
            return std::make_unique<ScriptedSoftphone>(isEnabled, controlSocketPath(name));
        } catch (const std::exception& e) {
            // After logging, control falls through to the null connection, as it does for an unset
            // or empty variable.
            logging::log(logging::Level::error, "Softphone", "No scripted softphone ({}): {}",
                         kScriptedSoftphoneVariable, e.what());
        }
    }
    return std::make_unique<NullSoftphoneConnection>(isEnabled);
}

}  // namespace platform::softphone
