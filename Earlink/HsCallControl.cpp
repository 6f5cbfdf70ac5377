/*
 * Turns call-control operations such as ringing, hook, mute, hold and music into mails for one
 * headset, and the headset's mails into observer callbacks. An outgoing command runs through
 * sendNew to sendCallControlIndication, which asks the CC library for the mail size, has it build
 * the mail and writes it to selectedDevice_. Inbound mails reach onMailFromHs once selectDevice
 * has registered the callbacks, and may lead to a notification, a reject mail or a resend. Both
 * directions share resendCount_, kept per command under resendMutex_, which limits how often a
 * version-rejected command goes out again.
 */
#include "Earlink/HsCallControl.h"

#include "Earlink/HeadsetHIDDeviceMonitor.h"
#include "Earlink/HidDeviceCallbackPurpose.h"

#include <new>

namespace earlink {

// ---------------------------------------------------------------------------
// Texts

std::string description(UsbCcApiMailTypeVeneer value) {
    // There is no default label, so a compiler that checks enum switches can point out a new
    // enumerator without a case. A raw number that was cast to the enum and matches no case drops
    // out of the switch to the text below.
    switch (value) {
        case PC_USB_CC_API_INVALID_COMMAND: return "PC_USB_CC_API_INVALID_COMMAND";
        case PC_USB_CC_API_SP_COMMAND_IND: return "PC_USB_CC_API_SP_COMMAND_IND";
        case PC_USB_CC_API_SP_COMMAND_RES: return "PC_USB_CC_API_SP_COMMAND_RES";
        case PC_USB_CC_API_HS_COMMAND_REQ: return "PC_USB_CC_API_HS_COMMAND_REQ";
        case PC_USB_CC_API_HS_COMMAND_CFM: return "PC_USB_CC_API_HS_COMMAND_CFM";
        case PC_USB_CC_API_COMMAND_REJ: return "PC_USB_CC_API_COMMAND_REJ";
    }
    return fmt::format("ILLEGAL USB_CC_API MAIL TYPE: {}!", static_cast<unsigned>(value));
}

// The numeric value is the index into the table, so the strings must stand in the order of the
// enumerators, without gaps: RING_ON is entry 1, HOLD_OFF 8, PING 12. A new command has to go in
// at the same place in both, or the log names the wrong command from there on.
std::string description(UsbCcApiCmdSpToHsTypeVeneer value) {
    static const char* const names[] = {"API_REQUEST", "RING_ON",   "RING_OFF",     "HOOK_ON",   "HOOK_OFF",
                                        "MUTE_ON",     "MUTE_OFF",  "HOLD_ON",      "HOLD_OFF",  "MUSIC_ON",
                                        "MUSIC_PAUSED", "MUSIC_OFF", "PING",        "MAX"};
    const unsigned v = value;
    // The table has 14 entries, so 13 gives the MAX text and 14 the ILLEGAL one. Bytes from a mail
    // are cast to this enum without a range check, so the bound is what keeps the lookup inside
    // the table.
    if (v < std::size(names)) return std::string("USB_CC_API_CMD_SP_TO_HS_") + names[v];
    return fmt::format("ILLEGAL USB_CC_API_CMD_SP_TO_HS VALUE: {}!", v);
}

// The opposite direction has its own numbering: 1 is HOOK_OFF_REQ here but RING_ON in the table
// above. A command byte must be cast to the enum of its own direction before it is described.
std::string description(UsbCcApiCmdHsToSpTypeVeneer value) {
    static const char* const names[] = {"HOOK_ON_REQ",    "HOOK_OFF_REQ",    "REJECT_REQ",     "HOLD_REQ",
                                        "RETRIEVE_REQ",   "HOLD_ACCEPT_REQ", "END_ACCEPT_REQ", "CALL_SWAP_REQ",
                                        "REDIAL_REQ",     "MUTE_ON_REQ",     "MUTE_OFF_REQ",   "IGNORE_REQ",
                                        "PING_REQ",       "MAX"};
    const unsigned v = value;
    if (v < std::size(names)) return std::string("USB_CC_API_CMD_HS_TO_SP_") + names[v];
    return fmt::format("ILLEGAL USB_CC_API_CMD_HS_TO_SP VALUE: {}!", v);
}

std::string description(UsbCcApiErrTypeVeneer value) {
    switch (value) {
        case USB_CC_API_ERR_UNEXPECTED_ERROR: return "USB_CC_API_ERR_UNEXPECTED_ERROR";
        case USB_CC_API_ERR_UNKNOWN_COMMAND: return "USB_CC_API_ERR_UNKNOWN_COMMAND";
        case USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN: return "USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN";
        case USB_CC_API_ERR_MAX: return "USB_CC_API_ERR_MAX";
    }
    return fmt::format("ILLEGAL USB_CC_API_ERR VALUE: {}!", static_cast<unsigned>(value));
}

// Indexed by value as well: 6 gives COMMAND_VERSION_NOT_SUPPORTED, the status that onMailFromHs
// answers with a reject, and 11 is the first value shown as illegal. The spelling UNSUCCESSFULL
// matches the enumerator, so a search for the logged text finds the code.
std::string description(UsbCcApiStatusTypeVeneer value) {
    static const char* const names[] = {"SUCCESS",
                                        "REACHED_INVALID_CODE",
                                        "NULL_POINTER_RECEIVED",
                                        "WRONG_ALLOCATED_SIZE",
                                        "MAILSIZE_WRONG",
                                        "COMMAND_NOT_SUPPORTED",
                                        "COMMAND_VERSION_NOT_SUPPORTED",
                                        "UNEXPECTED_ERROR",
                                        "COMMAND_UNSUCCESSFULL",
                                        "CANNOT_FIND_DEVICE",
                                        "MAX"};
    const unsigned v = value;
    if (v < std::size(names)) return std::string("USB_CC_API_STATUS_") + names[v];
    return fmt::format("ILLEGAL USB_CC_API_STATUS VALUE: {}!", v);
}

std::string description(UsbCcApiCallBackTypeVeneer value) {
    switch (value) {
        case USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS: return "USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS";
        case USB_CC_API_CALLBACK_CMD_RESPONSE: return "USB_CC_API_CALLBACK_CMD_RESPONSE";
        case USB_CC_API_CALLBACK_CMD_REJECT: return "USB_CC_API_CALLBACK_CMD_REJECT";
    }
    return fmt::format("ILLEGAL USB_CC_API_CALLBACK VALUE: {}!", static_cast<unsigned>(value));
}

// ---------------------------------------------------------------------------
// CallControlWrapper

namespace {

// Runs one library build call on a fresh, empty buffer and pairs its status with the bytes. Only
// std::bad_alloc is turned into a status; any other exception passes through to the caller. The
// mail is returned whatever the status says, so callers must check the status before they use the
// bytes.
template <class Build>
CallControlWrapper::MailResult buildMail(Build&& build) {
    std::vector<std::uint8_t> buffer;
    // Left without a value because it is read only after build has returned one; the catch branch
    // returns before reaching that point.
    UsbCcApiStatusTypeVeneer status;
    try {
        status = build(buffer);
    } catch (const std::bad_alloc&) {
        return {USB_CC_API_STATUS_UNEXPECTED_ERROR, {}};
    }
    return {status, std::move(buffer)};
}

}  // namespace

// First half of a two-step protocol: the size obtained here is handed to the matching generate
// call for the same command. The result is valid only when the returned status is SUCCESS.
UsbCcApiStatusTypeVeneer CallControlWrapper::getMailSize(const std::string& deviceId, UsbCcApiMailTypeVeneer mailType,
                                                         std::uint8_t cmd, std::uint32_t& size) {
    return CallControlVeneer::GetMailSize(deviceId.c_str(), libraryLogCallback, mailType, cmd, size);
}

CallControlWrapper::MailResult CallControlWrapper::generateCcCommandIndicationMail(const std::string& deviceId,
                                                                                   UsbCcApiCmdSpToHsTypeVeneer cmd,
                                                                                   std::uint32_t mailSize,
                                                                                   std::uint64_t callId) {
    // Capturing by reference is fine because buildMail calls the lambda before it returns, while
    // deviceId and the other parameters still exist.
    return buildMail([&](std::vector<std::uint8_t>& buffer) {
        return CallControlVeneer::GenerateCcCommandIndicationMail(deviceId.c_str(), libraryLogCallback, cmd, buffer,
                                                                  mailSize, callId);
    });
}

// Differs from the method above in that it takes no callId. sendCallControlIndication uses the
// variant above even for music and ping, and passes 0 there.
CallControlWrapper::MailResult CallControlWrapper::generateCommandIndicationMail(const std::string& deviceId,
                                                                                 UsbCcApiCmdSpToHsTypeVeneer cmd,
                                                                                 std::uint32_t mailSize) {
    return buildMail([&](std::vector<std::uint8_t>& buffer) {
        return CallControlVeneer::GenerateCommandIndicationMail(deviceId.c_str(), libraryLogCallback, cmd, buffer,
                                                                mailSize);
    });
}

// Decodes one received mail. The results come back through the reference parameters, so the caller
// presets them with values that lead to no action if they are left untouched.
UsbCcApiStatusTypeVeneer CallControlWrapper::handleIncomingMail(const std::string& deviceId, const std::uint8_t* data,
                                                                std::uint32_t size, UsbCcApiMailTypeVeneer& mailType,
                                                                std::uint8_t& cmd, std::uint64_t& callId,
                                                                UsbCcApiErrTypeVeneer& err) {
    return CallControlVeneer::HandleIncomingMail(deviceId.c_str(), libraryLogCallback, data, size, mailType, cmd,
                                                 callId, err);
}

// Reads the reason out of a reject mail. It takes the raw mail again, so the bytes given to
// handleIncomingMail must still be at hand.
UsbCcApiStatusTypeVeneer CallControlWrapper::getErrorType(const std::string& deviceId, const std::uint8_t* data,
                                                          std::uint32_t size, UsbCcApiErrTypeVeneer& errorCode) {
    return CallControlVeneer::GetErrorType(deviceId.c_str(), libraryLogCallback, data, size, errorCode);
}

// Unlike getMailSize, this asks by error code and not by command, so the command is needed only
// when the reject mail is built.
UsbCcApiStatusTypeVeneer CallControlWrapper::getRejMailSize(const std::string& deviceId, UsbCcApiErrTypeVeneer err,
                                                            std::uint32_t& size) {
    return CallControlVeneer::GetRejMailSize(deviceId.c_str(), libraryLogCallback, err, size);
}

CallControlWrapper::MailResult CallControlWrapper::generateCommandRejectMail(const std::string& deviceId,
                                                                             UsbCcApiCmdHsToSpTypeVeneer cmd,
                                                                             UsbCcApiErrTypeVeneer errorCode,
                                                                             std::uint32_t mailSize) {
    return buildMail([&](std::vector<std::uint8_t>& buffer) {
        return CallControlVeneer::GenerateCommandRejectMail(deviceId.c_str(), libraryLogCallback, cmd, errorCode,
                                                            buffer, mailSize);
    });
}

// ---------------------------------------------------------------------------
// HsCallControl

const LoggerWrapper& HsCallControl::logger() {
    // A function-local static is built on the first call, and C++ guarantees that this happens
    // once even if several threads arrive together.
    static const LoggerWrapper log("HsCallControl");
    return log;
}

// The object has to be owned by a shared_ptr from the start, because selectDevice calls
// shared_from_this, which throws std::bad_weak_ptr without such an owner. The device must not be
// null, since later methods dereference selectedDevice_ without a check.
std::shared_ptr<HsCallControl> HsCallControl::create(std::shared_ptr<HeadsetHIDDevice> device) {
    return std::shared_ptr<HsCallControl>(new HsCallControl(std::move(device)));
}

HsCallControl::HsCallControl(std::shared_ptr<HeadsetHIDDevice> device) : selectedDevice_(std::move(device)) {}

UsbCfgApiStatusTypeVeneer HsCallControl::selectDevice() {
    FunctionTrace trace(logger(), "selectDevice()");
    auto monitor = HeadsetHIDDeviceMonitor::shared();
    auto self = shared_from_this();
    const std::string serial = selectedDevice_->serialNumber();
    // The lambda holds a strong reference, so this object stays alive for as long as the callback
    // is stored, even if the creator drops its own pointer. deselectDevice is the counterpart that
    // lets go of it.
    monitor->addMailReceivedCallback(serial, HidDeviceCallbackPurpose::callControl,
                                     [self](const auto& device, const Bytes& mail) { self->onMailFromHs(device, mail); });
    monitor->addMailSendErrorCallback(serial, HidDeviceCallbackPurpose::callControl,
                                      [self](const auto& device, HeadsetHIDDeviceErrorCode error) {
                                          self->onSendError(device, error);
                                      });
    return USB_CFG_API_STATUS_SUCCESS;
}

// Removes both callbacks under the same key that selectDevice used, the serial number together
// with the callControl purpose. If either part differed, the registration would not be matched.
void HsCallControl::deselectDevice() {
    FunctionTrace trace(logger(), "deselectDevice()");
    auto monitor = HeadsetHIDDeviceMonitor::shared();
    const std::string serial = selectedDevice_->serialNumber();
    monitor->removeMailReceivedCallback(serial, HidDeviceCallbackPurpose::callControl);
    monitor->removeMailSendErrorCallback(serial, HidDeviceCallbackPurpose::callControl);
}

void HsCallControl::addObserver(const std::shared_ptr<HsCallControlObserver>& observer) { observerList_.add(observer); }
void HsCallControl::removeObserver(const HsCallControlObserver* observer) { observerList_.remove(observer); }
void HsCallControl::removeAllObservers() { observerList_.removeAll(); }

// The callback type tells observers how to read headsetEvent: with MMI_REQUEST_FROM_HS it is a
// headset-to-PC command, with CMD_RESPONSE and CMD_REJECT it is the PC's own command coming back.
// The value 1 therefore means HOOK_OFF_REQ in the first case and RING_ON in the others.
void HsCallControl::notifyObservers(UsbCcApiCallBackTypeVeneer callbackType, std::int64_t headsetEvent,
                                    std::uint64_t callId) {
    observerList_.notify([&](HsCallControlObserver& observer) {
        observer.callControlCallback(*this, callbackType, headsetEvent, callId);
    });
}

// Only records the error. Resend counts stay as they are and observers are not told; a write that
// fails at once is reported by the return value of the command method instead.
void HsCallControl::onSendError(const std::shared_ptr<HeadsetHIDDevice>& device, HeadsetHIDDeviceErrorCode error) {
    logger().trace("Error received from USB:\nError code: {}\nDevice: {}", static_cast<int>(error),
                   device ? device->serialNumber() : selectedDevice_->serialNumber());
}

// Commands ------------------------------------------------------------------

UsbCcApiStatusTypeVeneer HsCallControl::ringOn(std::uint64_t callId) {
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
// Holding and retrieving a call are the two halves of one command pair: this sends HOLD_ON,
// retrieve sends HOLD_OFF.
UsbCcApiStatusTypeVeneer HsCallControl::hold(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_HOLD_ON);
}
UsbCcApiStatusTypeVeneer HsCallControl::retrieve(std::uint64_t callId) {
    return sendNew(callId, USB_CC_API_CMD_SP_TO_HS_HOLD_OFF);
}
// The music commands and ping concern no particular call, so 0 is sent as the callId.
// resendCcApiCmdInd uses the same 0 when it repeats them.
UsbCcApiStatusTypeVeneer HsCallControl::musicOn() { return sendNew(0, USB_CC_API_CMD_SP_TO_HS_MUSIC_ON); }
UsbCcApiStatusTypeVeneer HsCallControl::musicPaused() { return sendNew(0, USB_CC_API_CMD_SP_TO_HS_MUSIC_PAUSED); }
UsbCcApiStatusTypeVeneer HsCallControl::musicOff() { return sendNew(0, USB_CC_API_CMD_SP_TO_HS_MUSIC_OFF); }
UsbCcApiStatusTypeVeneer HsCallControl::ping() { return sendNew(0, USB_CC_API_CMD_SP_TO_HS_PING); }

// Entry point for commands issued by the application. Clearing the count first gives each new
// command its full number of resends. The resend path must bypass this method, as it would
// otherwise reset its own counter and the limit would not be reached.
UsbCcApiStatusTypeVeneer HsCallControl::sendNew(std::uint64_t callId, UsbCcApiCmdSpToHsTypeVeneer cmd) {
    clearResends(cmd);
    return sendCallControlIndication(callId, cmd);
}

// Claims one resend for the command and tells whether it was granted. With a limit of 2, for
// example, the first two calls return true and raise the count to 1 and 2, and the third returns
// false and leaves it at 2.
bool HsCallControl::takeResend(std::uint8_t cmd) {
    // cmd comes from a received mail and is used as an index, so it is checked first. A refusal
    // sends the caller down its give-up path, and the observers still hear of the reject.
    if (cmd >= resendCount_.size()) return false;
    // Test and increment share one lock, so two threads cannot both claim the last resend. The
    // lock ends with this method and is not held while a mail is written or an observer runs.
    std::lock_guard lock(resendMutex_);
    if (resendCount_[cmd] >= kMaxVersionResends) return false;
    ++resendCount_[cmd];
    return true;
}

// Puts the command back to zero resends used. An index outside the table is ignored, which lets
// callers pass a command byte straight from a mail.
void HsCallControl::clearResends(std::uint8_t cmd) {
    if (cmd >= resendCount_.size()) return;
    std::lock_guard lock(resendMutex_);
    resendCount_[cmd] = 0;
}

// Sends one command and leaves the resend count alone, so it serves both new commands and repeats.
// SUCCESS means that the device accepted the write; the headset's own answer arrives later through
// onMailFromHs.
UsbCcApiStatusTypeVeneer HsCallControl::sendCallControlIndication(std::uint64_t callId,
                                                                  UsbCcApiCmdSpToHsTypeVeneer cmd) {
    const auto& log = logger();
    log.trace("Entering function: sendCallControlIndication(), cmd = {}", description(cmd));
    const std::string serial = selectedDevice_->serialNumber();
    // The steps sit in a lambda that is called on the spot, so each early return still passes the
    // closing trace below. Its return type is deduced, which requires every return to yield the
    // same status enum.
    auto result = [&] {
        std::uint32_t size = 0;
        auto status = CallControlWrapper::getMailSize(serial, PC_USB_CC_API_SP_COMMAND_IND, cmd, size);
        if (status != USB_CC_API_STATUS_SUCCESS) {
            log.warning("Getting mail size for cmd {} failed with error {}", description(cmd), description(status));
            return status;
        }
        // A size of 0 counts as an error even when the library reports SUCCESS, because no mail
        // could be built from it.
        if (size == 0) {
            log.warning("Invalid mail size for cmd {}", description(cmd));
            return USB_CC_API_STATUS_MAILSIZE_WRONG;
        }
        log.trace("Mail size: {}", size);
        auto [buildStatus, mail] = CallControlWrapper::generateCcCommandIndicationMail(serial, cmd, size, callId);
        if (buildStatus != USB_CC_API_STATUS_SUCCESS) return buildStatus;
        log.trace("CommandIndicationMail generated: {}", description(USB_CC_API_STATUS_SUCCESS));
        if (!selectedDevice_->write(Constants::taskId_API_TASK, mail, 1)) {
            log.error("USB_CC_API_SP_COMMAND_IND-->{} not sent to device {} ({})", description(cmd),
                      selectedDevice_->deviceType(), serial);
            return USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL;
        }
        // A successful ping is logged at trace level and the other commands at info, which keeps
        // repeated pings out of the info log.
        if (cmd == USB_CC_API_CMD_SP_TO_HS_PING) {
            log.trace("USB_CC_API_SP_COMMAND_IND-->{} sent successfully to device {} ({})", description(cmd),
                      selectedDevice_->deviceType(), serial);
        } else {
            log.info("USB_CC_API_SP_COMMAND_IND-->{} sent successfully to device {} ({})", description(cmd),
                     selectedDevice_->deviceType(), serial);
        }
        return USB_CC_API_STATUS_SUCCESS;
    }();
    log.trace("Leaving function: sendCallControlIndication(), with return value: {}", description(result));
    return result;
}

// Inbound -------------------------------------------------------------------

void HsCallControl::onMailFromHs(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail) {
    const auto& log = logger();
    const std::string serial = device ? device->serialNumber() : selectedDevice_->serialNumber();
    log.trace("Entering function: onMailFromHs(), device = {}", serial);
    // Accepts 1 to 255 bytes; a mail of 256 is dropped. The check comes before mail.data() and the
    // size are given to the library, so an empty mail does not get that far.
    if (mail.empty() || mail.size() >= 256) {
        log.warning("Received invalid data on USB from device {}. Data size is {} - Discarding data", serial,
                    mail.size());
        log.trace("Leaving function: onMailFromHs()");
        return;
    }
    const auto size = static_cast<std::uint32_t>(mail.size());
    // These presets matter if the library leaves them untouched: INVALID_COMMAND ends in the
    // default branch of the switch, and 255 lies outside the name tables, so it is logged as an
    // illegal value.
    UsbCcApiMailTypeVeneer mailType = PC_USB_CC_API_INVALID_COMMAND;
    std::uint8_t cmd = 255;
    std::uint64_t callId = 0;
    UsbCcApiErrTypeVeneer err = USB_CC_API_ERR_UNEXPECTED_ERROR;
    auto status = CallControlWrapper::handleIncomingMail(serial, mail.data(), size, mailType, cmd, callId, err);

    // The headset used a command version that the library does not support. The headset gets a
    // reject naming that command, and the observers are not notified because the request was not
    // understood.
    if (status == USB_CC_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED) {
        auto rejectStatus = sendCommandReject(static_cast<UsbCcApiCmdHsToSpTypeVeneer>(cmd),
                                              USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN);
        if (rejectStatus != USB_CC_API_STATUS_SUCCESS) {
            log.error("Cannot send the command version unknown reject message to headset, {}",
                      description(rejectStatus));
        }
    } else if (status != USB_CC_API_STATUS_SUCCESS) {
        log.debug("Unexpected status: {}", description(status));
    } else {
        switch (mailType) {
            case PC_USB_CC_API_COMMAND_REJ:
                // selectedDevice_ is passed instead of device, which may be null here, while
                // handleCcApiCmdRej dereferences its argument right away.
                handleCcApiCmdRej(selectedDevice_, mail, size, cmd, callId);
                break;
            case PC_USB_CC_API_HS_COMMAND_REQ:
                log.info("USB_CC_API_SP_COMMAND_REQ-->{} received from headset {} ({})",
                         description(static_cast<UsbCcApiCmdHsToSpTypeVeneer>(cmd)), selectedDevice_->deviceType(),
                         serial);
                notifyObservers(USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, cmd, callId);
                break;
            case PC_USB_CC_API_SP_COMMAND_RES:
                log.info("USB_CC_API_SP_COMMAND_RES-->{} received from headset {} ({})",
                         description(static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd)), selectedDevice_->deviceType(),
                         serial);
                // The headset has carried the command out: a later version reject
                // of it starts a new round of resends.
                clearResends(cmd);
                notifyObservers(USB_CC_API_CALLBACK_CMD_RESPONSE, cmd, callId);
                break;
            default:
                log.trace("Unexpected mail type: {}", description(mailType));
                break;
        }
    }
    log.trace("Leaving function: onMailFromHs()");
}

