/*
 * Receives the headset's requests as USB mails, tries to confirm them to the base, and tells the
 * observers. selectDevice() registers onMailFromHs() and onSendError(); a mail then has to pass
 * the size check and the library's decoder before the switch on its type. A request is answered
 * with the call id it brought and then handed on, while a reject from the base is only logged by
 * handleUsApiCmdRej(). Commands travel as raw bytes and are cast to the enum only for log texts.
 * Outgoing mails go to selectedDevice_, whichever device the handler was given.
 */
#include "Earlink/Channels/HsUpdateStatus.h"

#include "Earlink/Channels/ChannelMail.h"
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"

namespace earlink {

// ---------------------------------------------------------------------------
// UpdateStatusWrapper

namespace {

// Both senders below pass this id, so confirm and reject mails go out under the same program.
constexpr std::uint8_t kUpdateStatusProgId = 2;

// Shared by the decode check, the reject logging and both senders, so they judge success and
// failure by the same values.
const MailStatusCodes<UsbUsApiStatusTypeVeneer> kCodes{USB_US_API_STATUS_SUCCESS, USB_US_API_STATUS_MAILSIZE_WRONG,
                                                       USB_US_API_STATUS_COMMAND_UNSUCCESSFULL,
                                                       USB_US_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED, description};

}  // namespace

// mailType, cmd, callId and err are results, written through the references. The caller has to
// keep callId, because the confirm mail sends it back.
UsbUsApiStatusTypeVeneer UpdateStatusWrapper::handleIncomingMail(const std::string& deviceId, const std::uint8_t* data,
                                                                 std::uint32_t size, UsbUsApiMailTypeVeneer& mailType,
                                                                 std::uint8_t& cmd, std::uint64_t& callId,
                                                                 UsbUsApiErrTypeVeneer& err) {
    return UpdateStatusVeneer::HandleIncomingMail(deviceId.c_str(), libraryLogCallback, data, size, mailType, cmd,
                                                  callId, err);
}

// The size is asked for by mail type and command here, while getRejMailSize() sizes a reject from
// its error code alone.
UsbUsApiStatusTypeVeneer UpdateStatusWrapper::getMailSize(const std::string& deviceId, UsbUsApiMailTypeVeneer mailType,
                                                          std::uint8_t cmd, std::uint32_t& size) {
    return UpdateStatusVeneer::GetMailSize(deviceId.c_str(), libraryLogCallback, mailType, cmd, size);
}

UsbUsApiStatusTypeVeneer UpdateStatusWrapper::getRejMailSize(const std::string& deviceId, UsbUsApiErrTypeVeneer err,
                                                             std::uint32_t& size) {
    return UpdateStatusVeneer::GetRejMailSize(deviceId.c_str(), libraryLogCallback, err, size);
}

// Takes the raw mail again: handleUsApiCmdRej() gets the reject's error from these bytes and not
// from the err of the first decode.
UsbUsApiStatusTypeVeneer UpdateStatusWrapper::getErrorType(const std::string& deviceId, const std::uint8_t* data,
                                                           std::uint32_t size, UsbUsApiErrTypeVeneer& errorCode) {
    return UpdateStatusVeneer::GetErrorType(deviceId.c_str(), libraryLogCallback, data, size, errorCode);
}

UpdateStatusWrapper::MailResult UpdateStatusWrapper::generateCommandConfirmMail(const std::string& deviceId,
                                                                                std::uint8_t cmd,
                                                                                std::uint32_t mailSize,
                                                                                std::uint64_t softphoneId) {
    // softphoneId is the call id of the request being confirmed; sendCommandConfirm() passes its
    // callId here.
    return buildMailGuarded(USB_US_API_STATUS_UNEXPECTED_ERROR, [&](std::vector<std::uint8_t>& buffer) {
        return UpdateStatusVeneer::GenerateCommandConfirmMail(deviceId.c_str(), libraryLogCallback, cmd, buffer,
                                                              mailSize, softphoneId);
    });
}

UpdateStatusWrapper::MailResult UpdateStatusWrapper::generateCommandRejectMail(const std::string& deviceId,
                                                                               std::uint8_t cmd,
                                                                               UsbUsApiErrTypeVeneer errorCode,
                                                                               std::uint32_t mailSize) {
    // errorCode and mailSize belong together: mailSize must be the size that getRejMailSize() gave
    // for this same error.
    return buildMailGuarded(USB_US_API_STATUS_UNEXPECTED_ERROR, [&](std::vector<std::uint8_t>& buffer) {
        return UpdateStatusVeneer::GenerateCommandRejectMail(deviceId.c_str(), libraryLogCallback, cmd, errorCode,
                                                             buffer, mailSize);
    });
}

// ---------------------------------------------------------------------------
// HsUpdateStatus

HsUpdateStatus::HsUpdateStatus(std::shared_ptr<HeadsetHIDDevice> device) : HsObservedChannel(std::move(device)) {}

UsbUsApiStatusTypeVeneer HsUpdateStatus::selectDevice() {
    FunctionTrace trace(logger(), "selectDevice()");
    registerHandlers(HidDeviceCallbackPurpose::updateStatus, &HsUpdateStatus::onMailFromHs,
                     &HsUpdateStatus::onSendError);
    return USB_US_API_STATUS_SUCCESS;
}

void HsUpdateStatus::deselectDevice() {
    FunctionTrace trace(logger(), "deselectDevice()");
    // The true matches selectDevice(), which registered a send-error handler besides the mail
    // handler.
    unregisterHandlers(HidDeviceCallbackPurpose::updateStatus, true);
}

// onMailFromHs() passes its raw command byte, widened to 64 bits, so from there the observers get
// a value from 0 to 255.
void HsUpdateStatus::notifyObservers(std::int64_t command) {
    observerList_.notify([&](HsUpdateStatusObserver& observer) { observer.updateStatusCallback(*this, command); });
}

void HsUpdateStatus::onSendError(const std::shared_ptr<HeadsetHIDDevice>& device, HeadsetHIDDeviceErrorCode error) {
    logSendError(logger(), device, *selectedDevice_, error);
}

void HsUpdateStatus::onMailFromHs(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail) {
    const auto& log = logger();
    // device may be null, and then the channel's own serial identifies the mail.
    const std::string serial = device ? device->serialNumber() : selectedDevice_->serialNumber();
    log.trace("Entering function: onMailFromHs(), device = {}", serial);
    // Checked before decoding, so the library is not given a mail whose size was refused.
    if (!isInboundMailSizeValid(mail)) {
        log.warning("Received invalid data on USB from device {}. Data size is {} - Discarding data", serial,
                    mail.size());
        log.trace("Leaving function: onMailFromHs()");
        return;
    }
    const auto size = static_cast<std::uint32_t>(mail.size());
    UsbUsApiMailTypeVeneer mailType = USB_US_API_INVALID_COMMAND;
    std::uint8_t cmd = 255;
    std::uint64_t callId = 0;
    UsbUsApiErrTypeVeneer err = USB_US_API_ERR_UNEXPECTED_ERROR;
    auto status = UpdateStatusWrapper::handleIncomingMail(serial, mail.data(), size, mailType, cmd, callId, err);
    // The result decides whether the mail is handled further; the lambda is the answer to an
    // unknown command version. It captures cmd by reference, so the reject names the command that
    // was decoded.
    if (passDecodedMail(log, status, kCodes, [&] {
            logVersionRejectFailed(log, sendCommandReject(cmd, USB_US_API_ERR_COMMAND_VERSION_UNKNOWN), kCodes);
        })) {
        switch (mailType) {
            case USB_US_API_HS_COMMAND_REQ: {
                log.info("USB_US_API_HS_COMMAND_REQ-->{} received from headset {} ({})",
                         description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(cmd)), selectedDevice_->deviceType(),
                         serial);
                // The confirm is sent before the observers are told, so their work cannot delay
                // it, and a failed confirm is logged without holding back the notification. For
                // example, cmd 1 with callId 42 is confirmed with 1 and 42, then the observers get
                // 1.
                auto confirmStatus = sendCommandConfirm(cmd, USB_US_API_HS_COMMAND_CFM, callId);
                if (confirmStatus != USB_US_API_STATUS_SUCCESS) {
                    log.error("Cannot send the command confirm message to headset, {}", description(confirmStatus));
                }
                notifyObservers(cmd);
                break;
            }
            // Nothing is sent back for a reject and the observers are not told. selectedDevice_ is
            // passed because the callee dereferences its device at once, while the handler's own
            // device may be null.
            case USB_US_API_COMMAND_REJ: handleUsApiCmdRej(selectedDevice_, mail, size, cmd); break;
            default: log.trace("Unexpected mail type: {}", description(mailType)); break;
        }
    }
    log.trace("Leaving function: onMailFromHs()");
}

