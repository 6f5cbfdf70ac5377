// The softphone client library as the softphone connection service uses it: one
// connection object that links to the user's softphone client, passes events for
// calls to it and reports the client's callbacks to a delegate.
//
// There is no such library on Linux. `makeSoftphoneConnection` gives
// - `NullSoftphoneConnection` (the default): never connected; every event is
//   answered with `SoftphoneError::notConnected`;
// - `ScriptedSoftphone` (ScriptedSoftphone.h) when the environment variable
//   KORVEL_SCRIPTED_SOFTPHONE names a control socket: a softphone played by a
//   driver (Driver/SoftphoneDriver.h) over JSON lines; tests and the demo use it.
//
// Threads. The delegate is called on the connection object's own thread (never
// after the object's destructor has returned). `isConnected` observers run on the
// queue they name, once per change, in order. Every other call is safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"

namespace platform::softphone {

// One call as the softphone client reports it.
struct Call {
    std::string uid;
    // The client's own ordering of its calls.
    std::int64_t orderKey = 0;
    bool isRinging = false;
    bool isEstablished = false;
    bool isHeld = false;
    bool isEnded = false;
    bool isMuted = false;
    // The client drops such an active call instead of holding it when another
    // call becomes active.
    bool isHoldExempt = false;

    bool operator==(const Call&) const = default;
};

enum class SoftphoneError : std::int64_t {
    // No link to a softphone client that reports itself connected (or the object
    // is switched off, or the link broke while the event was outstanding).
    notConnected = 1,
};
constexpr std::string_view errorDomain(SoftphoneError) { return "Platform.Softphone.SoftphoneError"; }

// Called once with the client's answer to one event: none for success.
using SendCompletion = std::function<void(std::optional<archive::ErrorObject>)>;

// The four callbacks of the softphone client. Called on the connection object's
// own thread.
class SoftphoneConnectionDelegate {
public:
    virtual ~SoftphoneConnectionDelegate() = default;
    virtual void avayaEquinoxStateChanged() = 0;
    virtual void avayaEquinoxClientSDKError() = 0;
    // `changeType` is passed on as the client gave it.
    virtual void avayaEquinoxCallStateChanged(std::vector<Call> calls, std::int64_t changeType) = 0;
    virtual void avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> deviceNames) = 0;
};

// Keeps one `isConnected` observation alive; destroying it (or `cancel()`) ends
// it. A notification already queued does not run once the observation ended.
class ConnectedObservation {
public:
    ConnectedObservation() = default;
    ~ConnectedObservation();
    ConnectedObservation(ConnectedObservation&&) noexcept = default;
    ConnectedObservation& operator=(ConnectedObservation&& other) noexcept;
    ConnectedObservation(const ConnectedObservation&) = delete;
    ConnectedObservation& operator=(const ConnectedObservation&) = delete;

    void cancel();
    bool isActive() const;

    struct Entry;

private:
    friend class SoftphoneConnection;
    explicit ConnectedObservation(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

class SoftphoneConnection {
public:
    virtual ~SoftphoneConnection();
    SoftphoneConnection(const SoftphoneConnection&) = delete;
    SoftphoneConnection& operator=(const SoftphoneConnection&) = delete;

    // Held weakly.
    void setDelegate(std::weak_ptr<SoftphoneConnectionDelegate> delegate);

    // Whether the softphone client is reachable and reports itself connected.
    bool isConnected() const;
    // Calls `handler` on `queue` with the new value after every change of
    // `isConnected` (not with the value at registration).
    [[nodiscard]] ConnectedObservation observeIsConnected(std::shared_ptr<dispatch::Queue> queue,
                                                          std::function<void(bool)> handler);

    // The enable switch. Switched off, the object keeps no link to the client and
    // is not connected.
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;

    // Sends one event (the client's event number) for the call `uid`. The
    // completion runs once: with the client's answer on the object's thread, or,
    // when the object is not connected or the link breaks first, with
    // `SoftphoneError::notConnected` (on the calling thread when it is known at
    // once).
    virtual void sendEvent(std::int64_t event, std::string uid, SendCompletion completion) = 0;

protected:
    SoftphoneConnection() = default;
    // Stores the value and notifies the observers when it changed.
    void setConnected(bool connected);
    std::shared_ptr<SoftphoneConnectionDelegate> delegate() const;

private:
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::weak_ptr<SoftphoneConnectionDelegate> delegate_;
    std::vector<std::weak_ptr<ConnectedObservation::Entry>> observers_;
};

class NullSoftphoneConnection final : public SoftphoneConnection {
public:
    explicit NullSoftphoneConnection(bool isEnabled) : enabled_(isEnabled) {}

    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    // Answers `SoftphoneError::notConnected` at once, on the calling thread.
    void sendEvent(std::int64_t event, std::string uid, SendCompletion completion) override;

private:
    std::atomic<bool> enabled_;
};

// The environment variable that selects the scripted softphone: the name of its
// control socket (see ScriptedSoftphone.h).
inline constexpr const char* kScriptedSoftphoneVariable = "KORVEL_SCRIPTED_SOFTPHONE";

// The process's connection object, switched on or off: a `ScriptedSoftphone` when
// KORVEL_SCRIPTED_SOFTPHONE holds a valid socket name, else (also when the name is
// invalid, which is logged) a `NullSoftphoneConnection`.
std::unique_ptr<SoftphoneConnection> makeSoftphoneConnection(bool isEnabled);

}  // namespace platform::softphone
