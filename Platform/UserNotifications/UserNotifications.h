// User notifications: short messages shown by the desktop, which the user may
// click.
//
// `DesktopNotificationCenter` shows them through the desktop's notification
// server ("org.freedesktop.Notifications" on the session bus);
// `CaptureNotificationCenter` records them in memory for tests. A notification's
// user information never leaves the process: the centre keeps it under the
// identifier the notification got when it was delivered.
#pragma once

#include "Platform/Dispatch/Dispatch.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IProxy;
}

namespace platform::usernotifications {

// The desktop's default notification sound (a sound-theme name).
inline constexpr const char* kDefaultSoundName = "message-new-instant";
// The action a click on the notification itself invokes.
inline constexpr const char* kDefaultActionKey = "default";

struct UserNotification {
    std::string title;
    std::string subtitle;
    std::optional<std::string> soundName;  // kDefaultSoundName or none
    std::map<std::string, std::string> userInfo;
    // Set by the centre on delivery; 0 before.
    std::uint32_t identifier = 0;
};

class UserNotificationCenter;

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    // The user clicked a delivered notification (`action` is the key of the
    // action invoked, kDefaultActionKey for the notification itself). Runs on
    // the centre's delegate queue.
    virtual void didActivateNotification(UserNotificationCenter& center, const UserNotification& notification,
                                         const std::string& action) = 0;
};

class UserNotificationCenter {
public:
    virtual ~UserNotificationCenter() = default;
    // The delegate is held weakly; none: clicks are dropped.
    virtual void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) = 0;
    // Shows the notification and sets its identifier; false when it could not be
    // shown (the identifier stays 0). Blocks until the server answered.
    virtual bool deliverNotification(UserNotification& notification) = 0;
    // Takes a delivered notification away (from the screen too). Unknown
    // identifiers are ignored.
    virtual void removeDeliveredNotification(const UserNotification& notification) = 0;
    // The delivered notifications that are still shown, by identifier.
    virtual std::vector<UserNotification> deliveredNotifications() const = 0;
};

// Notifications through the desktop's notification server: the title is the
// summary, the subtitle the body, a sound the "sound-name" hint, and each
// notification offers the one action "default". The server's "ActionInvoked"
// reaches the delegate as a click; its "NotificationClosed" forgets the
// notification. Signals are taken only from the owner of the server's name and
// only for notifications this centre delivered.
class DesktopNotificationCenter final : public UserNotificationCenter {
public:
    struct Options {
        std::string busAddress;  // empty: the session bus of DBUS_SESSION_BUS_ADDRESS
        std::string applicationName = "Korvel";
        std::chrono::milliseconds callTimeout = std::chrono::seconds(5);
        // Where the delegate runs; none: the main queue.
        std::shared_ptr<dispatch::Queue> delegateQueue;
    };

    // Throws std::runtime_error when the bus cannot be reached.
    explicit DesktopNotificationCenter(Options options);
    ~DesktopNotificationCenter() override;
    DesktopNotificationCenter(const DesktopNotificationCenter&) = delete;
    DesktopNotificationCenter& operator=(const DesktopNotificationCenter&) = delete;

    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override;
    bool deliverNotification(UserNotification& notification) override;
    void removeDeliveredNotification(const UserNotification& notification) override;
    std::vector<UserNotification> deliveredNotifications() const override;

private:
    void actionInvoked(std::uint32_t id, const std::string& action);
    void notificationClosed(std::uint32_t id);

    struct Shared;
    Options options_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// Records deliveries and removals in memory; `click` plays the user's click.
class CaptureNotificationCenter final : public UserNotificationCenter {
public:
    // Where the delegate runs; none: on the thread that calls click().
    explicit CaptureNotificationCenter(std::shared_ptr<dispatch::Queue> delegateQueue = nullptr);

    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override;
    bool deliverNotification(UserNotification& notification) override;
    void removeDeliveredNotification(const UserNotification& notification) override;
    std::vector<UserNotification> deliveredNotifications() const override;

    // Every notification delivered so far, in order (removed ones too).
    std::vector<UserNotification> history() const;
    // Identifiers removed through removeDeliveredNotification, in order.
    std::vector<std::uint32_t> removals() const;
    // Makes the next deliveries fail (or succeed again).
    void setFailing(bool failing);
    // Clicks the delivered notification `identifier`; false when none is shown.
    bool click(std::uint32_t identifier, const std::string& action = kDefaultActionKey);

private:
    std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
    std::map<std::uint32_t, UserNotification> delivered_;
    std::vector<UserNotification> history_;
    std::vector<std::uint32_t> removals_;
    std::uint32_t next_ = 1;
    bool failing_ = false;
};

}  // namespace platform::usernotifications
