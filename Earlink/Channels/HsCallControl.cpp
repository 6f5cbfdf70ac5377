/*
 * Sends call commands such as ring, mute and hold to a headset over its HID device and reports the
 * headset's answers to observers. A command method goes through sendNew to
 * sendCallControlIndication, which leaves sizing, building and sending the mail to
 * sendOutboundMail. Once selectDevice has registered the handlers, onMailFromHs decodes incoming
 * mails and notifies the observers or, for a reject, calls handleCcApiCmdRej. A command rejected
 * for its version is sent again a limited number of times; the counter per command, guarded by
 * resendMutex_, links both directions and is reset by a new command or a response.
 */
#include "Earlink/Channels/HsCallControl.h"

#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"

#include "Earlink/Channels/ChannelMail.h"

namespace earlink {

// ---------------------------------------------------------------------------
// CallControlWrapper

namespace {

// The statuses that the shared mail helpers have to tell apart, with the function that turns a
// status into text. They are matched by position, so keep the order.
const MailStatusCodes<UsbCcApiStatusTypeVeneer> kCodes{USB_CC_API_STATUS_SUCCESS, USB_CC_API_STATUS_MAILSIZE_WRONG,
                                                       USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL,
                                                       USB_CC_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED, description};

}  // namespace

// cmd is a plain byte; the command enumeration that sendCallControlIndication passes converts to
// it implicitly.
UsbCcApiStatusTypeVeneer CallControlWrapper::getMailSize(const std::string& deviceId, UsbCcApiMailTypeVeneer mailType,
                                                         std::uint8_t cmd, std::uint32_t& size) {
    return CallControlVeneer::GetMailSize(deviceId.c_str(), libraryLogCallback, mailType, cmd, size);
}

// Builds the mail that carries a call id. Commands that belong to no call pass 0.
CallControlWrapper::MailResult CallControlWrapper::generateCcCommandIndicationMail(const std::string& deviceId,
                                                                                   UsbCcApiCmdSpToHsTypeVeneer cmd,
                                                                                   std::uint32_t mailSize,
                                                                                   std::uint64_t callId) {
    // The buffer comes from buildMailGuarded, so the lambda only has it filled and returns the
    // library's status.
    return buildMailGuarded(USB_CC_API_STATUS_UNEXPECTED_ERROR, [&](std::vector<std::uint8_t>& buffer) {
        return CallControlVeneer::GenerateCcCommandIndicationMail(deviceId.c_str(), libraryLogCallback, cmd, buffer,
                                                                  mailSize, callId);
    });
}

// Same steps as above for a mail without a call id.
CallControlWrapper::MailResult CallControlWrapper::generateCommandIndicationMail(const std::string& deviceId,
                                                                                 UsbCcApiCmdSpToHsTypeVeneer cmd,
                                                                                 std::uint32_t mailSize) {
    return buildMailGuarded(USB_CC_API_STATUS_UNEXPECTED_ERROR, [&](std::vector<std::uint8_t>& buffer) {
        return CallControlVeneer::GenerateCommandIndicationMail(deviceId.c_str(), libraryLogCallback, cmd, buffer,
                                                                mailSize);
    });
}

// The size is not limited here, so the caller must not give more than the data holds; onMailFromHs
// passes the mail's own size. Which enumeration cmd belongs to depends on mailType: the headset's
// commands for a request, the commands sent to the headset for a response or a reject.
UsbCcApiStatusTypeVeneer CallControlWrapper::handleIncomingMail(const std::string& deviceId, const std::uint8_t* data,
                                                                std::uint32_t size, UsbCcApiMailTypeVeneer& mailType,
                                                                std::uint8_t& cmd, std::uint64_t& callId,
                                                                UsbCcApiErrTypeVeneer& err) {
    return CallControlVeneer::HandleIncomingMail(deviceId.c_str(), libraryLogCallback, data, size, mailType, cmd,
                                                 callId, err);
}

// Reads the reason out of a reject mail. It gets the raw mail again, so handleCcApiCmdRej needs
// the bytes and not just the decoded command.
UsbCcApiStatusTypeVeneer CallControlWrapper::getErrorType(const std::string& deviceId, const std::uint8_t* data,
                                                          std::uint32_t size, UsbCcApiErrTypeVeneer& errorCode) {
    return CallControlVeneer::GetErrorType(deviceId.c_str(), libraryLogCallback, data, size, errorCode);
}

// Takes the error code and not the command, unlike getMailSize above.
UsbCcApiStatusTypeVeneer CallControlWrapper::getRejMailSize(const std::string& deviceId, UsbCcApiErrTypeVeneer err,
                                                            std::uint32_t& size) {
    return CallControlVeneer::GetRejMailSize(deviceId.c_str(), libraryLogCallback, err, size);
}

// The library wants command and error code first, then the buffer and its size.
CallControlWrapper::MailResult CallControlWrapper::generateCommandRejectMail(const std::string& deviceId,
                                                                             UsbCcApiCmdHsToSpTypeVeneer cmd,
                                                                             UsbCcApiErrTypeVeneer errorCode,
                                                                             std::uint32_t mailSize) {
    return buildMailGuarded(USB_CC_API_STATUS_UNEXPECTED_ERROR, [&](std::vector<std::uint8_t>& buffer) {
        return CallControlVeneer::GenerateCommandRejectMail(deviceId.c_str(), libraryLogCallback, cmd, errorCode,
                                                            buffer, mailSize);
    });
}

// ---------------------------------------------------------------------------
// HsCallControl

HsCallControl::HsCallControl(std::shared_ptr<HeadsetHIDDevice> device) : HsObservedChannel(std::move(device)) {}

// Incoming mails and send errors reach this channel through the two handlers registered here. The
// result is success on every call and has the configuration library's status type, not the call
// control type that the commands return.
UsbCfgApiStatusTypeVeneer HsCallControl::selectDevice() {
    FunctionTrace trace(logger(), "selectDevice()");
    registerHandlers(HidDeviceCallbackPurpose::callControl, &HsCallControl::onMailFromHs, &HsCallControl::onSendError);
    return USB_CFG_API_STATUS_SUCCESS;
}

void HsCallControl::deselectDevice() {
    FunctionTrace trace(logger(), "deselectDevice()");
    // Must name the same purpose as selectDevice, because the handlers were registered under it.
    unregisterHandlers(HidDeviceCallbackPurpose::callControl, true);
}

// headsetEvent carries a command number, and callbackType tells how to read it: for
// MMI_REQUEST_FROM_HS it is a command from the headset, for CMD_RESPONSE and CMD_REJECT one that
// was sent to the headset.
void HsCallControl::notifyObservers(UsbCcApiCallBackTypeVeneer callbackType, std::int64_t headsetEvent,
                                    std::uint64_t callId) {
    observerList_.notify([&](HsCallControlObserver& observer) {
        observer.callControlCallback(*this, callbackType, headsetEvent, callId);
    });
}

void HsCallControl::onSendError(const std::shared_ptr<HeadsetHIDDevice>& device, HeadsetHIDDeviceErrorCode error) {
    // A send error ends in the log; it is neither retried nor reported to the observers here.
    logSendError(logger(), device, *selectedDevice_, error);
}

// Commands ------------------------------------------------------------------

UsbCcApiStatusTypeVeneer HsCallControl::ringOn(std::uint64_t callId) {
    // The returned status covers only this side's work on the mail. Whether the headset carried
    // the command out arrives later, as a CMD_RESPONSE or CMD_REJECT notification; this holds for
    // the other commands too.
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_RING_ON);
}
UsbCcApiStatusTypeVeneer HsCallControl::ringOff(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_RING_OFF);
}
UsbCcApiStatusTypeVeneer HsCallControl::hookOff(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_HOOK_OFF);
}
UsbCcApiStatusTypeVeneer HsCallControl::hookOn(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_HOOK_ON);
}
UsbCcApiStatusTypeVeneer HsCallControl::muteOn(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_MUTE_ON);
}
UsbCcApiStatusTypeVeneer HsCallControl::muteOff(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_MUTE_OFF);
}
UsbCcApiStatusTypeVeneer HsCallControl::hold(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_HOLD_ON);
}
UsbCcApiStatusTypeVeneer HsCallControl::retrieve(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_HOLD_OFF);
}
// Music commands and the ping belong to no call and use call id 0; resendCcApiCmdInd has to keep
// to the same rule.
UsbCcApiStatusTypeVeneer HsCallControl::musicOn() { return sendNew(0, USB_CC_API_CMD_SP_TO_HS_MUSIC_ON); }
UsbCcApiStatusTypeVeneer HsCallControl::musicPaused() { return sendNew(0, USB_CC_API_CMD_SP_TO_HS_MUSIC_PAUSED); }
UsbCcApiStatusTypeVeneer HsCallControl::musicOff() { return sendNew(0, USB_CC_API_CMD_SP_TO_HS_MUSIC_OFF); }
UsbCcApiStatusTypeVeneer HsCallControl::ping() { return sendNew(0, USB_CC_API_CMD_SP_TO_HS_PING); }

