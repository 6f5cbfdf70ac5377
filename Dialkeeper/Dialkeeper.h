// The softphone controller of the helper agent. It stands between the softphone
// connection service (Korvel_Dialbridge_Service), reached over local IPC, and the
// headsets, reached through a device model controller of its own.
//
// Queues and threads.
// - Device events arrive on the main queue (from the own device model
//   controller); the softphone's callbacks and the connection's handlers on the
//   connection's queue. Every entry point hands its work to `perform(delay, work)`,
//   the only way onto `queue()` ("DialkeeperQueue").
// - The call lists, `activeDeviceId` and `deviceCall` are read and written only on
//   `queue()` (or on the caller's thread while `shouldUseQueue` is off); there is no
//   lock. The in-call states in the group defaults are written there too.
// - `isAvayaEquinoxConnected` is written only ever to false, and on the
//   connection's queue, in the handler that learnt of the loss, before the
//   connection links again: the connection service sets it true, and its write for
//   the next link always comes after ours.
// - The service connection is kept up. A message that fails because the service
//   could not be reached or started (say, it started slower than the launch
//   time-out on a loaded machine) is followed by `initialize` again; a connection
//   the service ended (it refused or closed the link) is made anew, and its first
//   message is `initialize`. Each waits `Options::serviceRetryDelay` first,
//   doubling with each further failure up to `Options::maxServiceRetryDelay`,
//   until a link holds; the connection's next message is what starts the
//   service. `connection()` and `service()` are then the new ones.
// - Headset commands are sent without waiting; their replies are ignored. The
//   reset of a headset's call state and the look-ups of headsets by audio-device
//   name block `queue()` until the device service answers, its request time-out
//   answers, or the connection breaks (the device model controller then fails its
//   pending requests from the main queue); those replies arrive on the
//   connection's thread, so the main queue never waits.
//
// Durations: the 1.0 s delay after a device event is `Options::deviceEventDelay`;
// the service retries and new connections wait 1 s, then 2 s, 4 s... at most 60 s.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Gearbase/DeviceID.h"
#include "Gearbase/EventRecords.h"
#include "Gearbase/PingAnswers.h"
#include "Gearbase/GearbaseProtocols.h"
#include "Gearkeeper/Gearkeeper.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Backoff.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/AvayaEquinoxCall.h"
#include "SharedModel/DialbridgeInterfaces.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/SoftphoneEvent.h"

