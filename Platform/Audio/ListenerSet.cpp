/*
 * Hands out tokens for listeners and runs their calls on a serial queue. mutex_ guards the map,
 * while an entry's own lock is held during its call, so removal can wait for a running call and
 * then mark the entry removed, which turns calls still queued into nothing.
 */
#include "Platform/Audio/ListenerSet.h"

namespace platform::audio {

ListenerSet::ListenerSet(std::string queueLabel) : queue_(dispatch::Queue::serial(std::move(queueLabel))) {}

ListenerSet::~ListenerSet() { removeAll(); }

void ListenerSet::removeAll() {
    std::map<AudioSystem::ListenerToken, std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
    }
    for (auto& [token, entry] : entries) {
        std::lock_guard running(entry->running);
        entry->removed = true;
    }
}

AudioSystem::ListenerToken ListenerSet::add(AudioSystem::Listener listener) {
    auto entry = std::make_shared<Entry>();
    entry->listener = std::move(listener);
    std::lock_guard lock(mutex_);
    const auto token = next_++;
    entries_.emplace(token, std::move(entry));
    return token;
}

void ListenerSet::remove(AudioSystem::ListenerToken token) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(token);
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
    }
    // mutex_ is released by now: a running listener may need it to add or remove, and both threads
    // would block. The entry's lock is recursive, so a listener can remove itself.
    std::lock_guard running(entry->running);
    entry->removed = true;
}

void ListenerSet::notify() {
    std::lock_guard lock(mutex_);
    for (const auto& [token, entry] : entries_) {
        queue_->async([entry = entry] {
            std::lock_guard running(entry->running);
            if (!entry->removed) entry->listener();
        });
    }
}

}  // namespace platform::audio