// mailType is used only to ask for the size; the mail that gets built is a confirm in any case.
// The caller must therefore pass the confirm type, as onMailFromHs() does, or the size would
// belong to another kind of mail.
UsbUsApiStatusTypeVeneer HsUpdateStatus::sendCommandConfirm(std::uint8_t cmd, UsbUsApiMailTypeVeneer mailType,
                                                            std::uint64_t callId) {
    const auto& log = logger();
    const std::string serial = selectedDevice_->serialNumber();
    const std::string cmdText = description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(cmd));
    // The hooks refer to serial, cmdText and the parameters by reference, so they must not be kept
    // beyond this call.
    return sendOutboundMail(
        log, *selectedDevice_, kCodes,
        {.function = "sendCommandConfirm",
         .command = cmdText,
         .mailName = "USB_US_API_HS_COMMAND_CFM",
         .progId = kUpdateStatusProgId,
         .size = [&](std::uint32_t& size) { return UpdateStatusWrapper::getMailSize(serial, mailType, cmd, size); },
         .sizeFailed =
             [&](UsbUsApiStatusTypeVeneer status) {
                 log.warning("Getting mail size for cmd {} failed with error {}", cmdText, description(status));
             },
         .sizeZero = [&] { log.warning("Invalid mail size for cmd {}", cmdText); },
         .build =
             [&](std::uint32_t size) {
                 return UpdateStatusWrapper::generateCommandConfirmMail(serial, cmd, size, callId);
             },
         .built = [&] { log.trace("CommandConfirmationMail generated: {}", description(USB_US_API_STATUS_SUCCESS)); }});
}

