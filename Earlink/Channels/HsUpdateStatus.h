// The update-status channel of one headset base: the headset asks the computer to
// mute or unmute the microphone; every request is confirmed to the base and
// handed to the observers. Mails of this channel go with program id 2.
#pragma once

#include "Earlink/Channels/ChannelPlumbing.h"
#include "Earlink/Channels/HsChannel.h"
#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "UsbProtocols/UpdateStatusVeneer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace earlink {

// Texts of the update-status library's values: the library's own.
inline std::string description(UsbUsApiMailTypeVeneer value) { return usbprotocols::description(value); }
// A command arrives as a raw byte, so callers cast it to this enum to get its text.
inline std::string description(UsbUsApiCmdHsToSpTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbUsApiErrTypeVeneer value) { return usbprotocols::description(value); }
// This is the overload stored in the channel's kCodes; the type of the field there picks it out of
// the set.
inline std::string description(UsbUsApiStatusTypeVeneer value) { return usbprotocols::description(value); }

// Declared ahead because the observer names the channel in its callback, while the channel takes
// the observer as a template argument.
class HsUpdateStatus;

// To be implemented by code that acts on the headset's requests. The callback comes after the
// confirm attempt, whether or not that succeeded, so an observer cannot refuse a request.
class HsUpdateStatusObserver {
public:
    virtual ~HsUpdateStatusObserver() = default;
    // `command`: the raw UsbUsApiCmdHsToSpTypeVeneer value received (0 mute on,
    // 1 mute off).
    virtual void updateStatusCallback(HsUpdateStatus& channel, std::int64_t command) = 0;
};

// Static forwards to the library, with no state of their own. Calls name the base by deviceId;
// results come back through references, or as a MailResult for built mails, and are to be used
// only with a success status.
class UpdateStatusWrapper {
public:
    UpdateStatusWrapper() = delete;

    using MailResult = std::pair<UsbUsApiStatusTypeVeneer, std::vector<std::uint8_t>>;

    static UsbUsApiStatusTypeVeneer handleIncomingMail(const std::string& deviceId, const std::uint8_t* data,
                                                       std::uint32_t size, UsbUsApiMailTypeVeneer& mailType,
                                                       std::uint8_t& cmd, std::uint64_t& callId,
                                                       UsbUsApiErrTypeVeneer& err);
    static UsbUsApiStatusTypeVeneer getMailSize(const std::string& deviceId, UsbUsApiMailTypeVeneer mailType,
                                                std::uint8_t cmd, std::uint32_t& size);
    static UsbUsApiStatusTypeVeneer getRejMailSize(const std::string& deviceId, UsbUsApiErrTypeVeneer err,
                                                   std::uint32_t& size);
    static UsbUsApiStatusTypeVeneer getErrorType(const std::string& deviceId, const std::uint8_t* data,
                                                 std::uint32_t size, UsbUsApiErrTypeVeneer& errorCode);
    // mailSize has to come from getMailSize(), asked with the confirm type and the same command.
    static MailResult generateCommandConfirmMail(const std::string& deviceId, std::uint8_t cmd, std::uint32_t mailSize,
                                                 std::uint64_t softphoneId);
    static MailResult generateCommandRejectMail(const std::string& deviceId, std::uint8_t cmd,
                                                UsbUsApiErrTypeVeneer errorCode, std::uint32_t mailSize);
};

// Passes itself and its observer type to the base template; observerList_, selectedDevice_ and the
// handler registration used by its methods are inherited.
class HsUpdateStatus : public HsObservedChannel<HsUpdateStatus, HsUpdateStatusObserver> {
public:
    static constexpr const char* kChannelName = "HsUpdateStatus";

    // Registers the mail and send-error handlers; always 0.
    virtual UsbUsApiStatusTypeVeneer selectDevice();
    virtual void deselectDevice();

    virtual UsbUsApiStatusTypeVeneer sendCommandReject(std::uint8_t cmd, UsbUsApiErrTypeVeneer err);
    // callId must be the one decoded from the request being confirmed.
    virtual UsbUsApiStatusTypeVeneer sendCommandConfirm(std::uint8_t cmd, UsbUsApiMailTypeVeneer mailType,
                                                        std::uint64_t callId);
    // The mail-received handler (registry callback queue).
    virtual void onMailFromHs(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail);

protected:
    // Lets the channel template reach the protected constructor, which keeps unrelated code from
    // building a channel directly.
    friend class HsChannel<HsUpdateStatus>;
    explicit HsUpdateStatus(std::shared_ptr<HeadsetHIDDevice> device);

    // Virtual, so a subclass can change how a command reaches the observers.
    virtual void notifyObservers(std::int64_t command);
    void handleUsApiCmdRej(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail, std::uint32_t size,
                           std::uint8_t cmd);
    // Registered together with onMailFromHs() by selectDevice(); it only logs the error.
    void onSendError(const std::shared_ptr<HeadsetHIDDevice>& device, HeadsetHIDDeviceErrorCode error);
};

}  // namespace earlink
