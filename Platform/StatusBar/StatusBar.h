// The system status bar: an item with an image and a menu of actions.
//
// A status item shows while it is in the bar: from `StatusBar::statusItem()` until
// it is removed with `removeStatusItem` or its last reference goes. Menu actions
// run on the thread of the bar's toolkit (the main queue in the agent).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::statusbar {

struct MenuItem {
    std::string title;
    std::function<void()> action;
};

struct Menu {
    std::vector<MenuItem> items;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // An image by name from the program's resources.
    virtual void setImage(const std::string& name) = 0;
    virtual void setMenu(std::shared_ptr<const Menu> menu) = 0;
    // In points; the variable length when never set.
    virtual void setLength(double length) = 0;
};

class StatusBar {
public:
    virtual ~StatusBar() = default;
    // A new item of variable length, shown at once.
    virtual std::shared_ptr<StatusItem> statusItem() = 0;
    // Takes the item out of the bar; the item object stays valid but hidden.
    virtual void removeStatusItem(const std::shared_ptr<StatusItem>& item) = 0;
};

// Records items and their settings; `clickMenuItem` plays the user's choice.
class CaptureStatusBar final : public StatusBar {
public:
    struct Item final : StatusItem {
        void setImage(const std::string& name) override;
        void setMenu(std::shared_ptr<const Menu> menu) override;
        void setLength(double length) override;
        mutable std::mutex mutex;
        std::string image;
        std::shared_ptr<const Menu> menu;
        double length = -1;
        bool removed = false;
    };

    std::shared_ptr<StatusItem> statusItem() override;
    void removeStatusItem(const std::shared_ptr<StatusItem>& item) override;

    // Items made so far.
    int itemsMade() const;
    // Items in the bar now (made, not removed, still referenced).
    int itemsShown() const;
    // The newest item shown, or none.
    std::shared_ptr<Item> shownItem() const;
    // Runs the action of the shown item's menu entry titled `title`; false when
    // there is no such entry.
    bool clickMenuItem(const std::string& title) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<Item>> items_;
};

// True when a display server is named in the environment (WAYLAND_DISPLAY or
// DISPLAY), so a GUI toolkit can start.
bool hasDisplay();

}  // namespace platform::statusbar
