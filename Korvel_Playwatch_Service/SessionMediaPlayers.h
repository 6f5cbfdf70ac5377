// The session's media players as far as the session bus can be reached. Without a
// bus there are no players (the combined state is unknown): the first failure logs
// a warning, later ones nothing, and the bus is tried again, at most once per
// `retryInterval`, whenever the players are asked for, until it answers.
//
// Any thread (the service asks on its main queue).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/MediaPlayers/MediaPlayers.h"

namespace playwatch {

class SessionMediaPlayers final : public platform::mediaplayers::MediaPlayers {
public:
    // Reaches the bus and answers its players; throws with the reason when the
    // bus cannot be reached.
    using Connect = std::function<std::shared_ptr<platform::mediaplayers::MediaPlayers>()>;

    explicit SessionMediaPlayers(Connect connect,
                                 std::chrono::milliseconds retryInterval = std::chrono::milliseconds(5000));

    std::vector<std::string> players() override;
    platform::mediaplayers::PlaybackStatus playbackStatus(const std::string& player) override;

private:
    std::shared_ptr<platform::mediaplayers::MediaPlayers> reach();

    Connect connect_;
    std::chrono::milliseconds retryInterval_;
    std::mutex mutex_;
    std::shared_ptr<platform::mediaplayers::MediaPlayers> players_;
    std::chrono::steady_clock::time_point nextTry_{};
    bool warned_ = false;
};

}  // namespace playwatch