namespace dialkeeper {

using sharedmodel::AvayaEquinoxCall;
using CallPtr = std::shared_ptr<sharedmodel::AvayaEquinoxCall>;
using Calls = sharedmodel::AvayaEquinoxCalls;

// The key of the main bundle's information that names the connection service.
inline constexpr const char* kServiceNameKey = "DIALBRIDGE_SERVICE_BUNDLE_IDENTIFIER";

// The name the own device model controller writes before its call-control lines.
inline constexpr const char* kSoftphoneName = "Avaya Equinox";

class Dialkeeper : public gearbase::GearbaseDelegate,
                   public sharedmodel::AvayaEquinoxConnectionDelegate,
                   public std::enable_shared_from_this<Dialkeeper> {
public:
    enum class ControlMessageError { unableToFindCall, unknownMessage, unsupportedEvent, emptySerial };

    struct Options {
        // The connection service's name (the main bundle's
        // "DIALBRIDGE_SERVICE_BUNDLE_IDENTIFIER"); an empty name reaches no service.
        std::string serviceName;
        // Makes the own device model controller on first use, given the name its
        // call-control lines start with (`kSoftphoneName`) and the main bundle's
        // two provider numbers. Unset: a `Gearkeeper` that opens its own
        // connection to the device service (`defaultGearkeeperMaker`). A maker
        // that returns null leaves the controller without one: no device events,
        // and its headset commands and look-ups go nowhere.
        using GearkeeperMaker = std::function<std::shared_ptr<gearkeeper::Gearkeeper>(
            const std::string& softphoneName, std::int64_t mmiProvider, std::int64_t sysProvider)>;
        GearkeeperMaker makeGearkeeper;
        // Seconds between a device event and its work on the queue.
        double deviceEventDelay = 1.0;
        // The group defaults of the process when null.
        sharedmodel::GroupDefaults* defaults = nullptr;
        // The service connection's options (its launch time-out among them).
        platform::xpc::ConnectionOptions connection;
        // Seconds before `initialize` is sent again after a message found the
        // service unreachable, or before a new connection is made after the
        // service ended one; doubled after each further such failure, up to the
        // maximum, and back to the first after the service was reached.
        double serviceRetryDelay = 1.0;
        double maxServiceRetryDelay = 60.0;
    };

    // `create(connectsToService, options)`. With true the controller becomes the delegate of
    // its own device model controller and opens the service connection (sending
    // `initialize` once, and again while the service cannot be reached, and on
    // every new connection); with false it does neither.
    static std::shared_ptr<Dialkeeper> create(bool connectsToService, Options options);
    static std::shared_ptr<Dialkeeper> create(bool connectsToService);

    // `Dialkeeper.shared`: made on first use with `create(true, ...)` and the options
    // set with `setSharedOptions` (the agent sets them before first use); without a
    // service name there, the main bundle's "DIALBRIDGE_SERVICE_BUNDLE_IDENTIFIER".
    static std::shared_ptr<Dialkeeper> shared();
    static void setSharedOptions(Options options);

    ~Dialkeeper() override;
    Dialkeeper(const Dialkeeper&) = delete;
    Dialkeeper& operator=(const Dialkeeper&) = delete;

    // ---- fields ------------------------------------------------------------------------
    bool shouldConnectToConnectionService() const { return shouldConnectToConnectionService_; }
    void setShouldConnectToConnectionService(bool value) { shouldConnectToConnectionService_ = value; }
    bool shouldUseQueue() const { return shouldUseQueue_; }
    void setShouldUseQueue(bool value) { shouldUseQueue_ = value; }
    // The own device model controller, made on first use; null when the maker
    // gave none.
    std::shared_ptr<gearkeeper::Gearkeeper> gearkeeper();
    static Options::GearkeeperMaker defaultGearkeeperMaker();
    const std::shared_ptr<platform::dispatch::Queue>& queue() const { return queue_; }
    // The service connection and its proxy: the latest, when an ended one was made
    // anew. Any thread.
    std::shared_ptr<platform::xpc::Connection> connection() const;
    std::shared_ptr<sharedmodel::DialbridgeService> service() const;
    // Ends the service connection for good: no new one is made. Any thread.
    void closeServiceConnection();
    // On `queue()` only.
    gearbase::DeviceID activeDeviceId() const { return activeDeviceId_; }
    void setActiveDeviceId(const gearbase::DeviceID& deviceId) { activeDeviceId_ = deviceId; }
    const std::unordered_map<gearbase::DeviceID, Calls>& callsBySerial() const { return callsBySerial_; }
    gearbase::DeviceCall& deviceCall() { return *deviceCall_; }
    // The record itself: the one handed to the device service by a reset, and the
    // one its reply replaces.
    std::shared_ptr<gearbase::DeviceCall> deviceCallRecord() const { return deviceCall_; }

    // ---- entry points ------------------------------------------------------------------
    // Sends `initialize` to the service when there is a proxy. Main thread.
    void initialize();

    // GearbaseDelegate: on the main queue.
#include "Gearbase/GearbaseEventOverrides.inc"

    // AvayaEquinoxConnectionDelegate: on the connection's queue.
    void avayaEquinoxStateChanged() override;
    void avayaEquinoxClientSDKError() override;
    void avayaEquinoxCallStateChanged(Calls calls, std::int64_t changeType) override;
    void avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> deviceNames) override;
    // The agent's wake call: clears the active headset. Main thread.
    void reactivateDeviceIfNeeded();

    // Runs `work` on `queue()` after `delay` seconds (at once when not positive), or
    // right now on the caller's thread while `shouldUseQueue` is off. Queued work
    // keeps the controller alive until it has run.
    void perform(double delay, std::function<void()> work);

