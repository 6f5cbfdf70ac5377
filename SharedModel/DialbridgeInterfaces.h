// The two protocols of the link between the softphone controller (in the helper
// agent) and the softphone connection service:
// - `DialbridgeService`: what the service offers; the controller sends.
// - `AvayaEquinoxConnectionDelegate`: the softphone's four callbacks; the service
//   relays them to the controller.
// Their IPC forms (interfaces, proxies and exported objects) are in
// SharedModel/DialbridgeXpc.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Archive/Error.h"
#include "SharedModel/AvayaEquinoxCall.h"

namespace sharedmodel {

class DialbridgeService {
public:
    using SendEventReply = std::function<void(std::optional<platform::archive::ErrorObject>)>;
    virtual ~DialbridgeService() = default;
    // `initialize`: no effect, no reply.
    virtual void initialize() = 0;
    // `sendEvent:uid:completion:`: a `SoftphoneEvent` raw value and the call
    // identifier; the reply carries the softphone's error, or none.
    virtual void sendEvent(std::int64_t event, std::string uid, SendEventReply reply) = 0;
};

class AvayaEquinoxConnectionDelegate {
public:
    virtual ~AvayaEquinoxConnectionDelegate() = default;
    // `avayaEquinoxStateChanged`
    virtual void avayaEquinoxStateChanged() = 0;
    // `avayaEquinoxClientSDKError`
    virtual void avayaEquinoxClientSDKError() = 0;
    // `avayaEquinoxCallStateChanged:changeType:`: the calls and the
    // `AvayaCallStateChangeType` raw value.
    virtual void avayaEquinoxCallStateChanged(AvayaEquinoxCalls calls, std::int64_t changeType) = 0;
    // `avayaEquinoxReceivedActiveAudioDeviceResponseWithDeviceNames:`
    virtual void avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> deviceNames) = 0;
};

}  // namespace sharedmodel