UsbCcApiStatusTypeVeneer HsCallControl::sendNew(std::uint64_t callId, UsbCcApiCmdSpToHsTypeVeneer cmd) {
    // A new command gets the full number of resends, whatever happened to earlier ones. Resends
    // must not come through here, or the count would start again each time and the limit would not
    // be reached.
    clearResends(cmd);
    return sendCallControlIndication(callId, cmd);
}

bool HsCallControl::takeResend(std::uint8_t cmd) {
    // cmd comes from a received mail and can be any byte, so it is checked before it serves as an
    // index. Refusing it makes handleCcApiCmdRej treat the command as given up.
    if (cmd >= resendCount_.size()) return false;
    // Test and increment share one lock, so two threads cannot both take the last resend.
    std::lock_guard lock(resendMutex_);
    if (resendCount_[cmd] >= kMaxVersionResends) return false;
    ++resendCount_[cmd];
    return true;
}

void HsCallControl::clearResends(std::uint8_t cmd) {
    // A response may carry a number outside the table; there is no count to reset for it.
    if (cmd >= resendCount_.size()) return;
    std::lock_guard lock(resendMutex_);
    resendCount_[cmd] = 0;
}

// Serves both new commands and resends, so it must leave the resend count alone.
UsbCcApiStatusTypeVeneer HsCallControl::sendCallControlIndication(std::uint64_t callId,
                                                                  UsbCcApiCmdSpToHsTypeVeneer cmd) {
    const auto& log = logger();
    const std::string serial = selectedDevice_->serialNumber();
    const std::string cmdText = description(cmd);
    // The callbacks refer to the local serial, text and call id, so they are valid only until this
    // function returns. sentAsTrace is set for the ping alone, which is sent too often for the
    // normal log.
    return sendOutboundMail(
        log, *selectedDevice_, kCodes,
        {.function = "sendCallControlIndication",
         .command = cmdText,
         .mailName = "USB_CC_API_SP_COMMAND_IND",
         .sizeWithColon = true,
         .sentAsTrace = cmd == USB_CC_API_CMD_SP_TO_HS_PING,
         .size =
             [&](std::uint32_t& size) {
                 return CallControlWrapper::getMailSize(serial, PC_USB_CC_API_SP_COMMAND_IND, cmd, size);
             },
         .sizeFailed =
             [&](UsbCcApiStatusTypeVeneer status) {
                 log.warning("Getting mail size for cmd {} failed with error {}", cmdText, description(status));
             },
         .sizeZero = [&] { log.warning("Invalid mail size for cmd {}", cmdText); },
         .build =
             [&](std::uint32_t size) {
                 // The call id enters the mail here; the size was asked for without it.
                 return CallControlWrapper::generateCcCommandIndicationMail(serial, cmd, size, callId);
             },
         .built = [&] { log.trace("CommandIndicationMail generated: {}", description(USB_CC_API_STATUS_SUCCESS)); }});
}

