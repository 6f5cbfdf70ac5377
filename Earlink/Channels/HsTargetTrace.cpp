/*
 * Takes USB mails of the trace channel from a headset base, has the trace library decode them, and
 * answers with a reject mail when the command version is not known. The wrapper functions hold no
 * state and forward to the library with a device id; the channel holds the device. selectDevice()
 * registers onTargetMail(), which checks the size, decodes, and calls sendCommandReject() where
 * needed. The decoded mail type is not acted on here, since the library's output arrives through
 * the log callback.
 */
#include "Earlink/Channels/HsTargetTrace.h"

#include "Earlink/Channels/ChannelMail.h"
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"
#include "Gearbase/Hex.h"

namespace earlink {

namespace {

// The initialisers go by position: success, wrong mail size, unsuccessful command, unsupported
// version, then the text function. The type of that last field picks one overload of description.
const MailStatusCodes<UsbPcLogApiStatusTypeVeneer> kCodes{
    USB_PC_LOG_API_STATUS_SUCCESS, USB_PC_LOG_API_STATUS_MAILSIZE_WRONG, USB_PC_LOG_API_STATUS_COMMAND_UNSUCCESSFULL,
    USB_PC_LOG_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED, description};

}  // namespace

// ---------------------------------------------------------------------------
// TargetTraceWrapper

UsbPcLogApiStatusTypeVeneer TargetTraceWrapper::handleIncomingMail(const std::string& deviceId,
                                                                   const std::uint8_t* data, std::uint32_t size,
                                                                   UsbPcLogApiMailTypeVeneer& mailType,
                                                                   UsbPcLogApiCmdTypeVeneer& cmd,
                                                                   UsbPcLogApiErrTypeVeneer& err) {
    return TargetTraceVeneer::HandleIncomingMail(deviceId.c_str(), libraryLogCallback, data, size, mailType, cmd, err);
}

// The byte count comes back through size and the outcome as the return value, so size is usable
// only with a success status. generateCommandRejectMail() needs the same err that was asked for
// here.
UsbPcLogApiStatusTypeVeneer TargetTraceWrapper::getRejMailSize(const std::string& deviceId,
                                                               UsbPcLogApiErrTypeVeneer err, std::uint32_t& size) {
    return TargetTraceVeneer::GetRejMailSize(deviceId.c_str(), libraryLogCallback, err, size);
}

UsbPcLogApiStatusTypeVeneer TargetTraceWrapper::getErrorType(const std::string& deviceId, const std::uint8_t* data,
                                                             std::uint32_t size, UsbPcLogApiErrTypeVeneer& errorCode) {
    return TargetTraceVeneer::GetErrorType(deviceId.c_str(), libraryLogCallback, data, size, errorCode);
}

TargetTraceWrapper::MailResult TargetTraceWrapper::generateCommandRejectMail(const std::string& deviceId,
                                                                             UsbPcLogApiCmdTypeVeneer cmd,
                                                                             UsbPcLogApiErrTypeVeneer errorCode,
                                                                             std::uint32_t mailSize) {
    // The lambda fills a buffer supplied by buildMailGuarded(), and the caller gets status and
    // bytes together as a MailResult.
    return buildMailGuarded(USB_PC_LOG_API_STATUS_UNEXPECTED_ERROR, [&](std::vector<std::uint8_t>& buffer) {
        return TargetTraceVeneer::GenerateCommandRejectMail(deviceId.c_str(), libraryLogCallback, cmd, errorCode,
                                                            buffer, mailSize);
    });
}

void TargetTraceWrapper::setLogCallBackFunction(const std::string& deviceId, UsbLogCallback loggingCallback) {
    TargetTraceVeneer::SetLogCallBackFunction(deviceId.c_str(), loggingCallback);
}

// ---------------------------------------------------------------------------
// HsTargetTrace

HsTargetTrace::HsTargetTrace(std::shared_ptr<HeadsetHIDDevice> device) : HsChannel(std::move(device)) {
    // The serial is read from selectedDevice_ because device was given up with std::move above.
    // The pointer is used unchecked, so a channel needs a device from the start. Being in the
    // constructor, this puts the log function in place before selectDevice() can let mails in.
    TargetTraceWrapper::setLogCallBackFunction(selectedDevice_->serialNumber(), libraryLogCallback);
}

UsbPcLogApiStatusTypeVeneer HsTargetTrace::selectDevice() {
    FunctionTrace trace(logger(), "selectDevice()");
    registerHandlers(HidDeviceCallbackPurpose::targetTrace, &HsTargetTrace::onTargetMail);
    return USB_PC_LOG_API_STATUS_SUCCESS;
}

void HsTargetTrace::deselectDevice() {
    FunctionTrace trace(logger(), "deselectDevice()");
    // The false goes with selectDevice(), which registers no send-error handler; HsUpdateStatus
    // registers one and passes true.
    unregisterHandlers(HidDeviceCallbackPurpose::targetTrace, false);
}

void HsTargetTrace::onTargetMail(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail) {
    const auto& log = logger();
    // The handler accepts a null device; the channel's own device then supplies the serial and
    // type for the logs and the library.
    const auto& base = device ? device : selectedDevice_;
    const std::string serial = base->serialNumber();
    log.trace("Entering function: onTargetMail(), device = {}", serial);
    // A mail refused for its size ends here, before its bytes reach the library.
    if (!isInboundMailSizeValid(mail)) {
        log.warning("Received invalid data on USB from device {} ({}). Data size is: {} - discarding data.",
                    base->deviceType(), serial, mail.size());
        log.trace("Leaving function: onTargetMail()");
        return;
    }
    log.trace("Data received from: {} ({})", base->deviceType(), serial);
    log.trace("Data: {}", HexDump{mail});
    // Starting values for the library to overwrite. Of the three only cmd is used afterwards, by
    // the reject lambda, which captures it by reference and so sees the decoded command.
    UsbPcLogApiMailTypeVeneer mailType = PC_USB_PC_LOG_API_INVALID_COMMAND;
    UsbPcLogApiCmdTypeVeneer cmd = USB_PC_LOG_API_CMD_MAX;
    UsbPcLogApiErrTypeVeneer err = USB_PC_LOG_ERR_UNEXPECTED_ERROR;
    auto status = TargetTraceWrapper::handleIncomingMail(serial, mail.data(), static_cast<std::uint32_t>(mail.size()),
                                                         mailType, cmd, err);
    passDecodedMail(log, status, kCodes, [&] {
        // A failed reject is only logged, as this handler returns nothing that could carry a
        // status.
        auto rejectStatus = sendCommandReject(cmd, USB_PC_LOG_ERR_COMMAND_VERSION_UNKNOWN);
        if (rejectStatus != USB_PC_LOG_API_STATUS_SUCCESS) {
            log.error("Cannot send the command version unknown reject message to headset {} ({}), {}",
                      base->deviceType(), serial, description(rejectStatus));
        }
    });
    log.trace("Leaving function: onTargetMail()");
}

UsbPcLogApiStatusTypeVeneer HsTargetTrace::sendCommandReject(UsbPcLogApiCmdTypeVeneer cmd,
                                                             UsbPcLogApiErrTypeVeneer err) {
    const auto& log = logger();
    const std::string serial = selectedDevice_->serialNumber();
    const std::string cmdText = description(cmd);
    // The hooks capture locals by reference, so they may run only during this call. The size hook
    // delivers the byte count that build takes, and both must use the same err.
    return sendOutboundMail(
        log, *selectedDevice_, kCodes,
        {.function = "sendCommandReject",
         .command = cmdText,
         .mailName = "PC_USB_PC_LOG_API_COMMAND_REJ",
         .size = [&](std::uint32_t& size) { return TargetTraceWrapper::getRejMailSize(serial, err, size); },
         .sizeFailed =
             [&](UsbPcLogApiStatusTypeVeneer status) {
                 log.warning("Getting reject mail size for err/cmd {}/{} failed with error: err/cmd, error {}",
                             description(err), cmdText, description(status));
             },
         .sizeZero = [&] { log.warning("Invalid reject mail size for err/cmd {}/{}", description(err), cmdText); },
         .build =
             [&](std::uint32_t size) { return TargetTraceWrapper::generateCommandRejectMail(serial, cmd, err, size); },
         .built =
             [&] {
                 log.trace("CommandRejectMail {} generated: {}", description(err),
                           description(USB_PC_LOG_API_STATUS_SUCCESS));
             }});
}

}  // namespace earlink
