#include "Platform/Notifications/NotificationCenter.h"

#include <array>
#include <atomic>
#include <shared_mutex>
#include <thread>

namespace platform::notifications {

struct NotificationCenter::Entry {
    std::string name;
    Observer observer;
    std::shared_mutex running;  // shared while a post calls the observer
    std::atomic<bool> removed{false};
};

namespace {
// Observers whose call is running on this thread, so that an observer that
// removes itself does not wait for its own call to end.
thread_local std::vector<const void*> tlsRunning;
}  // namespace

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    Token token = next_++;
    entries_.emplace(token, std::move(entry));
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(token);
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
    }
    for (const void* p : tlsRunning)
        if (p == entry.get()) {
            entry->removed = true;  // we hold the shared lock ourselves; a post elsewhere sees it next time
            return;
        }
    std::unique_lock wait(entry->running);  // waits for calls in flight on other threads
    entry->removed = true;
}

bool NotificationCenter::hasObservers(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto& [token, entry] : entries_)
        if (entry->name.empty() || entry->name == name) return true;
    return false;
}

void NotificationCenter::post(const std::string& name, const void* object, UserInfo userInfo) {
    Notification note{name, object, std::move(userInfo)};
    // The observers to call: the first few in place, more in a list.
    std::array<std::shared_ptr<Entry>, 4> few;
    std::size_t fewCount = 0;
    std::vector<std::shared_ptr<Entry>> more;
    {
        std::lock_guard lock(mutex_);
        for (auto& [token, entry] : entries_) {
            if (!entry->name.empty() && entry->name != name) continue;
            if (fewCount < few.size()) few[fewCount++] = entry;
            else more.push_back(entry);
        }
    }
    auto call = [&](const std::shared_ptr<Entry>& entry) {
        std::shared_lock running(entry->running);
        if (entry->removed) return;
        tlsRunning.push_back(entry.get());
        try {
            entry->observer(note);
        } catch (...) {
            tlsRunning.pop_back();
            throw;
        }
        tlsRunning.pop_back();
    };
    for (std::size_t i = 0; i < fewCount; ++i) call(few[i]);
    for (const auto& entry : more) call(entry);
}

}  // namespace platform::notifications
