/*
 * Answers command mails that a headset sends over USB and passes the accepted commands on to
 * registered observers. selectDevice() hooks the object into the shared device monitor, which then
 * delivers mails to onMailFromHs() and send failures to onSendError(), until deselectDevice()
 * removes both callbacks. Mails are parsed and built through UpdateStatusWrapper, a thin layer
 * that adapts the veneer calls to strings and vectors. A command request is confirmed and then
 * announced, an unsupported command version is answered with a reject, and a reject coming from
 * the headset is just logged.
 */
#include "Earlink/HsUpdateStatus.h"

#include "Earlink/HeadsetHIDDeviceMonitor.h"
#include "Earlink/HidDeviceCallbackPurpose.h"

#include <new>

namespace earlink {

namespace {
// Handed to write() with both the confirm and the reject mail, so the two kinds of reply go out
// under the same id.
constexpr std::uint8_t kUpdateStatusProgId = 2;
}

// The switch has no default: a number that matches no enumerator falls out of it and is returned
// as the ILLEGAL text with its value, so logging a mail type cannot fail on odd input.
std::string description(UsbUsApiMailTypeVeneer value) {
    switch (value) {
        case USB_US_API_INVALID_COMMAND: return "USB_US_API_INVALID_COMMAND";
        case USB_US_API_HS_COMMAND_REQ: return "USB_US_API_HS_COMMAND_REQ";
        case USB_US_API_HS_COMMAND_CFM: return "USB_US_API_HS_COMMAND_CFM";
        case USB_US_API_COMMAND_REJ: return "USB_US_API_COMMAND_REJ";
    }
    return fmt::format("ILLEGAL USB_US_API MAIL TYPE: {}!", static_cast<unsigned>(value));
}

// Callers cast a raw command byte to this enum, so a number without an enumerator has to be
// expected here; it comes back as readable text rather than as an error.
std::string description(UsbUsApiCmdHsToSpTypeVeneer value) {
    switch (value) {
        case USB_US_API_CMD_HS_TO_SP_MUTE_ON_REQ: return "USB_US_API_CMD_HS_TO_SP_MUTE_ON_REQ";
        case USB_US_API_CMD_HS_TO_SP_MUTE_OFF_REQ: return "USB_US_API_CMD_HS_TO_SP_MUTE_OFF_REQ";
        case USB_US_API_CMD_HS_TO_SP_MAX: return "USB_US_API_CMD_HS_TO_SP_MAX";
    }
    return fmt::format("ILLEGAL USB_US_API_CMD_HS_TO_SP VALUE: {}!", static_cast<unsigned>(value));
}

std::string description(UsbUsApiErrTypeVeneer value) {
    switch (value) {
        case USB_US_API_ERR_UNEXPECTED_ERROR: return "USB_US_API_ERR_UNEXPECTED_ERROR";
        case USB_US_API_ERR_UNKNOWN_COMMAND: return "USB_US_API_ERR_UNKNOWN_COMMAND";
        case USB_US_API_ERR_COMMAND_VERSION_UNKNOWN: return "USB_US_API_ERR_COMMAND_VERSION_UNKNOWN";
        case USB_US_API_ERR_MAX: return "USB_US_API_ERR_MAX";
    }
    return fmt::format("ILLEGAL USB_US_API_ERR VALUE: {}!", static_cast<unsigned>(value));
}

std::string description(UsbUsApiStatusTypeVeneer value) {
    // The position in this table is the numeric status, so the order must follow the enum, and a
    // new status needs its entry at the matching place. Value 4 picks MAILSIZE_WRONG and yields
    // USB_US_API_STATUS_MAILSIZE_WRONG.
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
    // Keeps the index inside the eleven entries: 10 still yields the MAX name, while 11 goes on to
    // the ILLEGAL text.
    if (v < std::size(names)) return std::string("USB_US_API_STATUS_") + names[v];
    return fmt::format("ILLEGAL USB_US_API_STATUS VALUE: {}!", v);
}

// ---------------------------------------------------------------------------
// UpdateStatusWrapper

namespace {

template <class Build>
UpdateStatusWrapper::MailResult buildMail(Build&& build) {
    // Shared frame for the two mail generators: the callable fills this buffer by reference and
    // returns the status, and both travel back together as one MailResult.
    std::vector<std::uint8_t> buffer;
    UsbUsApiStatusTypeVeneer status;
    try {
        status = build(buffer);
    } catch (const std::bad_alloc&) {
        // Running out of memory while the mail is built becomes an ordinary status with an empty
        // buffer, so senders handle it like any other build failure. Other exceptions still
        // propagate.
        return {USB_US_API_STATUS_UNEXPECTED_ERROR, {}};
    }
    return {status, std::move(buffer)};
}

}  // namespace

UsbUsApiStatusTypeVeneer UpdateStatusWrapper::handleIncomingMail(const std::string& deviceId, const std::uint8_t* data,
                                                                 std::uint32_t size, UsbUsApiMailTypeVeneer& mailType,
                                                                 std::uint8_t& cmd, std::uint64_t& callId,
                                                                 UsbUsApiErrTypeVeneer& err) {
    return UpdateStatusVeneer::HandleIncomingMail(deviceId.c_str(), libraryLogCallback, data, size, mailType, cmd,
                                                  callId, err);
}

UsbUsApiStatusTypeVeneer UpdateStatusWrapper::getMailSize(const std::string& deviceId, UsbUsApiMailTypeVeneer mailType,
                                                          std::uint8_t cmd, std::uint32_t& size) {
    return UpdateStatusVeneer::GetMailSize(deviceId.c_str(), libraryLogCallback, mailType, cmd, size);
}

UsbUsApiStatusTypeVeneer UpdateStatusWrapper::getRejMailSize(const std::string& deviceId, UsbUsApiErrTypeVeneer err,
                                                             std::uint32_t& size) {
    return UpdateStatusVeneer::GetRejMailSize(deviceId.c_str(), libraryLogCallback, err, size);
}

UsbUsApiStatusTypeVeneer UpdateStatusWrapper::getErrorType(const std::string& deviceId, const std::uint8_t* data,
                                                           std::uint32_t size, UsbUsApiErrTypeVeneer& errorCode) {
    return UpdateStatusVeneer::GetErrorType(deviceId.c_str(), libraryLogCallback, data, size, errorCode);
}

UpdateStatusWrapper::MailResult UpdateStatusWrapper::generateCommandConfirmMail(const std::string& deviceId,
                                                                                std::uint8_t cmd,
                                                                                std::uint32_t mailSize,
                                                                                std::uint64_t softphoneId) {
    // Capturing by reference is fine because buildMail() runs the lambda before it returns, while
    // the parameters are still alive.
    return buildMail([&](std::vector<std::uint8_t>& buffer) {
        return UpdateStatusVeneer::GenerateCommandConfirmMail(deviceId.c_str(), libraryLogCallback, cmd, buffer,
                                                              mailSize, softphoneId);
    });
}

UpdateStatusWrapper::MailResult UpdateStatusWrapper::generateCommandRejectMail(const std::string& deviceId,
                                                                               std::uint8_t cmd,
                                                                               UsbUsApiErrTypeVeneer errorCode,
                                                                               std::uint32_t mailSize) {
    // Unlike the confirm mail, a reject takes an error code and no call id.
    return buildMail([&](std::vector<std::uint8_t>& buffer) {
        return UpdateStatusVeneer::GenerateCommandRejectMail(deviceId.c_str(), libraryLogCallback, cmd, errorCode,
                                                             buffer, mailSize);
    });
}

// ---------------------------------------------------------------------------
// HsUpdateStatus

const LoggerWrapper& HsUpdateStatus::logger() {
    // Created on the first call and then shared by all instances; the language makes this first
    // initialisation thread-safe.
    static const LoggerWrapper log("HsUpdateStatus");
    return log;
}

// Hands the object out under shared ownership, which selectDevice() depends on: shared_from_this()
// throws std::bad_weak_ptr when no shared_ptr owns the object.
std::shared_ptr<HsUpdateStatus> HsUpdateStatus::create(std::shared_ptr<HeadsetHIDDevice> device) {
    return std::shared_ptr<HsUpdateStatus>(new HsUpdateStatus(std::move(device)));
}

// The device must not be null, since selecting, deselecting and sending all dereference
// selectedDevice_ without a check.
HsUpdateStatus::HsUpdateStatus(std::shared_ptr<HeadsetHIDDevice> device) : selectedDevice_(std::move(device)) {}

UsbUsApiStatusTypeVeneer HsUpdateStatus::selectDevice() {
    FunctionTrace trace(logger(), "selectDevice()");
    auto monitor = HeadsetHIDDeviceMonitor::shared();
    // The callbacks below capture this owning pointer instead of a raw this, so the object cannot
    // be destroyed while the monitor still holds them. The other side of this is that dropping the
    // last outside reference does not end the registration; deselectDevice() does.
    auto self = shared_from_this();
    const std::string serial = selectedDevice_->serialNumber();
    // Serial number and purpose together identify the registration. deselectDevice() has to pass
    // the same pair to remove it.
    monitor->addMailReceivedCallback(serial, HidDeviceCallbackPurpose::updateStatus,
                                     [self](const auto& device, const Bytes& mail) { self->onMailFromHs(device, mail); });
    monitor->addMailSendErrorCallback(serial, HidDeviceCallbackPurpose::updateStatus,
                                      [self](const auto& device, HeadsetHIDDeviceErrorCode error) {
                                          self->onSendError(device, error);
                                      });
    // No step above reports a status, so success is the one value a caller can get back.
    return USB_US_API_STATUS_SUCCESS;
}

void HsUpdateStatus::deselectDevice() {
    FunctionTrace trace(logger(), "deselectDevice()");
    auto monitor = HeadsetHIDDeviceMonitor::shared();
    // The serial is read from the device again rather than remembered, so it must still be the one
    // that was used when the callbacks were added.
    const std::string serial = selectedDevice_->serialNumber();
    monitor->removeMailReceivedCallback(serial, HidDeviceCallbackPurpose::updateStatus);
    monitor->removeMailSendErrorCallback(serial, HidDeviceCallbackPurpose::updateStatus);
}

void HsUpdateStatus::addObserver(const std::shared_ptr<HsUpdateStatusObserver>& observer) {
    observerList_.add(observer);
}
void HsUpdateStatus::removeObserver(const HsUpdateStatusObserver* observer) { observerList_.remove(observer); }
void HsUpdateStatus::removeAllObservers() { observerList_.removeAll(); }

// Passes this object along with the command, so an observer that listens to several instances can
// tell them apart.
void HsUpdateStatus::notifyObservers(std::int64_t command) {
    observerList_.notify([&](HsUpdateStatusObserver& observer) { observer.updateStatusCallback(*this, command); });
}

// Logs the failure and nothing more: the mail is not sent again and observers are not told. A null
// device is allowed, in which case the serial of the selected device is logged.
void HsUpdateStatus::onSendError(const std::shared_ptr<HeadsetHIDDevice>& device, HeadsetHIDDeviceErrorCode error) {
    logger().trace("Error received from USB:\nError code: {}\nDevice: {}", static_cast<int>(error),
                   device ? device->serialNumber() : selectedDevice_->serialNumber());
}

// Entry point for mails from the monitor. It checks the length, lets the wrapper decode the mail,
// and then picks a reaction from the status first and the mail type second. The mail type is
// looked at after a successful decode and in no other case.
void HsUpdateStatus::onMailFromHs(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail) {
    const auto& log = logger();
    const std::string serial = device ? device->serialNumber() : selectedDevice_->serialNumber();
    log.trace("Entering function: onMailFromHs(), device = {}", serial);
    // Accepts 1 to 255 bytes. An empty mail or one of 256 bytes is dropped here with a warning,
    // before the decoder sees it and without an answer to the headset.
    if (mail.empty() || mail.size() > 255) {
        log.warning("Received invalid data on USB from device {}. Data size is {} - Discarding data", serial,
                    mail.size());
        log.trace("Leaving function: onMailFromHs()");
        return;
    }
    const auto size = static_cast<std::uint32_t>(mail.size());
    // The decoder writes its results into these variables. They start with defined values, so the
    // reject and log calls below never read uninitialised data, even if a decode ends early.
    UsbUsApiMailTypeVeneer mailType = USB_US_API_INVALID_COMMAND;
    std::uint8_t cmd = 255;
    std::uint64_t callId = 0;
    UsbUsApiErrTypeVeneer err = USB_US_API_ERR_UNEXPECTED_ERROR;
    auto status = UpdateStatusWrapper::handleIncomingMail(serial, mail.data(), size, mailType, cmd, callId, err);

    // An unsupported version is the one decoding failure that is answered; other failures are just
    // logged. The reject names the command in cmd so that the headset can relate it to its
    // request.
    if (status == USB_US_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED) {
        auto rejectStatus = sendCommandReject(cmd, USB_US_API_ERR_COMMAND_VERSION_UNKNOWN);
        if (rejectStatus != USB_US_API_STATUS_SUCCESS) {
            log.error("Cannot send the command version unknown reject message to headset, {}",
                      description(rejectStatus));
        }
    } else if (status != USB_US_API_STATUS_SUCCESS) {
        log.debug("Unexpected status: {}", description(status));
    } else {
        switch (mailType) {
            case USB_US_API_HS_COMMAND_REQ: {
                log.info("USB_US_API_HS_COMMAND_REQ-->{} received from headset {} ({})",
                         description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(cmd)), selectedDevice_->deviceType(),
                         serial);
                // callId comes from the request and goes back in the confirmation. The
                // confirmation is attempted before the observers run, so their work does not delay
                // it.
                auto confirmStatus = sendCommandConfirm(cmd, USB_US_API_HS_COMMAND_CFM, callId);
                if (confirmStatus != USB_US_API_STATUS_SUCCESS) {
                    log.error("Cannot send the command confirm message to headset, {}", description(confirmStatus));
                }
                // Runs even when the confirmation could not be sent: a failed reply is logged, but
                // the command still reaches the observers.
                notifyObservers(cmd);
                break;
            }
            case USB_US_API_COMMAND_REJ:
                // Passes the selected device instead of the callback argument, because the
                // argument may be null and handleUsApiCmdRej() dereferences its device.
                handleUsApiCmdRej(selectedDevice_, mail, size, cmd);
                break;
            default:
                log.trace("Unexpected mail type: {}", description(mailType));
                break;
        }
    }
    log.trace("Leaving function: onMailFromHs()");
}