// Handles a headset's refusal of a command sent from here. An unknown version leads to a resend
// while the budget lasts, whereas an unknown command or an unexpected error is reported at once,
// without a retry.
void HsCallControl::handleCcApiCmdRej(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail,
                                      std::uint32_t size, std::uint8_t cmd, std::uint64_t callId) {
    const auto& log = logger();
    const std::string serial = device->serialNumber();
    const std::string cmdText = description(static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd));
    log.trace("Entering function: handleCcApiCmdRej(), cmd = {}, serialNumber = {}", cmdText, serial);
    // Starts as ERR_MAX, which no case below handles, so a reason that was not filled in leads to
    // no resend and no notification.
    UsbCcApiErrTypeVeneer reason = USB_CC_API_ERR_MAX;
    if (CallControlWrapper::getErrorType(serial, mail.data(), size, reason) == USB_CC_API_STATUS_SUCCESS) {
        switch (reason) {
            case USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN:
                log.info("USB_CC_API_COMMAND_REJ--COMMAND_VERSION_UNKNOWN (Cmd: {}) received from headset {} ({})",
                         cmdText, device->deviceType(), serial);
                // The resend is claimed before it is sent. The headset's next reject then finds
                // the higher count, and the exchange comes to an end.
                if (takeResend(cmd)) {
                    resendCcApiCmdInd(cmd, callId);
                } else {
                    // A headset that keeps rejecting would otherwise be sent the
                    // command forever; let the observers know it was not carried out.
                    log.warning("USB_CC_API_COMMAND_REJ-->COMMAND_VERSION_UNKNOWN (Cmd: {}) after {} resends, giving up",
                                cmdText, kMaxVersionResends);
                    clearResends(cmd);
                    notifyObservers(USB_CC_API_CALLBACK_CMD_REJECT, cmd, callId);
                }
                break;
            case USB_CC_API_ERR_UNKNOWN_COMMAND:
                log.warning("USB_CC_API_COMMAND_REJ-->UNKNOWN_COMMAND (Cmd: {}) received from headset {} ({})",
                            cmdText, device->deviceType(), serial);
                notifyObservers(USB_CC_API_CALLBACK_CMD_REJECT, cmd, callId);
                break;
            case USB_CC_API_ERR_UNEXPECTED_ERROR:
                log.warning("USB_CC_API_COMMAND_REJ-->UNEXPECTED_ERROR (Cmd: {}) received from headset {} ({})",
                            cmdText, device->deviceType(), serial);
                notifyObservers(USB_CC_API_CALLBACK_CMD_REJECT, cmd, callId);
                break;
            default:
                break;
        }
    }
    log.trace("Leaving function: handleCcApiCmdRej()");
}

