/*
 * Reports the combined playback state of the media players to an XPC client, both on request and
 * when it changes. Accepting a connection stores the client, reads the present state and starts a
 * polling timer; each poll compares a new reading with the stored one and notifies only on a
 * difference. The stored client and state are used on the main queue, which connections and polls
 * enter with sync() and requests with async().
 */
#include "Korvel_Playwatch_Service/ITunesServiceDelegate.h"

#include <string>

#include "Platform/ProcessInfo/ProcessInfo.h"
#include "SharedModel/AudioStateInterface.h"
#include "SharedModel/UUID.h"

namespace playwatch {

using platform::mediaplayers::PlaybackStatus;
using sharedmodel::AudioState;
namespace dispatch = platform::dispatch;
namespace xpc = platform::xpc;

namespace {
constexpr sharedmodel::LogsScope kScope{0};
}

// The most active status wins, whatever the order of the list: stopped and paused together give
// paused. An empty list, or one with none of the three statuses, gives unknown.
AudioState combinedAudioState(const std::vector<PlaybackStatus>& states) {
    auto any = [&](PlaybackStatus s) {
        for (auto state : states)
            if (state == s) return true;
        return false;
    };
    if (any(PlaybackStatus::playing)) return AudioState::playing;
    if (any(PlaybackStatus::paused)) return AudioState::paused;
    if (any(PlaybackStatus::stopped)) return AudioState::stopped;
    return AudioState::unknown;
}

// The object has to be owned by a shared_ptr from the start, because accepting connections,
// starting the timer and answering requests call shared_from_this().
std::shared_ptr<ITunesServiceDelegate> ITunesServiceDelegate::make(
    std::shared_ptr<platform::mediaplayers::MediaPlayers> players, Options options) {
    return std::shared_ptr<ITunesServiceDelegate>(new ITunesServiceDelegate(std::move(players), options));
}

std::shared_ptr<ITunesServiceDelegate> ITunesServiceDelegate::make(
    std::shared_ptr<platform::mediaplayers::MediaPlayers> players) {
    return make(std::move(players), Options{});
}

ITunesServiceDelegate::ITunesServiceDelegate(std::shared_ptr<platform::mediaplayers::MediaPlayers> players,
                                             Options options)
    : players_(std::move(players)), options_(options), processInfoUUID_(sharedmodel::makeUUIDString()) {
    // Keeps the system from ending the process automatically while this object lives. The
    // destructor must pass the same UUID to lift exactly this hold.
    platform::processinfo::disableAutomaticTermination(processInfoUUID_);
    log("Initialized", kScope, sharedmodel::logs::info);
}

ITunesServiceDelegate::~ITunesServiceDelegate() { platform::processinfo::enableAutomaticTermination(processInfoUUID_); }

// Asks each player anew and stores nothing, so callers decide when currentAudioState_ changes.
AudioState ITunesServiceDelegate::audioState() const {
    std::vector<PlaybackStatus> states;
    for (const auto& player : players_->players()) states.push_back(players_->playbackStatus(player));
    return combinedAudioState(states);
}

bool ITunesServiceDelegate::shouldAcceptNewConnection(xpc::Listener&,
                                                      const std::shared_ptr<xpc::Connection>& connection) {
    // Logged before the connection resumes: its requests' lines come after this one.
    log("Accepts connection", kScope, sharedmodel::logs::info);
    // sync() returns only after the block has run, so it may capture locals by reference, and the
    // client is in place before the connection is reported as accepted.
    dispatch::mainQueue()->sync([&] {
        // An earlier client is replaced: only the latest one hears of changes.
        client_ =
            connection->resume(shared_from_this(), sharedmodel::audioStateServiceInterface(),
                               sharedmodel::audioStateClientInterface(), [](const platform::archive::ErrorObject&) {});
        connection_ = connection;
        // Sets the baseline before polling starts, so a new client hears only of changes after
        // this moment and has to ask for the present state.
        currentAudioState_ = audioState();
        startTimerIfNeeded();
    });
    return true;
}

void ITunesServiceDelegate::startTimerIfNeeded() {
    // Later connections share the timer that the first one started.
    if (iTunesTimer_) return;
    // The timer's own serial queue stands for the global queue: its handler never
    // runs twice at once, so slow polls merge fires instead of overlapping.
    iTunesTimer_ = dispatch::TimerSource::create(dispatch::Queue::serial("playwatch.poll"));
    // This object owns the timer and the timer owns the handler, so a strong reference would form
    // a cycle and the destructor would never run.
    std::weak_ptr<ITunesServiceDelegate> weak = shared_from_this();
    iTunesTimer_->setEventHandler([weak] {
        // Waiting for the main queue keeps the timer's queue busy until the poll is done, which is
        // what lets late fires merge.
        if (auto self = weak.lock()) dispatch::mainQueue()->sync([&] { self->poll(); });
    });
    // The first fire comes a full interval later, as the state has just been read. Handler and
    // schedule are set before resume() lets the timer run.
    iTunesTimer_->schedule(options_.pollInterval, options_.pollInterval, dispatch::Duration::zero());
    iTunesTimer_->resume();
}

void ITunesServiceDelegate::poll() {
    const AudioState state = audioState();
    if (state == currentAudioState_) return;
    // Stored before the client is told, so the same state is not reported again by the next poll.
    // The change is recorded and logged even without a client.
    currentAudioState_ = state;
    if (client_) client_->invoke(sharedmodel::kAudioStateDidChange, {sharedmodel::rawValue(state)});
    log("Audio state did change: " + std::string(sharedmodel::logText(state)), kScope, sharedmodel::logs::info);
}

void ITunesServiceDelegate::invoke(xpc::Invocation invocation) {
    if (invocation.selector != sharedmodel::kAudioStateWithCompletion) return;  // "initialize" does nothing
    std::weak_ptr<ITunesServiceDelegate> weak = shared_from_this();
    // The reply is copied into the block, because the invocation is gone by the time the main
    // queue runs it.
    dispatch::mainQueue()->async([weak, reply = invocation.reply] {
        auto self = weak.lock();
        if (!self) return;
        self->log("audioState: " + std::string(sharedmodel::logText(self->currentAudioState_)), kScope,
                  sharedmodel::logs::info);
        // Answers with the stored state, not a new reading, so it agrees with the last
        // notification but can trail the players by about a poll interval.
        reply({sharedmodel::rawValue(self->currentAudioState_), xpc::Nil{}});
    });
}

}  // namespace playwatch