UsbUsApiStatusTypeVeneer HsUpdateStatus::sendCommandConfirm(std::uint8_t cmd, UsbUsApiMailTypeVeneer mailType,
                                                            std::uint64_t callId) {
    const auto& log = logger();
    const std::string cmdText = description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(cmd));
    log.trace("Entering function: sendCommandConfirm(), cmd = {}", cmdText);
    const std::string serial = selectedDevice_->serialNumber();
    // The work sits in a lambda that is called at once, so each early return still passes through
    // the leaving trace below. New failure paths should return from inside it to keep the trace
    // pairs complete.
    auto result = [&] {
        std::uint32_t size = 0;
        auto status = UpdateStatusWrapper::getMailSize(serial, mailType, cmd, size);
        if (status != USB_US_API_STATUS_SUCCESS) {
            log.warning("Getting mail size for cmd {} failed with error {}", cmdText, description(status));
            return status;
        }
        // A successful size query may still deliver zero. That is refused here, so no mail is
        // generated or written with a length of zero.
        if (size == 0) {
            log.warning("Invalid mail size for cmd {}", cmdText);
            return USB_US_API_STATUS_MAILSIZE_WRONG;
        }
        log.trace("Mail size = {}", size);
        auto [buildStatus, mail] = UpdateStatusWrapper::generateCommandConfirmMail(serial, cmd, size, callId);
        if (buildStatus != USB_US_API_STATUS_SUCCESS) return buildStatus;
        log.trace("CommandConfirmationMail generated: {}", description(USB_US_API_STATUS_SUCCESS));
        // A false result from write() is turned into COMMAND_UNSUCCESSFULL, which lets the caller
        // tell a transport failure from a failure to build the mail.
        if (!selectedDevice_->write(Constants::taskId_API_TASK, mail, kUpdateStatusProgId)) {
            log.error("USB_US_API_HS_COMMAND_CFM-->{} not sent to device {} ({})", cmdText,
                      selectedDevice_->deviceType(), serial);
            return USB_US_API_STATUS_COMMAND_UNSUCCESSFULL;
        }
        log.info("USB_US_API_HS_COMMAND_CFM-->{} sent successfully to device {} ({})", cmdText,
                 selectedDevice_->deviceType(), serial);
        return USB_US_API_STATUS_SUCCESS;
    }();
    log.trace("Leaving function: sendCommandConfirm(), with return value: {}", description(result));
    return result;
}