// Inbound -------------------------------------------------------------------

void HsCallControl::onMailFromHs(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail) {
    const auto& log = logger();
    // Falls back to the selected device when the handler is called without one, so the log and the
    // library still get a serial number.
    const std::string serial = device ? device->serialNumber() : selectedDevice_->serialNumber();
    log.trace("Entering function: onMailFromHs(), device = {}", serial);
    // Has to come before decoding, which takes the raw pointer and trusts the size given with it.
    if (!isInboundMailSizeValid(mail)) {
        log.warning("Received invalid data on USB from device {}. Data size is {} - Discarding data", serial,
                    mail.size());
        log.trace("Leaving function: onMailFromHs()");
        return;
    }
    const auto size = static_cast<std::uint32_t>(mail.size());
    // Starting values for the decoder's outputs. Should mailType be left untouched, the switch
    // below ends in its default branch and no observer is told anything.
    UsbCcApiMailTypeVeneer mailType = PC_USB_CC_API_INVALID_COMMAND;
    std::uint8_t cmd = 255;
    std::uint64_t callId = 0;
    UsbCcApiErrTypeVeneer err = USB_CC_API_ERR_UNEXPECTED_ERROR;
    auto status = CallControlWrapper::handleIncomingMail(serial, mail.data(), size, mailType, cmd, callId, err);
    // The callback answers the headset with a COMMAND_VERSION_UNKNOWN reject and logs if that
    // fails. It uses the cmd filled in by the decoding above, read as a headset command. The
    // switch is entered only when passDecodedMail returns true.
    if (passDecodedMail(log, status, kCodes, [&] {
            logVersionRejectFailed(log,
                                   sendCommandReject(static_cast<UsbCcApiCmdHsToSpTypeVeneer>(cmd),
                                                     USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN),
                                   kCodes);
        })) {
        switch (mailType) {
            // The mail itself goes along because the reason for the reject still has to be read
            // from its bytes.
            case PC_USB_CC_API_COMMAND_REJ: handleCcApiCmdRej(selectedDevice_, mail, size, cmd, callId); break;
            case PC_USB_CC_API_HS_COMMAND_REQ:
                log.info("USB_CC_API_SP_COMMAND_REQ-->{} received from headset {} ({})",
                         description(static_cast<UsbCcApiCmdHsToSpTypeVeneer>(cmd)), selectedDevice_->deviceType(),
                         serial);
                // The request is only passed on: no answer is sent from here, so acting on it is
                // left to the observers.
                notifyObservers(USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, cmd, callId);
                break;
            case PC_USB_CC_API_SP_COMMAND_RES:
                // The answer to the ping every few seconds is for debugging only.
                if (cmd == USB_CC_API_CMD_SP_TO_HS_PING)
                    log.debug("USB_CC_API_SP_COMMAND_RES-->{} received from headset {} ({})",
                              description(static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd)), selectedDevice_->deviceType(),
                              serial);
                else
                    log.info("USB_CC_API_SP_COMMAND_RES-->{} received from headset {} ({})",
                             description(static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd)), selectedDevice_->deviceType(),
                             serial);
                // The headset has carried the command out: a later version reject
                // of it starts a new round of resends.
                clearResends(cmd);
                // cmd is the number of the command being answered and callId comes from the
                // decoded mail, so observers can match the answer to a call.
                notifyObservers(USB_CC_API_CALLBACK_CMD_RESPONSE, cmd, callId);
                break;
            default: log.trace("Unexpected mail type: {}", description(mailType)); break;
        }
    }
    log.trace("Leaving function: onMailFromHs()");
}

