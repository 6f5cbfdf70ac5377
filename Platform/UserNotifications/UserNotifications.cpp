/*
 * Shows notifications through the desktop's server over D-Bus, or records them in memory, and
 * routes clicks to a delegate. Both centres keep a map of delivered notifications by identifier; a
 * click looks up its entry there, copies it and hands the copy to `activate`, which runs the
 * delegate on a queue or directly. In the desktop centre, the signal handlers, callers and queued
 * blocks meet in one mutex-guarded `Shared` object, so a block that runs after the centre has gone
 * finds nothing to call. Delivery has to come first: clicks and removals for identifiers missing
 * from the map do nothing.
 */
#include "Platform/UserNotifications/UserNotifications.h"

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <stdexcept>

namespace platform::usernotifications {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
// The label of the default action, for servers that show it as a button.
constexpr const char* kDefaultActionLabel = "Open";

// Runs the delegate of `center` on `queue` with a copy of the notification.
void activate(const std::shared_ptr<dispatch::Queue>& queue, std::weak_ptr<UserNotificationCenterDelegate> delegate,
              std::function<UserNotificationCenter*()> center, UserNotification notification, std::string action) {
    // The block owns its data, because the map entry the notification came from may be erased
    // before the queue gets to it.
    auto call = [delegate = std::move(delegate), center = std::move(center), notification = std::move(notification),
                 action = std::move(action)] {
        // Delegate and centre are looked up when the block runs, not when it is queued, so the
        // click is dropped if either has gone in between. Holding `d` keeps the delegate alive
        // until the call returns.
        auto d = delegate.lock();
        UserNotificationCenter* c = center();
        if (d && c) d->didActivateNotification(*c, notification, action);
    };
    if (queue) {
        queue->async(std::move(call));
    } else {
        call();
    }
}

}  // namespace

// ------------------------------------------------------------------ desktop

// State shared with blocks queued for the delegate, which may outlive the centre.
struct DesktopNotificationCenter::Shared {
    std::mutex mutex;
    DesktopNotificationCenter* center = nullptr;  // none once the centre is gone
    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    // Keyed by the identifier the server assigned; this is how a signal that carries only a number
    // gets back its title and user information.
    std::map<std::uint32_t, UserNotification> delivered;
};

DesktopNotificationCenter::DesktopNotificationCenter(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    if (!options_.delegateQueue) options_.delegateQueue = dispatch::mainQueue();
    shared_->center = this;
    try {
        auto connection = options_.busAddress.empty()
                              ? sdbus::createSessionBusConnection()
                              : sdbus::createSessionBusConnectionWithAddress(options_.busAddress);
        // The proxy owns the connection and runs its loop on a thread of its own;
        // the server's signals arrive there. Its match rule names the server's
        // bus name as sender, so the bus passes only signals of that name's owner.
        proxy_ = sdbus::createProxy(std::move(connection), kServerName, kServerPath);
        proxy_->uponSignal("ActionInvoked")
            .onInterface(kServerInterface)
            .call([this](std::uint32_t id, const std::string& action) { actionInvoked(id, action); });
        proxy_->uponSignal("NotificationClosed")
            .onInterface(kServerInterface)
            .call([this](std::uint32_t id, std::uint32_t /*reason*/) { notificationClosed(id); });
        // The subscriptions take effect here, so both handlers are attached first.
        proxy_->finishRegistration();
    } catch (const sdbus::Error& e) {
        throw std::runtime_error(std::string("cannot reach the session bus: ") + e.what());
    }
}

DesktopNotificationCenter::~DesktopNotificationCenter() {
    proxy_.reset();  // no signal runs after this
    std::lock_guard lock(shared_->mutex);
    // A block still waiting in the queue now gets null from its centre callback and skips the
    // delegate.
    shared_->center = nullptr;
}

void DesktopNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
    std::lock_guard lock(shared_->mutex);
    shared_->delegate = std::move(delegate);
}

bool DesktopNotificationCenter::deliverNotification(UserNotification& notification) {
    std::map<std::string, sdbus::Variant> hints;
    if (notification.soundName) hints.emplace("sound-name", sdbus::Variant(*notification.soundName));
    // Keys and labels alternate in this list, so two strings make one action.
    const std::vector<std::string> actions{kDefaultActionKey, kDefaultActionLabel};
    std::uint32_t id = 0;
    try {
        // The 0 means that no earlier notification is replaced, and -1 leaves the expiry time to
        // the server.
        proxy_->callMethod("Notify")
            .onInterface(kServerInterface)
            .withTimeout(options_.callTimeout)
            .withArguments(options_.applicationName, std::uint32_t{0}, std::string(), notification.title,
                           notification.subtitle, actions, hints, std::int32_t{-1})
            .storeResultsTo(id);
    } catch (const sdbus::Error&) {
        return false;
    }
    if (id == 0) return false;  // 0 is no notification
    // Set before the copy below, so that the stored notification carries its identifier too. The
    // failure paths return earlier and leave the caller's identifier as it was.
    notification.identifier = id;
    std::lock_guard lock(shared_->mutex);
    shared_->delivered[id] = notification;
    return true;
}

