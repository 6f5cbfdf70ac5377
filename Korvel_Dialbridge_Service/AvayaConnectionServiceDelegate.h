// The softphone connection service's one object: the listener's delegate, the
// object every accepted connection exports (`DialbridgeService`), and the delegate
// of the softphone connection object. It relays the controller's events to the
// softphone, the softphone's four callbacks to the newest client, copies the
// softphone's connected state into `isAvayaEquinoxConnected` and follows the
// enable switch `isAvayaEquinoxEnabled`.
//
// Every field is read and written on the main queue: connection set-up hops there
// synchronously from the listener's queue; messages, callbacks and change
// notifications hop there asynchronously, in the order they came.
//
// Only peers whose executable is one of `Options::allowedPeers` are admitted (the
// listener has already checked the user); any other is refused before anything
// changes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Softphone/SoftphoneConnection.h"
#include "Platform/Xpc/Connection.h"
#include "Platform/Xpc/Listener.h"
#include "SharedModel/DialbridgeInterfaces.h"
#include "SharedModel/GroupDefaults.h"

namespace dialbridge {

class AvayaConnectionServiceDelegate final : public platform::xpc::ListenerDelegate,
                                             public sharedmodel::DialbridgeService,
                                             public platform::softphone::SoftphoneConnectionDelegate,
                                             public std::enable_shared_from_this<AvayaConnectionServiceDelegate> {
public:
    enum class ServiceError : std::int64_t { noAvayaEquinoxConnection = 0 };

    struct Options {
        // Makes the softphone connection, enabled or not; `makeSoftphoneConnection` when empty.
        std::function<std::unique_ptr<platform::softphone::SoftphoneConnection>(bool isEnabled)> makeConnection;
        // The process's group defaults when null.
        sharedmodel::GroupDefaults* defaults = nullptr;
        // Executables whose processes may connect.
        std::vector<std::filesystem::path> allowedPeers;
    };

    // Logs "Service initialized" and holds off automatic termination.
    static std::shared_ptr<AvayaConnectionServiceDelegate> create(Options options);
    // Stops observing, releases the hold.
    ~AvayaConnectionServiceDelegate() override;

    // Listener's queue; waits for the set-up on the main queue.
    bool shouldAcceptNewConnection(platform::xpc::Listener& listener,
                                   const std::shared_ptr<platform::xpc::Connection>& connection) override;

    // DialbridgeService (connection's queue).
    void initialize() override;
    void sendEvent(std::int64_t event, std::string uid, SendEventReply reply) override;

    // SoftphoneConnectionDelegate (the softphone's thread).
    void avayaEquinoxStateChanged() override;
    void avayaEquinoxClientSDKError() override;
    void avayaEquinoxCallStateChanged(std::vector<platform::softphone::Call> calls, std::int64_t changeType) override;
    void avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> deviceNames) override;

    const std::string& processInfoUUID() const { return processInfoUUID_; }

private:
    explicit AvayaConnectionServiceDelegate(Options options);
    sharedmodel::GroupDefaults& defaults() const;
    bool isAllowedPeer(const platform::xpc::Connection& connection) const;
    void acceptOnMain(const std::shared_ptr<platform::xpc::Connection>& connection);
    void enabledDidChange();
    // Runs `work` on the main queue with this object alive.
    void onMain(std::function<void(AvayaConnectionServiceDelegate&)> work);

    Options options_;
    std::shared_ptr<sharedmodel::AvayaEquinoxConnectionDelegate> client_;
    std::shared_ptr<platform::xpc::Connection> connection_;
    std::unique_ptr<platform::softphone::SoftphoneConnection> avayaEquinoxConnection_;
    std::string processInfoUUID_;
    platform::softphone::ConnectedObservation connectedObservation_;
    std::optional<platform::defaults::Observation> enabledObservation_;
};

constexpr std::string_view errorDomain(AvayaConnectionServiceDelegate::ServiceError) {
    return "Korvel_Dialbridge_Service.AvayaConnectionServiceDelegate.ServiceError";
}

// The process entry: starts the shared logger, makes the service object, takes the
// service's listener, logs "Service resumed" and serves on the main queue; does
// not return unless the listener cannot be made (then 1).
int runService(AvayaConnectionServiceDelegate::Options options);

// A fresh UUID in its standard upper-case text form.
std::string makeUUIDString();

}  // namespace dialbridge
