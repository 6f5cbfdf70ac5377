// A media player on a real bus, for tests: it owns
// "org.mpris.MediaPlayer2.<suffix>" and answers its "PlaybackStatus" with the
// text it was given, on its own connection and thread. A silent player owns the
// name but never answers, like a player that hangs.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace platform::mediaplayers {

class FakeMprisPlayer {
public:
    enum class Mode { answering, silent };

    // Throws sdbus::Error when the bus cannot be reached or the name is taken.
    FakeMprisPlayer(const std::string& busAddress, const std::string& suffix, std::string statusText,
                    Mode mode = Mode::answering);
    ~FakeMprisPlayer();
    FakeMprisPlayer(const FakeMprisPlayer&) = delete;
    FakeMprisPlayer& operator=(const FakeMprisPlayer&) = delete;

    const std::string& busName() const { return busName_; }
    void setStatusText(std::string text);

private:
    std::string busName_;
    std::mutex mutex_;
    std::string statusText_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace platform::mediaplayers
