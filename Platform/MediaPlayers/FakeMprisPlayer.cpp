/*
 * Serves one status property from a D-Bus object; in answering mode the getter runs on the
 * connection's event-loop thread while setStatusText runs on the caller's, so both take the mutex
 * around the text.
 */
#include "Platform/MediaPlayers/FakeMprisPlayer.h"

#include "Platform/MediaPlayers/MediaPlayers.h"

#include <sdbus-c++/sdbus-c++.h>

namespace platform::mediaplayers {

FakeMprisPlayer::FakeMprisPlayer(const std::string& busAddress, const std::string& suffix, std::string statusText,
                                 Mode mode)
    : busName_(std::string(kMprisNamePrefix) + suffix), statusText_(std::move(statusText)) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(busAddress);
    object_ = sdbus::createObject(*connection_, kMprisObjectPath);
    object_->registerProperty("PlaybackStatus").onInterface(kMprisPlayerInterface).withGetter([this] {
        std::lock_guard lock(mutex_);
        return statusText_;
    });
    object_->finishRegistration();
    // The name is claimed only after the object is registered, so a client that sees the name
    // finds the property in place.
    connection_->requestName(busName_);
    // A silent player runs no loop, so calls to it stay unanswered.
    if (mode == Mode::answering) connection_->enterEventLoopAsync();
}

FakeMprisPlayer::~FakeMprisPlayer() {
    // The loop stops before the object goes, so no getter runs during teardown.
    connection_->leaveEventLoop();
    object_.reset();
}

void FakeMprisPlayer::setStatusText(std::string text) {
    std::lock_guard lock(mutex_);
    statusText_ = std::move(text);
}

}  // namespace platform::mediaplayers
