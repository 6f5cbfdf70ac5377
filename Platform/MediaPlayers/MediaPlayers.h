// The media players of the user's session and their playback status.
//
// `MprisMediaPlayers` asks the players on the session bus (every bus name
// "org.mpris.MediaPlayer2.<player>"); `FakeMediaPlayers` keeps players in memory
// for tests; `FakeMprisPlayer` (FakeMprisPlayer.h) is a player on a real bus.
//
// Calls are synchronous, may be made from any thread and start no process.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdbus {
class IConnection;
}

namespace platform::mediaplayers {

enum class PlaybackStatus { unknown, playing, paused, stopped };

// "unknown", "playing", "paused", "stopped".
const char* describe(PlaybackStatus status);

// The status a player's answer names: line feeds are removed and case does not
// matter ("Playing", "PLAYING\n" and "playing" are all playing); any other text,
// the empty one included, is unknown.
PlaybackStatus parsePlaybackStatus(std::string_view text);

class MediaPlayers {
public:
    virtual ~MediaPlayers() = default;
    // The players present now, in name order.
    virtual std::vector<std::string> players() = 0;
    // The player's status; unknown when it is gone, does not answer in time or
    // answers something else.
    virtual PlaybackStatus playbackStatus(const std::string& player) = 0;
};

// MPRIS players: a player is a bus name "org.mpris.MediaPlayer2.*" and its
// status is the "PlaybackStatus" property of "org.mpris.MediaPlayer2.Player" on
// its object "/org/mpris/MediaPlayer2".
class MprisMediaPlayers final : public MediaPlayers {
public:
    struct Options {
        // The bus to use; empty: the session bus of DBUS_SESSION_BUS_ADDRESS.
        std::string busAddress;
        // How long one player may take to answer.
        std::chrono::milliseconds callTimeout = std::chrono::milliseconds(100);
    };

    // Throws std::runtime_error when the bus cannot be reached.
    explicit MprisMediaPlayers(Options options);
    MprisMediaPlayers();
    ~MprisMediaPlayers() override;

    std::vector<std::string> players() override;
    PlaybackStatus playbackStatus(const std::string& player) override;

private:
    void discardLateMessages();

    Options options_;
    std::mutex mutex_;  // the connection is used by one call at a time
    std::unique_ptr<sdbus::IConnection> connection_;
};

// Players kept in memory.
class FakeMediaPlayers final : public MediaPlayers {
public:
    // Adds or changes a player; none: a player that never answers (unknown).
    void setPlayer(const std::string& player, std::optional<std::string> statusText);
    void removePlayer(const std::string& player);
    // How many status questions were asked so far.
    int statusQuestions() const;

    std::vector<std::string> players() override;
    PlaybackStatus playbackStatus(const std::string& player) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> players_;
    int questions_ = 0;
};

inline constexpr std::string_view kMprisNamePrefix = "org.mpris.MediaPlayer2.";
inline constexpr const char* kMprisObjectPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kMprisPlayerInterface = "org.mpris.MediaPlayer2.Player";

}  // namespace platform::mediaplayers
