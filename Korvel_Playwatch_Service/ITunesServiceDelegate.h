// The media player state service's listener delegate and exported object: it
// watches the session's media players, combines their playback into one
// `AudioState`, answers state requests and tells the latest client of every
// change.
//
// Threads: every field is read and written on the main queue. Accepting hops
// there synchronously from the listener's queue, each poll runs there
// synchronously from the poll timer's own queue, and state requests hop there
// asynchronously from the connection's queue. A poll blocks the main queue while
// the players answer (each within the players' call time-out); the timer merges
// fires that come meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/MediaPlayers/MediaPlayers.h"
#include "Platform/Xpc/Listener.h"
#include "SharedModel/AudioState.h"
#include "SharedModel/Logger.h"

namespace playwatch {

// The combined state of the players' states: playing if any plays, else paused if
// any is paused, else stopped if any has stopped, else unknown (also for none).
sharedmodel::AudioState combinedAudioState(const std::vector<platform::mediaplayers::PlaybackStatus>& states);

class ITunesServiceDelegate final : public platform::xpc::ListenerDelegate,
                                    public platform::xpc::ExportedObject,
                                    public sharedmodel::Logs,
                                    public std::enable_shared_from_this<ITunesServiceDelegate> {
public:
    struct Options {
        std::chrono::milliseconds pollInterval{300};
    };

    // Takes the automatic-termination hold and logs "Initialized".
    static std::shared_ptr<ITunesServiceDelegate> make(std::shared_ptr<platform::mediaplayers::MediaPlayers> players,
                                                       Options options);
    static std::shared_ptr<ITunesServiceDelegate> make(std::shared_ptr<platform::mediaplayers::MediaPlayers> players);
    // Gives the hold back. The poll timer holds the delegate weakly.
    ~ITunesServiceDelegate() override;

    // Listener's queue.
    bool shouldAcceptNewConnection(platform::xpc::Listener& listener,
                                   const std::shared_ptr<platform::xpc::Connection>& connection) override;
    // Connection's queue: "initialize" and "audioStateWithCompletion:".
    void invoke(platform::xpc::Invocation invocation) override;

    // One poll; main queue.
    void poll();
    // Asks every player now; any thread.
    sharedmodel::AudioState audioState() const;

    const std::string& processInfoUUID() const { return processInfoUUID_; }

private:
    ITunesServiceDelegate(std::shared_ptr<platform::mediaplayers::MediaPlayers> players, Options options);
    void startTimerIfNeeded();

    std::shared_ptr<platform::mediaplayers::MediaPlayers> players_;
    Options options_;
    std::string processInfoUUID_;
    // Main queue only.
    std::shared_ptr<platform::xpc::RemoteProxy> client_;
    std::shared_ptr<platform::xpc::Connection> connection_;
    sharedmodel::AudioState currentAudioState_ = sharedmodel::AudioState::unknown;
    std::shared_ptr<platform::dispatch::TimerSource> iTunesTimer_;
};

}  // namespace playwatch