// Acts on the reason given in the mail: a version reject leads to a resend while resends are left,
// and the two other known reasons go to the observers at once. With a limit of 3, the first three
// version rejects of a command each cause a resend; the fourth sets its count back to 0 and is
// reported as CMD_REJECT.
void HsCallControl::handleCcApiCmdRej(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail,
                                      std::uint32_t size, std::uint8_t cmd, std::uint64_t callId) {
    const auto& log = logger();
    const std::string serial = device->serialNumber();
    const std::string cmdText = description(static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd));
    log.trace("Entering function: handleCcApiCmdRej(), cmd = {}, serialNumber = {}", cmdText, serial);
    // ERR_MAX has no case below, so a reason the library leaves unset falls to the default branch.
    UsbCcApiErrTypeVeneer reason = USB_CC_API_ERR_MAX;
    // If the reason cannot be read, nothing is resent and the observers are not told.
    if (CallControlWrapper::getErrorType(serial, mail.data(), size, reason) == USB_CC_API_STATUS_SUCCESS) {
        switch (reason) {
            case USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN:
                log.info("USB_CC_API_COMMAND_REJ--COMMAND_VERSION_UNKNOWN (Cmd: {}) received from headset {} ({})",
                         cmdText, device->deviceType(), serial);
                // Asking also uses up one resend, so call this exactly once per reject.
                if (takeResend(cmd)) {
                    resendCcApiCmdInd(cmd, callId);
                } else {
                    // A headset that keeps rejecting would otherwise be sent the
                    // command forever; let the observers know it was not carried out.
                    log.warning(
                        "USB_CC_API_COMMAND_REJ-->COMMAND_VERSION_UNKNOWN (Cmd: {}) after {} resends, giving up",
                        cmdText, kMaxVersionResends);
                    // Done before the observers are told, so the next version reject of this
                    // command is counted from 0 again.
                    clearResends(cmd);
                    notifyObservers(USB_CC_API_CALLBACK_CMD_REJECT, cmd, callId);
                }
                break;
            case USB_CC_API_ERR_UNKNOWN_COMMAND:
                log.warning("USB_CC_API_COMMAND_REJ-->UNKNOWN_COMMAND (Cmd: {}) received from headset {} ({})", cmdText,
                            device->deviceType(), serial);
                // Sending the same command again would not help a headset that does not know it,
                // so the reject is reported without using the resend count.
                notifyObservers(USB_CC_API_CALLBACK_CMD_REJECT, cmd, callId);
                break;
            case USB_CC_API_ERR_UNEXPECTED_ERROR:
                log.warning("USB_CC_API_COMMAND_REJ-->UNEXPECTED_ERROR (Cmd: {}) received from headset {} ({})",
                            cmdText, device->deviceType(), serial);
                notifyObservers(USB_CC_API_CALLBACK_CMD_REJECT, cmd, callId);
                break;
            // Other reasons end here without a resend or a notification.
            default: break;
        }
    }
    log.trace("Leaving function: handleCcApiCmdRej()");
}

