/*
 * Lists the MPRIS players on the session bus and asks a given one for its playback status, using
 * blocking calls on one shared connection. Each query locks the mutex, drains messages left over
 * from earlier calls, then calls with the configured timeout. Only construction reports a bus
 * error to the caller: a failed listing gives an empty list, a failed status question gives
 * unknown. The fake answers from a map instead, but reads its texts through the same parser.
 */
#include "Platform/MediaPlayers/MediaPlayers.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace platform::mediaplayers {

const char* describe(PlaybackStatus status) {
    switch (status) {
        case PlaybackStatus::unknown: return "unknown";
        case PlaybackStatus::playing: return "playing";
        case PlaybackStatus::paused: return "paused";
        case PlaybackStatus::stopped: return "stopped";
    }
    return "unknown";
}

// Drops newlines and ignores case, so "Playing\n" becomes "playing" and matches. Other whitespace
// is kept, so " playing" is unknown, as is an empty text.
PlaybackStatus parsePlaybackStatus(std::string_view text) {
    std::string word;
    for (char c : text) {
        if (c == '\n') continue;
        // The cast matters where char is signed: bytes above 127 would be negative, and
        // std::tolower is undefined for those.
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (word == "playing") return PlaybackStatus::playing;
    if (word == "stopped") return PlaybackStatus::stopped;
    if (word == "paused") return PlaybackStatus::paused;
    return PlaybackStatus::unknown;
}

// ------------------------------------------------------------------ MPRIS

MprisMediaPlayers::MprisMediaPlayers() : MprisMediaPlayers(Options{}) {}

MprisMediaPlayers::MprisMediaPlayers(Options options) : options_(std::move(options)) {
    try {
        connection_ = options_.busAddress.empty() ? sdbus::createSessionBusConnection()
                                                  : sdbus::createSessionBusConnectionWithAddress(options_.busAddress);
    } catch (const sdbus::Error& e) {
        throw std::runtime_error(std::string("cannot reach the session bus: ") + e.what());
    }
}

MprisMediaPlayers::~MprisMediaPlayers() = default;

void MprisMediaPlayers::discardLateMessages() {
    // The connection runs no loop of its own: a blocking call sets aside what
    // arrives meanwhile, such as the late answer of a player that timed out.
    // Left there, such messages would pile up over a long session until the
    // connection refused further calls; processing them drops them.
    try {
        // Each round handles one pending message, until none is left. An error merely ends the
        // draining, and the caller's query still goes ahead. Callers hold the mutex, since the
        // connection is shared.
        while (connection_->processPendingRequest()) {
        }
    } catch (const sdbus::Error&) {
    }
}

std::vector<std::string> MprisMediaPlayers::players() {
    std::vector<std::string> names;
    std::lock_guard lock(mutex_);
    discardLateMessages();
    try {
        auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bus->callMethod("ListNames")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(options_.callTimeout)
            .storeResultsTo(names);
    } catch (const sdbus::Error&) {
        return {};
    }
    // Keeps names with at least one character after the prefix: "org.mpris.MediaPlayer2.vlc"
    // stays, the bare prefix goes.
    std::erase_if(names, [](const std::string& name) {
        return name.size() <= kMprisNamePrefix.size() ||
               name.compare(0, kMprisNamePrefix.size(), kMprisNamePrefix) != 0;
    });
    // Makes the order independent of the bus's; the fake's map yields sorted names too.
    std::sort(names.begin(), names.end());
    return names;
}

PlaybackStatus MprisMediaPlayers::playbackStatus(const std::string& player) {
    // The same test as in players(), made before locking, so a name that is no player's costs no
    // bus call.
    if (player.size() <= kMprisNamePrefix.size() || player.compare(0, kMprisNamePrefix.size(), kMprisNamePrefix) != 0)
        return PlaybackStatus::unknown;
    std::lock_guard lock(mutex_);
    discardLateMessages();
    try {
        auto proxy = sdbus::createProxy(*connection_, player, kMprisObjectPath);
        sdbus::Variant value;
        proxy->callMethod("Get")
            .onInterface("org.freedesktop.DBus.Properties")
            .withTimeout(options_.callTimeout)
            .withArguments(std::string(kMprisPlayerInterface), std::string("PlaybackStatus"))
            .storeResultsTo(value);
        // A player may answer with a value of another type, which counts as unknown.
        if (!value.containsValueOfType<std::string>()) return PlaybackStatus::unknown;
        return parsePlaybackStatus(value.get<std::string>());
    } catch (const sdbus::Error&) {
        return PlaybackStatus::unknown;
    }
}

// ------------------------------------------------------------------ fake

void FakeMediaPlayers::setPlayer(const std::string& player, std::optional<std::string> statusText) {
    std::lock_guard lock(mutex_);
    // Without a text the player is still listed, but its status is unknown.
    players_[player] = std::move(statusText);
}

void FakeMediaPlayers::removePlayer(const std::string& player) {
    std::lock_guard lock(mutex_);
    players_.erase(player);
}

int FakeMediaPlayers::statusQuestions() const {
    std::lock_guard lock(mutex_);
    return questions_;
}

std::vector<std::string> FakeMediaPlayers::players() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, status] : players_) names.push_back(name);
    return names;
}

PlaybackStatus FakeMediaPlayers::playbackStatus(const std::string& player) {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so questions about absent players count too.
    ++questions_;
    auto it = players_.find(player);
    if (it == players_.end() || !it->second) return PlaybackStatus::unknown;
    return parsePlaybackStatus(*it->second);
}

}  // namespace platform::mediaplayers