UsbUsApiStatusTypeVeneer HsUpdateStatus::sendCommandReject(std::uint8_t cmd, UsbUsApiErrTypeVeneer err) {
    const auto& log = logger();
    const std::string cmdText = description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(cmd));
    log.trace("Entering function: sendCommandReject(), cmd = {}", cmdText);
    const std::string serial = selectedDevice_->serialNumber();
    // Follows the same steps as sendCommandConfirm(): ask for the size, refuse zero, build, write.
    // The size depends on the error code here, not on mail type and command.
    auto result = [&] {
        std::uint32_t size = 0;
        auto status = UpdateStatusWrapper::getRejMailSize(serial, err, size);
        if (status != USB_US_API_STATUS_SUCCESS) {
            log.warning("Getting reject mail size for err/cmd {}/{} failed with error {}", description(err), cmdText,
                        description(status));
            return status;
        }
        if (size == 0) {
            log.warning("Invalid reject mail size for err/cmd: {}/{}", description(err), cmdText);
            return USB_US_API_STATUS_MAILSIZE_WRONG;
        }
        log.trace("Mail size = {}", size);
        auto [buildStatus, mail] = UpdateStatusWrapper::generateCommandRejectMail(serial, cmd, err, size);
        if (buildStatus != USB_US_API_STATUS_SUCCESS) return buildStatus;
        log.trace("CommandRejectMail {} generated: {}", description(err), description(USB_US_API_STATUS_SUCCESS));
        if (!selectedDevice_->write(Constants::taskId_API_TASK, mail, kUpdateStatusProgId)) {
            log.error("USB_US_API_COMMAND_REJUSB_US_API_COMMAND_REJ-->{} not sent to device {} ({})", cmdText,
                      selectedDevice_->deviceType(), serial);
            return USB_US_API_STATUS_COMMAND_UNSUCCESSFULL;
        }
        log.info("USB_US_API_COMMAND_REJ-->{} sent successfully to device {} ({})", cmdText,
                 selectedDevice_->deviceType(), serial);
        return USB_US_API_STATUS_SUCCESS;
    }();
    log.trace("Leaving function: sendCommandReject(), with return value: {}", description(result));
    return result;
}

