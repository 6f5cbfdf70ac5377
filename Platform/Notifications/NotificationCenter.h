// Named in-process notifications.
//
// `post` is synchronous: every observer of the name runs on the poster's thread
// before `post` returns. Observers can be added and removed from any thread; once
// `removeObserver` returns (called outside that observer), the observer is not
// running and will not run again.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::notifications {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
    std::string name;
    const void* object = nullptr;
    UserInfo userInfo;

    // The user-info value under `key` when it holds a T.
    template <class T>
    std::optional<T> value(const std::string& key) const {
        if (auto p = pointer<T>(key)) return *p;
        return std::nullopt;
    }
    // The same without a copy: the value in the user information, or null.
    template <class T>
    const T* pointer(const std::string& key) const {
        auto it = userInfo.find(key);
        if (it == userInfo.end()) return nullptr;
        return std::any_cast<T>(&it->second);
    }
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's default centre.
    static NotificationCenter& defaultCenter();

    // `name` empty observes every notification.
    Token addObserver(std::string name, Observer observer);
    void removeObserver(Token token);

    void post(const std::string& name, const void* object = nullptr, UserInfo userInfo = {});

    // Whether a post of `name` would reach an observer now (one of the name or of
    // every notification). Lets a poster skip building a costly notification.
    bool hasObservers(const std::string& name);

private:
    struct Entry;
    std::mutex mutex_;
    std::map<Token, std::shared_ptr<Entry>> entries_;
    Token next_ = 1;
};

// Removes its observer when it ends.
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(NotificationCenter& center, std::string name, NotificationCenter::Observer observer)
        : center_(&center), token_(center.addObserver(std::move(name), std::move(observer))) {}
    ~ScopedObserver() { reset(); }
    ScopedObserver(ScopedObserver&& o) noexcept : center_(o.center_), token_(o.token_) { o.center_ = nullptr; }
    ScopedObserver& operator=(ScopedObserver&& o) noexcept {
        if (this != &o) {
            reset();
            center_ = o.center_;
            token_ = o.token_;
            o.center_ = nullptr;
        }
        return *this;
    }
    void reset() {
        if (center_) center_->removeObserver(token_);
        center_ = nullptr;
    }

private:
    NotificationCenter* center_ = nullptr;
    NotificationCenter::Token token_ = 0;
};

}  // namespace platform::notifications
