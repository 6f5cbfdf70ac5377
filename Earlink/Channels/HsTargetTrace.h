// The device trace channel of one headset base. The trace library writes the
// base's trace records through the log function installed for that base, so they
// land in "Log" beside the layer's own lines. The channel feeds mails to the
// library and rejects mails whose command version it does not know.
#pragma once

#include "Earlink/Channels/HsChannel.h"
#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "UsbProtocols/TargetTraceVeneer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace earlink {

// Texts of the trace library's values: the library's own.
inline std::string description(UsbPcLogApiMailTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbPcLogApiCmdTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbPcLogApiErrTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbPcLogApiStatusTypeVeneer value) { return usbprotocols::description(value); }
inline std::string description(UsbPcLogApiTraceLevelTypeVeneer value) { return usbprotocols::description(value); }

class TargetTraceWrapper {
public:
    TargetTraceWrapper() = delete;

    using MailResult = std::pair<UsbPcLogApiStatusTypeVeneer, std::vector<std::uint8_t>>;

    static UsbPcLogApiStatusTypeVeneer handleIncomingMail(const std::string& deviceId, const std::uint8_t* data,
                                                          std::uint32_t size, UsbPcLogApiMailTypeVeneer& mailType,
                                                          UsbPcLogApiCmdTypeVeneer& cmd, UsbPcLogApiErrTypeVeneer& err);
    static UsbPcLogApiStatusTypeVeneer getRejMailSize(const std::string& deviceId, UsbPcLogApiErrTypeVeneer err,
                                                      std::uint32_t& size);
    static UsbPcLogApiStatusTypeVeneer getErrorType(const std::string& deviceId, const std::uint8_t* data,
                                                    std::uint32_t size, UsbPcLogApiErrTypeVeneer& errorCode);
    static MailResult generateCommandRejectMail(const std::string& deviceId, UsbPcLogApiCmdTypeVeneer cmd,
                                                UsbPcLogApiErrTypeVeneer errorCode, std::uint32_t mailSize);
    static void setLogCallBackFunction(const std::string& deviceId, UsbLogCallback loggingCallback);
};

// Made with `create`, which installs the layer's log function for the base's
// trace records at once.
class HsTargetTrace : public HsChannel<HsTargetTrace> {
public:
    static constexpr const char* kChannelName = "HsTargetTrace";

    // Registers the mail handler; always 0.
    virtual UsbPcLogApiStatusTypeVeneer selectDevice();
    virtual void deselectDevice();

    // The mail-received handler (registry callback queue).
    virtual void onTargetMail(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail);
    virtual UsbPcLogApiStatusTypeVeneer sendCommandReject(UsbPcLogApiCmdTypeVeneer cmd, UsbPcLogApiErrTypeVeneer err);

protected:
    friend class HsChannel<HsTargetTrace>;
    explicit HsTargetTrace(std::shared_ptr<HeadsetHIDDevice> device);
};

}  // namespace earlink
