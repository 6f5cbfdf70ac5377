// The call-control channel of one headset base: tells the headset about calls and
// music on the computer, and passes the headset's answers, requests and rejects to
// its observers.
//
// Commands run on the caller's thread and return once the mail is written (no wait
// for the headset). Inbound mails arrive on the registry's callback queue, where
// observers are called.
#pragma once

#include "Earlink/Channels/ChannelPlumbing.h"
#include "Earlink/Channels/HsChannel.h"
#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "UsbProtocols/CallControlVeneer.h"
#include "UsbProtocols/ConfigurationVeneer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace earlink {

// Texts of the call-control library's values (the library's own), as logs and the
// data source use them.
inline std::string description(UsbCcApiMailTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbCcApiCmdSpToHsTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbCcApiCmdHsToSpTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbCcApiErrTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbCcApiStatusTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbCcApiCallBackTypeVeneer value) { return usbprotocols::description(value); }

class HsCallControl;

class HsCallControlObserver {
public:
    virtual ~HsCallControlObserver() = default;
    // `headsetEvent`: the headset's request (type 0) or the command answered or
    // rejected (types 1 and 2).
    virtual void callControlCallback(HsCallControl& channel, UsbCcApiCallBackTypeVeneer callbackType,
                                     std::int64_t headsetEvent, std::uint64_t callId) = 0;
};

// Static façade over the call-control library: the base's serial number and the
// layer's log function go first.
class CallControlWrapper {
public:
    CallControlWrapper() = delete;

    using MailResult = std::pair<UsbCcApiStatusTypeVeneer, std::vector<std::uint8_t>>;

    static UsbCcApiStatusTypeVeneer getMailSize(const std::string& deviceId, UsbCcApiMailTypeVeneer mailType,
                                                std::uint8_t cmd, std::uint32_t& size);
    static MailResult generateCcCommandIndicationMail(const std::string& deviceId, UsbCcApiCmdSpToHsTypeVeneer cmd,
                                                      std::uint32_t mailSize, std::uint64_t callId);
    static MailResult generateCommandIndicationMail(const std::string& deviceId, UsbCcApiCmdSpToHsTypeVeneer cmd,
                                                    std::uint32_t mailSize);
    static UsbCcApiStatusTypeVeneer handleIncomingMail(const std::string& deviceId, const std::uint8_t* data,
                                                       std::uint32_t size, UsbCcApiMailTypeVeneer& mailType,
                                                       std::uint8_t& cmd, std::uint64_t& callId,
                                                       UsbCcApiErrTypeVeneer& err);
    static UsbCcApiStatusTypeVeneer getErrorType(const std::string& deviceId, const std::uint8_t* data,
                                                 std::uint32_t size, UsbCcApiErrTypeVeneer& errorCode);
    static UsbCcApiStatusTypeVeneer getRejMailSize(const std::string& deviceId, UsbCcApiErrTypeVeneer err,
                                                   std::uint32_t& size);
    static MailResult generateCommandRejectMail(const std::string& deviceId, UsbCcApiCmdHsToSpTypeVeneer cmd,
                                                UsbCcApiErrTypeVeneer errorCode, std::uint32_t mailSize);
};

class HsCallControl : public HsObservedChannel<HsCallControl, HsCallControlObserver> {
public:
    static constexpr const char* kChannelName = "HsCallControl";
    // A reject for an unknown command version is answered by sending the command
    // again; after this many resends of one command the reject goes to observers.
    static constexpr int kMaxVersionResends = 3;

    // Registers the mail and send-error handlers; always 0.
    virtual UsbCfgApiStatusTypeVeneer selectDevice();
    virtual void deselectDevice();

    virtual UsbCcApiStatusTypeVeneer ringOn(std::uint64_t callId);
    virtual UsbCcApiStatusTypeVeneer ringOff(std::uint64_t callId);
    virtual UsbCcApiStatusTypeVeneer hookOff(std::uint64_t callId);
    virtual UsbCcApiStatusTypeVeneer hookOn(std::uint64_t callId);
    virtual UsbCcApiStatusTypeVeneer muteOn(std::uint64_t callId);
    virtual UsbCcApiStatusTypeVeneer muteOff(std::uint64_t callId);
    virtual UsbCcApiStatusTypeVeneer hold(std::uint64_t callId);
    virtual UsbCcApiStatusTypeVeneer retrieve(std::uint64_t callId);
    virtual UsbCcApiStatusTypeVeneer musicOn();
    virtual UsbCcApiStatusTypeVeneer musicPaused();
    virtual UsbCcApiStatusTypeVeneer musicOff();
    virtual UsbCcApiStatusTypeVeneer ping();

    // The mail-received handler (registry callback queue).
    virtual void onMailFromHs(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail);
    virtual UsbCcApiStatusTypeVeneer sendCallControlIndication(std::uint64_t callId, UsbCcApiCmdSpToHsTypeVeneer cmd);
    virtual UsbCcApiStatusTypeVeneer sendCommandReject(UsbCcApiCmdHsToSpTypeVeneer cmd, UsbCcApiErrTypeVeneer err);
    virtual void resendCcApiCmdInd(std::uint8_t cmd, std::uint64_t callId);

protected:
    friend class HsChannel<HsCallControl>;
    explicit HsCallControl(std::shared_ptr<HeadsetHIDDevice> device);

    virtual void notifyObservers(UsbCcApiCallBackTypeVeneer callbackType, std::int64_t headsetEvent,
                                 std::uint64_t callId);
    void handleCcApiCmdRej(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail, std::uint32_t size,
                           std::uint8_t cmd, std::uint64_t callId);
    void onSendError(const std::shared_ptr<HeadsetHIDDevice>& device, HeadsetHIDDeviceErrorCode error);

private:
    // A command the caller asks for: starts its resend count afresh.
    UsbCcApiStatusTypeVeneer sendNew(std::uint64_t callId, UsbCcApiCmdSpToHsTypeVeneer cmd);
    // Counts one more resend of `cmd`; false when the bound is reached.
    bool takeResend(std::uint8_t cmd);
    void clearResends(std::uint8_t cmd);

    std::mutex resendMutex_;
    std::array<int, USB_CC_API_CMD_SP_TO_HS_MAX> resendCount_{};
};

}  // namespace earlink