    // ---- headset buttons to softphone events (DialkeeperButtons.cpp, on `queue()`) ------
    // Handles one button of the headset `deviceId`: picks the call it is about,
    // runs the button's local steps and sends the softphone event. Throws
    // platform::archive::ErrorException with a ControlMessageError.
    void callControlMessage(const gearbase::DeviceCallControlMessage& message, const gearbase::DeviceID& deviceId);
    // `sendEvent(event, uid)`: nothing leaves without an identifier or an active headset.
    void sendEvent(sharedmodel::SoftphoneEvent event, const std::string& uid);
    // `sendEvent(event)`: an event that concerns no call, with the empty identifier.
    void sendEvent(sharedmodel::SoftphoneEvent event);
    // Plays the softphone while `shouldConnectToConnectionService` is off: records
    // the event in the device model controller's `callControlCommands` and reports
    // the call change the softphone would make, through
    // `avayaEquinoxCallStateChanged`.
    void loopBackEvent(sharedmodel::SoftphoneEvent event, const std::string& uid);
    CallPtr rejectRingingCall(const gearbase::DeviceID& deviceId);
    void dropHeldCall(const CallPtr& held, const gearbase::DeviceID& deviceId);
    void swapCalls(const gearbase::DeviceID& deviceId, const CallPtr& active, const CallPtr& held);
    void endActiveAndAcceptRinging(const gearbase::DeviceID& deviceId, const CallPtr& active, const CallPtr& ringing);

    // ---- softphone call states to headset commands (DialkeeperDecisions.cpp, on `queue()`)
    // Applies a one-call change to the headset's list and state: nothing without a
    // device or with more than one call; an empty list clears the active headset.
    void applySoftphoneCalls(const Calls& calls, const gearbase::DeviceID& deviceId);
    void handleSoftphoneCallChange(const gearbase::DeviceID& deviceId, const CallPtr& storedCall,
                                   const CallPtr& newCall);
    void startRinging(const gearbase::DeviceID& deviceId, const CallPtr& call);
    void activateNewCall(const gearbase::DeviceID& deviceId, const CallPtr& call);
    void answerRingingCall(const gearbase::DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall);
    void resumeHeldCall(const gearbase::DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall);
    void holdActiveCall(const gearbase::DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall);
    void endRingingCall(const gearbase::DeviceID& deviceId, const CallPtr& storedCall);
    void endActiveCall(const gearbase::DeviceID& deviceId, const CallPtr& storedCall);
    void endHeldCall(const gearbase::DeviceID& deviceId, const CallPtr& storedCall);
    void syncMute(const gearbase::DeviceID& deviceId, const CallPtr& call, bool force);
    void takeHookOff(const gearbase::DeviceID& deviceId, const CallPtr& call, bool force);

    // ---- restore, reset and active headset (DialkeeperActiveHeadset.cpp, on `queue()`)
    void restoreDevice(const gearbase::DeviceID& deviceId, const Calls& calls);
    void restoreHeldCalls(const Calls& held, const gearbase::DeviceID& deviceId);
    // Empties the headset's list and has the device service bring the headset to
    // its default call state. On the queue this blocks until the reply, the
    // service's time-out or a connection failure; the reply comes on the
    // connection's thread.
    void resetDeviceToDefautlState(const gearbase::DeviceID& deviceId);

    // ---- call lists (on `queue()`) ----------------------------------------------------
    // Each mutating operation returns the list as stored and publishes the device's
    // in-call state (twice when it made the device's entry). Positions must lie
    // inside the list (insertion: up to its count); others throw std::out_of_range.
    Calls softphoneCalls(const gearbase::DeviceID& deviceId);
    void setSoftphoneCalls(Calls calls, const gearbase::DeviceID& deviceId);
    Calls insertSoftphoneCall(const CallPtr& call, std::size_t index, const gearbase::DeviceID& deviceId);
    Calls insertSoftphoneCall(const CallPtr& call, const gearbase::DeviceID& deviceId);
    Calls removeSoftphoneCall(const CallPtr& call, const gearbase::DeviceID& deviceId);
    Calls removeSoftphoneCallAt(std::size_t index, const gearbase::DeviceID& deviceId);
    Calls removeAllSoftphoneCalls(const gearbase::DeviceID& deviceId);
    // Publishes the in-call state of the device: the `stateDescription` of its top
    // call (`firstByPriority(skipRinging: false)`), none without one. Clears the
    // other devices' states. With the environment variable "TESTING" set, no
    // default is read or written.
    void configureDevice(const gearbase::DeviceID& deviceId, const Calls& calls);
    // The first call of the list with the same `uid`, or null.
    CallPtr firstCall(const CallPtr& matching, const Calls& calls) const;
    // The list without the calls of the same `uid`, order kept.
    Calls callsExcluding(const CallPtr& call, const Calls& calls) const;

