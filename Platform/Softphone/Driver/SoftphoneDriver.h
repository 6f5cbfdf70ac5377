// Plays the softphone client for scripted softphones (ScriptedSoftphone.h):
// listens on a control socket, and every scripted softphone switched on in any
// process of the user that names this socket in KORVEL_SCRIPTED_SOFTPHONE links to
// it (a session). Used by tests and by the demo run.
//
// What the driver says reaches every live session. Events the sessions pass on are
// recorded in arrival order and answered as the reply chooser decides.
//
// All calls are safe from any thread; the driver's own thread reads the sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Archive/Error.h"
#include "Platform/Softphone/SoftphoneConnection.h"

namespace platform::softphone {

// The softphone's event that asks for its active audio devices.
inline constexpr std::int64_t kActiveAudioDevicesRequestEvent = 12;

struct ReceivedEvent {
    int session = 0;  // 1 for the first session the driver accepted, and so on
    std::uint64_t id = 0;
    std::int64_t event = 0;
    std::string uid;
};

// The answer to one event: none for success, else the error.
struct EventReply {
    std::optional<archive::ErrorObject> error;
};

class SoftphoneDriver {
public:
    // Listens on `controlSocketPath(name)`; a stale socket of that name is
    // replaced. Throws on a bad name, an unsafe folder or when binding fails.
    explicit SoftphoneDriver(std::string name, std::size_t maxLineBytes = 64 * 1024);
    // Closes every session (the scripted softphones lose their driver) and
    // removes the socket.
    ~SoftphoneDriver();
    SoftphoneDriver(const SoftphoneDriver&) = delete;
    SoftphoneDriver& operator=(const SoftphoneDriver&) = delete;

    const std::string& name() const;
    const std::filesystem::path& socketPath() const;

    // Sessions accepted so far, and those still linked.
    int sessionsOpened() const;
    int liveSessions() const;
    // Waits until `opened` sessions were accepted and `live` are linked.
    bool waitForSessions(int opened, int live, std::chrono::milliseconds timeout) const;
    // Closes every live session.
    void dropSessions();

    // The client's connected state, told to every session now and to each new one.
    void setConnected(bool connected);
    void raiseStateChanged();
    void raiseClientSDKError();
    void sendCalls(const std::vector<Call>& calls, std::int64_t changeType);
    void sendActiveAudioDevices(const std::vector<std::string>& names);
    // While set, every `kActiveAudioDevicesRequestEvent` is answered, after its
    // reply, with these device names.
    void answerActiveAudioDeviceRequests(std::optional<std::vector<std::string>> names);

    // Chooses the reply of each event as it arrives (on the driver's thread); none
    // holds the reply back until `reply()`. Without a chooser every event is
    // answered with success.
    using ReplyChooser = std::function<std::optional<EventReply>(const ReceivedEvent&)>;
    void setReplyChooser(ReplyChooser chooser);
    void reply(const ReceivedEvent& event, const EventReply& reply);

    // Every event received so far, in arrival order.
    std::vector<ReceivedEvent> events() const;
    // Waits until at least `count` events were received.
    bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const;

    // Sends one raw line to every live session (for tests of the softphone's
    // decoder).
    void sendRawLine(const std::string& line);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::softphone