// Returns the send status and leaves logging of a failure to the caller. err serves twice, for
// sizing and for building the mail, and the two uses must agree.
UsbUsApiStatusTypeVeneer HsUpdateStatus::sendCommandReject(std::uint8_t cmd, UsbUsApiErrTypeVeneer err) {
    const auto& log = logger();
    const std::string serial = selectedDevice_->serialNumber();
    const std::string cmdText = description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(cmd));
    return sendOutboundMail(
        log, *selectedDevice_, kCodes,
        {.function = "sendCommandReject",
         .command = cmdText,
         .mailName = "USB_US_API_COMMAND_REJ",
         .notSentName = "USB_US_API_COMMAND_REJUSB_US_API_COMMAND_REJ",
         .progId = kUpdateStatusProgId,
         .size = [&](std::uint32_t& size) { return UpdateStatusWrapper::getRejMailSize(serial, err, size); },
         .sizeFailed =
             [&](UsbUsApiStatusTypeVeneer status) {
                 log.warning("Getting reject mail size for err/cmd {}/{} failed with error {}", description(err),
                             cmdText, description(status));
             },
         .sizeZero = [&] { log.warning("Invalid reject mail size for err/cmd: {}/{}", description(err), cmdText); },
         .build =
             [&](std::uint32_t size) { return UpdateStatusWrapper::generateCommandRejectMail(serial, cmd, err, size); },
         .built =
             [&] {
                 log.trace("CommandRejectMail {} generated: {}", description(err),
                           description(USB_US_API_STATUS_SUCCESS));
             }});
}

// Logs why the base refused a mail and changes no channel state. device must not be null.
void HsUpdateStatus::handleUsApiCmdRej(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail,
                                       std::uint32_t size, std::uint8_t cmd) {
    const auto& log = logger();
    const std::string serial = device->serialNumber();
    const std::string cmdText = description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(cmd));
    log.trace("Entering function: handleUsApiCmdRej(), cmd = {}, serialNumber = {}", cmdText, serial);
    // err is looked at only if getErrorType() succeeds; otherwise just the entering and leaving
    // traces are written.
    UsbUsApiErrTypeVeneer err = USB_US_API_ERR_MAX;
    if (UpdateStatusWrapper::getErrorType(serial, mail.data(), size, err) == USB_US_API_STATUS_SUCCESS) {
        // An unknown version is logged as info, the other two named errors as warnings. Other
        // codes pass through default without a line.
        switch (err) {
            case USB_US_API_ERR_COMMAND_VERSION_UNKNOWN:
                log.info("USB_US_API_COMMAND_REJ--COMMAND_VERSION_UNKNOWN (Cmd: {}) received from headset {} ({})",
                         cmdText, device->deviceType(), serial);
                break;
            case USB_US_API_ERR_UNKNOWN_COMMAND:
                log.warning("USB_US_API_COMMAND_REJ-->UNKNOWN_COMMAND (Cmd: {}) received from headset {} ({})", cmdText,
                            device->deviceType(), serial);
                break;
            case USB_US_API_ERR_UNEXPECTED_ERROR:
                log.warning("USB_US_API_COMMAND_REJ-->UNEXPECTED_ERROR (Cmd: {}) received from headset {} ({})",
                            cmdText, device->deviceType(), serial);
                break;
            default: break;
        }
    }
    log.trace("Leaving function: handleCcApiCmdRej()");
}

}  // namespace earlink
