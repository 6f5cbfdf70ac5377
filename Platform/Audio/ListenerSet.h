// Listeners of one audio system and the serial queue they run on.
#pragma once

#include "Platform/Audio/AudioSystem.h"
#include "Platform/Dispatch/Dispatch.h"

#include <map>
#include <memory>
#include <mutex>

namespace platform::audio {

class ListenerSet {
public:
    explicit ListenerSet(std::string queueLabel);
    // Silences every listener; a call in flight finishes first.
    ~ListenerSet();
    ListenerSet(const ListenerSet&) = delete;
    ListenerSet& operator=(const ListenerSet&) = delete;

    AudioSystem::ListenerToken add(AudioSystem::Listener listener);
    void remove(AudioSystem::ListenerToken token);
    // Removes every listener; once it returns none is running or will run
    // (unless the caller is one of them).
    void removeAll();
    // Queues one call of every listener present now. Any thread.
    void notify();

private:
    struct Entry {
        std::recursive_mutex running;
        bool removed = false;
        AudioSystem::Listener listener;
    };
    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex mutex_;
    std::map<AudioSystem::ListenerToken, std::shared_ptr<Entry>> entries_;
    AudioSystem::ListenerToken next_ = 1;
};

}  // namespace platform::audio