// Builds the mail afresh instead of keeping the old one, so only the command byte and callId from
// the reject are needed.
void HsCallControl::resendCcApiCmdInd(std::uint8_t cmd, std::uint64_t callId) {
    const auto& log = logger();
    log.trace("Entering function: resendCcApiCmdInd(), cmd = {}, callId = {}",
              description(static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd)), callId);
    const auto command = static_cast<UsbCcApiCmdSpToHsTypeVeneer>(cmd);
    // Depends on the enum order: RING_ON to HOLD_OFF (1 to 8) belong to a call and keep its
    // callId. MUSIC_ON to PING (9 to 12) go out with 0. API_REQUEST (0), MAX (13) and anything
    // above send nothing.
    if (cmd >= USB_CC_API_CMD_SP_TO_HS_RING_ON && cmd <= USB_CC_API_CMD_SP_TO_HS_HOLD_OFF) {
        sendCallControlIndication(callId, command);
    } else if (cmd >= USB_CC_API_CMD_SP_TO_HS_MUSIC_ON && cmd <= USB_CC_API_CMD_SP_TO_HS_PING) {
        sendCallControlIndication(0, command);
    }
    log.trace("Leaving function: resendCcApiCmdInd()");
}

// Tells the headset that its request was refused, and why. The steps mirror
// sendCallControlIndication: size by error code, then the mail with command and error, then the
// write.
UsbCcApiStatusTypeVeneer HsCallControl::sendCommandReject(UsbCcApiCmdHsToSpTypeVeneer cmd, UsbCcApiErrTypeVeneer err) {
    const auto& log = logger();
    log.trace("Entering function: sendCommandReject(), cmd = {}", description(cmd));
    const std::string serial = selectedDevice_->serialNumber();
    auto result = [&] {
        std::uint32_t size = 0;
        auto status = CallControlWrapper::getRejMailSize(serial, err, size);
        if (status != USB_CC_API_STATUS_SUCCESS) {
            log.warning("Getting reject mail size for err/cmd {}/{} failed with error {}", description(err),
                        description(cmd), description(status));
            return status;
        }
        if (size == 0) {
            log.warning("Invalid reject mail size for err/cmd: {}/{}", description(err), description(cmd));
            return USB_CC_API_STATUS_MAILSIZE_WRONG;
        }
        log.trace("Mail size = {}", size);
        auto [buildStatus, mail] = CallControlWrapper::generateCommandRejectMail(serial, cmd, err, size);
        if (buildStatus != USB_CC_API_STATUS_SUCCESS) return buildStatus;
        log.trace("CommandRejectMail {} generated: {}", description(err), description(USB_CC_API_STATUS_SUCCESS));
        // A failed write becomes COMMAND_UNSUCCESSFULL. onMailFromHs logs that status and does not
        // try the reject again.
        if (!selectedDevice_->write(Constants::taskId_API_TASK, mail, 1)) {
            log.error("USB_CC_API_SP_COMMAND_REJ-->{} not sent to device {} ({})", description(cmd),
                      selectedDevice_->deviceType(), serial);
            return USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL;
        }
        log.info("USB_CC_API_SP_COMMAND_REJ-->{} sent successfully to device {} ({})", description(cmd),
                 selectedDevice_->deviceType(), serial);
        return USB_CC_API_STATUS_SUCCESS;
    }();
    log.trace("Leaving function: sendCommandReject(), with return value: {}", description(result));
    return result;
}

}  // namespace earlink