    // The headset commands, each sent through the own device model controller with
    // call identifier 0 and a completion that ignores the reply. `muteOff` also
    // records the headset as unmuted.
    enum class Command { ringOn, ringOff, hookOn, hookOff, muteOn, muteOff, hold, unhold, endCallAndAccept };
    // Sends the command and writes "Avaya Equinox -> Device: <Name>" (with " <uid>"
    // when a call is given) unless `logged` is false.
    void send(Command command, const gearbase::DeviceID& deviceId, const CallPtr& call = nullptr, bool logged = true);

private:
    Dialkeeper(Options options);
    void clearActiveHeadset();
    void activeAudioDeviceResponse(const std::vector<std::string>& names);
    void callStateChanged(const Calls& calls, std::int64_t changeType);
    void handleResetReply(const gearbase::DeviceID& deviceId, const std::shared_ptr<gearbase::DeviceCall>& reply);
    void activate(const gearbase::DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall);
    // Moves `call` to just before the first held call of the list, or to its end.
    void moveBeforeFirstHeld(const CallPtr& call, const gearbase::DeviceID& deviceId);
    // Puts `newCall` in the place of `storedCall` (same position).
    void replaceInPlace(const gearbase::DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall);
    void connectToService();
    sharedmodel::GroupDefaults& defaults() const;
    // Writes `isAvayaEquinoxConnected` false. On the connection's queue.
    void setDisconnected();
    // A link of the connection of `generation` failed: the service ended the
    // connection (`ended`), or could not be reached or started. Schedules
    // `relink` after the back-off. Any thread.
    void linkFailed(std::uint64_t generation, bool ended);
    // A link of the connection of `generation` held: the back-off starts afresh.
    void linkHeld(std::uint64_t generation);
    // A message of the service reached the controller: the link that is current holds.
    void serviceAnswered();
    // A new connection for an ended one, else `initialize` again while there is
    // no link.
    void relink();
    // Whether a call-control message is a base's answer to a ping (accepted or
    // rejected, with no command) that repeats the base's last answer: the pings
    // every few seconds keep the call control alive, and only a change of the
    // answer is worth a line. Records the answer.
    bool repeatsLastPingAnswer(const gearbase::DeviceCallControlMessage& message);
    // A base that went, when it comes back, starts with no answer seen (its first
    // ping is answered before it is announced).
    void forgetPingAnswers(const gearbase::USBDeviceEvent* event);

    Options options_;
    std::atomic<bool> shouldConnectToConnectionService_{true};
    std::atomic<bool> shouldUseQueue_{true};
    std::once_flag gearkeeperOnce_;
    std::shared_ptr<gearkeeper::Gearkeeper> gearkeeper_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    mutable std::mutex linkMutex_;  // guards the service connection's fields below
    std::shared_ptr<platform::xpc::Connection> connection_;
    std::shared_ptr<sharedmodel::DialbridgeService> service_;
    // Counts the connections made: the handlers of an older one change nothing.
    std::uint64_t linkGeneration_ = 0;
    bool relinkScheduled_ = false;
    // The links fail since the last one that held: the failure was logged once.
    bool relinkFailing_ = false;
    bool closed_ = false;
    platform::xpc::Backoff relinkBackoff_;
    gearbase::DeviceID activeDeviceId_;
    std::unordered_map<gearbase::DeviceID, Calls> callsBySerial_;
    std::shared_ptr<gearbase::DeviceCall> deviceCall_;
    gearbase::PingAnswers pingAnswers_;
};

constexpr std::string_view errorDomain(Dialkeeper::ControlMessageError) { return "Dialkeeper.ControlMessageError"; }

// `Avaya`: what the agent adopts to reach the controller.
class Avaya {
public:
    virtual ~Avaya() = default;
    virtual std::shared_ptr<Dialkeeper> dialkeeper() const { return Dialkeeper::shared(); }
};

}  // namespace dialkeeper
