/*
 * Forwards player queries to a backend that is connected on first use and then kept for good. Both
 * queries go through `reach` first, which holds the mutex while it connects, so concurrent callers
 * wait for one attempt; the forwarded query itself runs outside the lock.
 */
#include "Korvel_Playwatch_Service/SessionMediaPlayers.h"

#include "SharedModel/Logger.h"

namespace playwatch {

using platform::mediaplayers::MediaPlayers;
using platform::mediaplayers::PlaybackStatus;

SessionMediaPlayers::SessionMediaPlayers(Connect connect, std::chrono::milliseconds retryInterval)
    : connect_(std::move(connect)), retryInterval_(retryInterval) {}

std::shared_ptr<MediaPlayers> SessionMediaPlayers::reach() {
    std::lock_guard lock(mutex_);
    if (players_) return players_;
    const auto now = std::chrono::steady_clock::now();
    // `nextTry_` starts at the clock's epoch, so the first query is not held back; with 5000 ms, a
    // failure at t allows the next attempt from t + 5000 ms.
    if (now < nextTry_) return nullptr;
    try {
        players_ = connect_();
    } catch (const std::exception& e) {
        nextTry_ = now + retryInterval_;
        if (!warned_) {
            warned_ = true;
            sharedmodel::Log(std::string("No session bus, so no players until one can be reached: ") + e.what(),
                             sharedmodel::LogsScope{0}, sharedmodel::logs::warning);
        }
        return nullptr;
    }
    if (players_ && warned_)
        sharedmodel::Log("Session bus reached", sharedmodel::LogsScope{0}, sharedmodel::logs::info);
    return players_;
}

std::vector<std::string> SessionMediaPlayers::players() {
    auto players = reach();
    return players ? players->players() : std::vector<std::string>{};
}

PlaybackStatus SessionMediaPlayers::playbackStatus(const std::string& player) {
    auto players = reach();
    return players ? players->playbackStatus(player) : PlaybackStatus::unknown;
}

}  // namespace playwatch