// Sends the command once more with the call id from the reject. It goes directly to
// sendCallControlIndication, so the count taken by takeResend stays in force. The status of the
// send is not used.
void HsCallControl::resendCcApiCmdInd(std::uint8_t cmd, std::uint64_t callId) {
    const auto& log = logger();
    log.trace("Entering function: resendCcApiCmdInd(), cmd = {}, callId = {}",
              description(static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd)), callId);
    const auto command = static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd);
    // Relies on the order of the enumeration: call commands lie from RING_ON to HOLD_OFF, those
    // without a call from MUSIC_ON to PING. A number outside both ranges sends nothing, so a new
    // command needs a place in one of them.
    if (cmd >= USB_CC_API_CMD_SP_TO_HS_RING_ON && cmd <= USB_CC_API_CMD_SP_TO_HS_HOLD_OFF) {
        sendCallControlIndication(callId, command);
    } else if (cmd >= USB_CC_API_CMD_SP_TO_HS_MUSIC_ON && cmd <= USB_CC_API_CMD_SP_TO_HS_PING) {
        // The id from the mail is replaced by 0, the value these commands were first sent with.
        sendCallControlIndication(0, command);
    }
    log.trace("Leaving function: resendCcApiCmdInd()");
}

// Tells the headset that one of its own commands was refused, so cmd is of the headset's
// enumeration. onMailFromHs uses it for commands with an unsupported version.
UsbCcApiStatusTypeVeneer HsCallControl::sendCommandReject(UsbCcApiCmdHsToSpTypeVeneer cmd, UsbCcApiErrTypeVeneer err) {
    const auto& log = logger();
    const std::string serial = selectedDevice_->serialNumber();
    const std::string cmdText = description(cmd);
    // Takes the same route as an outgoing command, but size and contents come from the reject
    // functions of the wrapper. The fields are designated initializers and must stay in the order
    // in which the structure declares them.
    return sendOutboundMail(
        log, *selectedDevice_, kCodes,
        {.function = "sendCommandReject",
         .command = cmdText,
         .mailName = "USB_CC_API_SP_COMMAND_REJ",
         .size = [&](std::uint32_t& size) { return CallControlWrapper::getRejMailSize(serial, err, size); },
         .sizeFailed =
             [&](UsbCcApiStatusTypeVeneer status) {
                 // The error code comes first because the size was asked for by error code; the
                 // command is added for the log only.
                 log.warning("Getting reject mail size for err/cmd {}/{} failed with error {}", description(err),
                             cmdText, description(status));
             },
         .sizeZero = [&] { log.warning("Invalid reject mail size for err/cmd: {}/{}", description(err), cmdText); },
         .build =
             [&](std::uint32_t size) { return CallControlWrapper::generateCommandRejectMail(serial, cmd, err, size); },
         .built =
             [&] {
                 log.trace("CommandRejectMail {} generated: {}", description(err),
                           description(USB_CC_API_STATUS_SUCCESS));
             }});
}

}  // namespace earlink
