/*
 * An in-memory status bar that records what is set on its items, and a check for a display in the
 * environment. The bar keeps weak references, so an item counts as shown only while a caller still
 * holds it and it is not marked removed. The bar's mutex guards the list and each item's mutex
 * guards its fields; where both are held, the bar's is taken first.
 */
#include "Platform/StatusBar/StatusBar.h"

#include <cstdlib>

namespace platform::statusbar {

void CaptureStatusBar::Item::setImage(const std::string& name) {
    std::lock_guard lock(mutex);
    image = name;
}

void CaptureStatusBar::Item::setMenu(std::shared_ptr<const Menu> newMenu) {
    std::lock_guard lock(mutex);
    menu = std::move(newMenu);
}

void CaptureStatusBar::Item::setLength(double newLength) {
    std::lock_guard lock(mutex);
    length = newLength;
}

std::shared_ptr<StatusItem> CaptureStatusBar::statusItem() {
    auto item = std::make_shared<Item>();
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    return item;
}

void CaptureStatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
    auto captured = std::dynamic_pointer_cast<Item>(item);
    if (!captured) return;
    std::lock_guard lock(captured->mutex);
    captured->removed = true;
}

int CaptureStatusBar::itemsMade() const {
    std::lock_guard lock(mutex_);
    // Entries are not erased when items are removed or expire, so this counts those too.
    return static_cast<int>(items_.size());
}

int CaptureStatusBar::itemsShown() const {
    std::lock_guard lock(mutex_);
    int shown = 0;
    for (const auto& weak : items_) {
        // The strong reference outlives `itemLock`, so the mutex is not destroyed while locked.
        if (auto item = weak.lock()) {
            std::lock_guard itemLock(item->mutex);
            if (!item->removed) ++shown;
        }
    }
    return shown;
}

std::shared_ptr<CaptureStatusBar::Item> CaptureStatusBar::shownItem() const {
    std::lock_guard lock(mutex_);
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (auto item = it->lock()) {
            std::lock_guard itemLock(item->mutex);
            if (!item->removed) return item;
        }
    }
    return nullptr;
}

bool CaptureStatusBar::clickMenuItem(const std::string& title) const {
    auto item = shownItem();
    if (!item) return false;
    // The action runs with no lock held and may itself change or remove the item; this reference
    // keeps the menu alive meanwhile.
    std::shared_ptr<const Menu> menu;
    {
        std::lock_guard lock(item->mutex);
        menu = item->menu;
    }
    if (!menu) return false;
    for (const auto& entry : menu->items) {
        if (entry.title == title && entry.action) {
            entry.action();
            return true;
        }
    }
    return false;
}

bool hasDisplay() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable set to an empty string counts as unset.
        if (value && *value) return true;
    }
    return false;
}

}  // namespace platform::statusbar
