// What the protocol channels have in common: the weak observer registry, the
// per-command lock and resettable semaphore of the configuration channel, the
// marker set of the device scan, and the channel constants.
#pragma once

#include "Platform/Dispatch/Dispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace earlink {

// Observers held weakly, keyed by identity. Adding an object twice keeps one
// entry; an observer that has gone is skipped and its entry dropped when a
// notification meets it. The guard is never held while an observer runs.
template <class Observer>
class ObserverList {
public:
    void add(const std::shared_ptr<Observer>& observer) {
        if (!observer) return;
        std::lock_guard lock(mutex_);
        entries_[observer.get()] = observer;
    }
    void remove(const Observer* observer) {
        std::lock_guard lock(mutex_);
        entries_.erase(observer);
    }
    void removeAll() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    // Calls `call` for every live observer of a snapshot taken now.
    void notify(const std::function<void(Observer&)>& call) {
        std::vector<std::pair<const Observer*, std::weak_ptr<Observer>>> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot.assign(entries_.begin(), entries_.end());
        }
        for (auto& [key, weak] : snapshot) {
            if (auto strong = weak.lock()) {
                call(*strong);
            } else {
                std::lock_guard lock(mutex_);
                auto it = entries_.find(key);
                if (it != entries_.end() && it->second.expired()) entries_.erase(it);
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::map<const Observer*, std::weak_ptr<Observer>> entries_;
};

// A lock identity: holding it means holding its recursive mutex.
class LockObject {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// A semaphore that can be replaced by a fresh one, so a signal left over from an
// earlier exchange never satisfies a later wait.
class ResettableDispatchSemaphore {
public:
    ResettableDispatchSemaphore() : semaphore_(std::make_shared<platform::dispatch::Semaphore>(0)) {}

    void reset() {
        std::lock_guard lock(mutex_);
        semaphore_ = std::make_shared<platform::dispatch::Semaphore>(0);
    }
    std::shared_ptr<platform::dispatch::Semaphore> semaphore() const {
        std::lock_guard lock(mutex_);
        return semaphore_;
    }
    void signal() { semaphore()->signal(); }
    // True when signalled within `timeout`.
    bool waitFor(platform::dispatch::Duration timeout) { return semaphore()->waitFor(timeout); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<platform::dispatch::Semaphore> semaphore_;
};

// The device scan's marker set: the serial numbers asked for their information
// during the current scan. Every access runs on one serial queue.
class RestrictedAccessDictionary {
public:
    RestrictedAccessDictionary();

    void setValueTrue(const std::string& key);
    // The key's value (false when absent); a present key is removed.
    bool testValue(const std::string& key);
    void removeAll();

private:
    std::shared_ptr<platform::dispatch::Queue> accessQueue_;
    std::map<std::string, bool> restrictedDictionary_;
};

struct Constants {
    static constexpr std::uint8_t taskId_API_TASK = 1;
    static constexpr int timeoutSeconds = 15;
    static constexpr const char* phoneModelDefaultValue = "44656661756C7465642056616C7565000000000000";
};

}  // namespace earlink