void DesktopNotificationCenter::removeDeliveredNotification(const UserNotification& notification) {
    {
        std::lock_guard lock(shared_->mutex);
        // Erasing first means that later clicks are ignored even if the server call fails, and
        // that a second removal sends nothing. The lock ends with this block, as the signal
        // handlers need it and the call may take up to `callTimeout`.
        if (shared_->delivered.erase(notification.identifier) == 0) return;
    }
    try {
        proxy_->callMethod("CloseNotification")
            .onInterface(kServerInterface)
            .withTimeout(options_.callTimeout)
            .withArguments(notification.identifier);
    } catch (const sdbus::Error&) {
        // Already closed by the server or the user: nothing is left to remove.
    }
}

std::vector<UserNotification> DesktopNotificationCenter::deliveredNotifications() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<UserNotification> list;
    for (const auto& [id, n] : shared_->delivered) list.push_back(n);
    return list;
}

void DesktopNotificationCenter::actionInvoked(std::uint32_t id, const std::string& action) {
    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    UserNotification notification;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->delivered.find(id);
        if (it == shared_->delivered.end()) return;  // not one of ours
        notification = it->second;
        delegate = shared_->delegate;
    }
    // Weak, so that a queued click does not keep the shared state alive after the centre is
    // destroyed.
    std::weak_ptr<Shared> weak = shared_;
    activate(
        options_.delegateQueue, std::move(delegate),
        [weak]() -> UserNotificationCenter* {
            auto s = weak.lock();
            if (!s) return nullptr;
            std::lock_guard lock(s->mutex);
            return s->center;
        },
        std::move(notification), action);
}

// Also runs for the signal that follows our own CloseNotification; the entry is gone by then and
// the erase does nothing.
void DesktopNotificationCenter::notificationClosed(std::uint32_t id) {
    std::lock_guard lock(shared_->mutex);
    shared_->delivered.erase(id);
}

// ------------------------------------------------------------------ capture

CaptureNotificationCenter::CaptureNotificationCenter(std::shared_ptr<dispatch::Queue> delegateQueue)
    : queue_(std::move(delegateQueue)) {}

void CaptureNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool CaptureNotificationCenter::deliverNotification(UserNotification& notification) {
    std::lock_guard lock(mutex_);
    if (failing_) return false;
    // Counting starts at 1, so 0 keeps meaning "not delivered". A failing delivery has already
    // returned and uses up no number.
    notification.identifier = next_++;
    delivered_[notification.identifier] = notification;
    history_.push_back(notification);
    return true;
}

void CaptureNotificationCenter::removeDeliveredNotification(const UserNotification& notification) {
    std::lock_guard lock(mutex_);
    // Only a removal that took something away is recorded; repeating it adds no second entry.
    if (delivered_.erase(notification.identifier) > 0) removals_.push_back(notification.identifier);
}

std::vector<UserNotification> CaptureNotificationCenter::deliveredNotifications() const {
    std::lock_guard lock(mutex_);
    std::vector<UserNotification> list;
    for (const auto& [id, n] : delivered_) list.push_back(n);
    return list;
}

std::vector<UserNotification> CaptureNotificationCenter::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

std::vector<std::uint32_t> CaptureNotificationCenter::removals() const {
    std::lock_guard lock(mutex_);
    return removals_;
}

void CaptureNotificationCenter::setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

// True means that the click was passed on, not that a delegate handled it: without a delegate the
// result is the same.
bool CaptureNotificationCenter::click(std::uint32_t identifier, const std::string& action) {
    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    UserNotification notification;
    {
        std::lock_guard lock(mutex_);
        auto it = delivered_.find(identifier);
        if (it == delivered_.end()) return false;
        notification = it->second;
        delegate = delegate_;
    }
    // Called with the mutex released, because without a queue the delegate runs right here and may
    // call back into this centre, which locks it again.
    activate(
        queue_, std::move(delegate), [this]() -> UserNotificationCenter* { return this; }, std::move(notification),
        action);
    return true;
}

}  // namespace platform::usernotifications