// Evaluates a reject that the headset sent. The mail is read a second time to get the error code,
// and the outcome is a log entry. Nothing is sent back, so two sides cannot keep rejecting each
// other's rejects through this path.
void HsUpdateStatus::handleUsApiCmdRej(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail,
                                       std::uint32_t size, std::uint8_t cmd) {
    const auto& log = logger();
    const std::string serial = device->serialNumber();
    const std::string cmdText = description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(cmd));
    log.trace("Entering function: handleUsApiCmdRej(), cmd = {}, serialNumber = {}", cmdText, serial);
    // Starts at MAX, which has no case below, so a code is logged by name just when getErrorType()
    // has really delivered it.
    UsbUsApiErrTypeVeneer err = USB_US_API_ERR_MAX;
    if (UpdateStatusWrapper::getErrorType(serial, mail.data(), size, err) == USB_US_API_STATUS_SUCCESS) {
        switch (err) {
            case USB_US_API_ERR_COMMAND_VERSION_UNKNOWN:
                // A version mismatch is logged as information, while the two other known codes are
                // logged as warnings.
                log.info("USB_US_API_COMMAND_REJ--COMMAND_VERSION_UNKNOWN (Cmd: {}) received from headset {} ({})",
                         cmdText, device->deviceType(), serial);
                break;
            case USB_US_API_ERR_UNKNOWN_COMMAND:
                log.warning("USB_US_API_COMMAND_REJ-->UNKNOWN_COMMAND (Cmd: {}) received from headset {} ({})",
                            cmdText, device->deviceType(), serial);
                break;
            case USB_US_API_ERR_UNEXPECTED_ERROR:
                log.warning("USB_US_API_COMMAND_REJ-->UNEXPECTED_ERROR (Cmd: {}) received from headset {} ({})",
                            cmdText, device->deviceType(), serial);
                break;
            default:
                break;
        }
    }
    log.trace("Leaving function: handleCcApiCmdRej()");
}

}  // namespace earlink
