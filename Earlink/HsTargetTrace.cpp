/*
 * Receives the log mails of one headset and passes them to the PC log library, which decodes them.
 * The constructor installs the library's log callback for the device, and selectDevice then
 * registers onTargetMail with the device monitor, where mails arrive until deselectDevice is
 * called. When the library reports an unsupported command version, onTargetMail answers with a
 * reject mail that sendCommandReject sizes, builds and writes. Other failures are only logged. The
 * description overloads supply the log texts, and the wrapper methods adapt std::string and
 * exceptions to the library's interface.
 */
#include "Earlink/HsTargetTrace.h"

#include "Earlink/ChannelPlumbing.h"
#include "Earlink/HeadsetHIDDeviceMonitor.h"
#include "Earlink/HidDeviceCallbackPurpose.h"
#include "Gearbase/Hex.h"

#include <new>

namespace earlink {

std::string description(UsbPcLogApiMailTypeVeneer value) {
    // Each name is tied to its enumerator, so the numbering of the enum may change without harm to
    // the log. Values without a case fall through to the numeric text.
    switch (value) {
        case PC_USB_PC_LOG_API_INVALID_COMMAND: return "PC_USB_PC_LOG_API_INVALID_COMMAND";
        case PC_USB_PC_LOG_API_COMMAND_IND: return "PC_USB_PC_LOG_API_COMMAND_IND";
        case PC_USB_PC_LOG_API_COMMAND_RES: return "PC_USB_PC_LOG_API_COMMAND_RES";
        case PC_USB_PC_LOG_API_COMMAND_REJ: return "PC_USB_PC_LOG_API_COMMAND_REJ";
    }
    return fmt::format("ILLEGAL USB_PC_LOG_API_COMMAND VALUE: {}!", static_cast<unsigned>(value));
}

// CMD_MAX has a text of its own because onTargetMail starts with that value, and it shows up in
// the log when no command was decoded.
std::string description(UsbPcLogApiCmdTypeVeneer value) {
    switch (value) {
        case USB_PC_LOG_API_CMD_ASSERT: return "USB_PC_LOG_API_CMD_ASSERT";
        case USB_PC_LOG_API_CMD_ASSERT_SIMPLE: return "USB_PC_LOG_API_CMD_ASSERT_SIMPLE";
        case USB_PC_LOG_API_CMD_MAX: return "USB_PC_LOG_API_CMD_MAX";
    }
    return fmt::format("ILLEGAL USB_PC_LOG_API_CMD VALUE: {}!", static_cast<unsigned>(value));
}

std::string description(UsbPcLogApiErrTypeVeneer value) {
    switch (value) {
        case USB_PC_LOG_ERR_UNEXPECTED_ERROR: return "USB_PC_LOG_ERR_UNEXPECTED_ERROR";
        case USB_PC_LOG_ERR_UNKNOWN_COMMAND: return "USB_PC_LOG_ERR_UNKNOWN_COMMAND";
        case USB_PC_LOG_ERR_COMMAND_VERSION_UNKNOWN: return "USB_PC_LOG_ERR_COMMAND_VERSION_UNKNOWN";
        case USB_PC_LOG_ERR_MAX: return "USB_PC_LOG_ERR_MAX";
    }
    return fmt::format("ILLEGAL USB_PC_LOG_API_ERR VALUE: {}!", static_cast<unsigned>(value));
}

// These codes are separate from the call-control ones although the names resemble each other, so
// statuses of the two libraries must not be mixed or compared.
std::string description(UsbPcLogApiStatusTypeVeneer value) {
    switch (value) {
        case USB_PC_LOG_API_STATUS_SUCCESS: return "USB_PC_LOG_API_STATUS_SUCCESS";
        case USB_PC_LOG_API_STATUS_REACHED_INVALID_CODE: return "USB_PC_LOG_API_STATUS_REACHED_INVALID_CODE";
        case USB_PC_LOG_API_STATUS_NULL_POINTER_RECEIVED: return "USB_PC_LOG_API_STATUS_NULL_POINTER_RECEIVED";
        case USB_PC_LOG_API_STATUS_WRONG_ALLOCATED_SIZE: return "USB_PC_LOG_API_STATUS_WRONG_ALLOCATED_SIZE";
        case USB_PC_LOG_API_STATUS_MAILSIZE_WRONG: return "USB_PC_LOG_API_STATUS_MAILSIZE_WRONG";
        case USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED: return "USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED";
        case USB_PC_LOG_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED:
            return "USB_PC_LOG_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED";
        case USB_PC_LOG_API_STATUS_UNEXPECTED_ERROR: return "USB_PC_LOG_API_STATUS_UNEXPECTED_ERROR";
        case USB_PC_LOG_API_STATUS_COMMAND_UNSUCCESSFULL: return "USB_PC_LOG_API_STATUS_COMMAND_UNSUCCESSFULL";
        case USB_PC_LOG_API_STATUS_MAX: return "USB_PC_LOG_API_STATUS_MAX";
    }
    return fmt::format("ILLEGAL USB_PC_LOG_API_STATUS VALUE: {}!", static_cast<unsigned>(value));
}

std::string description(UsbPcLogApiTraceLevelTypeVeneer value) {
    switch (value) {
        case USB_PC_LOG_API_TRACE_LEVEL_TRACE: return "USB_PC_LOG_API_TRACE_LEVEL_TRACE";
        case USB_PC_LOG_API_TRACE_LEVEL_DEBUG: return "USB_PC_LOG_API_TRACE_LEVEL_DEBUG";
        case USB_PC_LOG_API_TRACE_LEVEL_INFO: return "USB_PC_LOG_API_TRACE_LEVEL_INFO";
        case USB_PC_LOG_API_TRACE_LEVEL_WARN: return "USB_PC_LOG_API_TRACE_LEVEL_WARN";
        case USB_PC_LOG_API_TRACE_LEVEL_ERROR: return "USB_PC_LOG_API_TRACE_LEVEL_ERROR";
        case USB_PC_LOG_API_TRACE_LEVEL_MAX: return "USB_PC_LOG_API_TRACE_LEVEL_MAX";
    }
    return fmt::format("ILLEGAL USB_PC_LOG_API_TRACE_LEVEL VALUE: {}!", static_cast<unsigned>(value));
}

// ---------------------------------------------------------------------------
// TargetTraceWrapper

UsbPcLogApiStatusTypeVeneer TargetTraceWrapper::handleIncomingMail(const std::string& deviceId,
                                                                   const std::uint8_t* data, std::uint32_t size,
                                                                   UsbPcLogApiMailTypeVeneer& mailType,
                                                                   UsbPcLogApiCmdTypeVeneer& cmd,
                                                                   UsbPcLogApiErrTypeVeneer& err) {
    return TargetTraceVeneer::HandleIncomingMail(deviceId.c_str(), libraryLogCallback, data, size, mailType, cmd, err);
}

// The size depends on the error code alone. It must be fetched before generateCommandRejectMail,
// which takes it as mailSize.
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
    std::vector<std::uint8_t> buffer;
    UsbPcLogApiStatusTypeVeneer status;
    // The library fills a vector and may run out of memory while doing so. That case becomes
    // UNEXPECTED_ERROR with an empty mail, so callers have a single status to check. Other
    // exceptions are passed on.
    try {
        status = TargetTraceVeneer::GenerateCommandRejectMail(deviceId.c_str(), libraryLogCallback, cmd, errorCode,
                                                              buffer, mailSize);
    } catch (const std::bad_alloc&) {
        return {USB_PC_LOG_API_STATUS_UNEXPECTED_ERROR, {}};
    }
    return {status, std::move(buffer)};
}

// The callback is set per device ID, and the call returns no status, so a caller cannot tell from
// here whether it took effect.
void TargetTraceWrapper::setLogCallBackFunction(const std::string& deviceId, UsbLogCallback loggingCallback) {
    TargetTraceVeneer::SetLogCallBackFunction(deviceId.c_str(), loggingCallback);
}

// ---------------------------------------------------------------------------
// HsTargetTrace

const LoggerWrapper& HsTargetTrace::logger() {
    static const LoggerWrapper log("HsTargetTrace");
    return log;
}

// Ownership by a shared_ptr is required, because selectDevice calls shared_from_this and that
// throws if no shared_ptr owns the object.
std::shared_ptr<HsTargetTrace> HsTargetTrace::create(std::shared_ptr<HeadsetHIDDevice> device) {
    return std::shared_ptr<HsTargetTrace>(new HsTargetTrace(std::move(device)));
}

HsTargetTrace::HsTargetTrace(std::shared_ptr<HeadsetHIDDevice> device) : selectedDevice_(std::move(device)) {
    // Reads the serial number at once, so the device must not be null even at construction.
    // Installing the callback here means it is in place before selectDevice lets the first mail
    // in; deselectDevice does not take it back.
    TargetTraceWrapper::setLogCallBackFunction(selectedDevice_->serialNumber(), libraryLogCallback);
}

// Registers for received mails only. There is no send-error callback here, so a reject that cannot
// be sent is noticed through the result of write.
UsbPcLogApiStatusTypeVeneer HsTargetTrace::selectDevice() {
    FunctionTrace trace(logger(), "selectDevice()");
    auto self = shared_from_this();
    HeadsetHIDDeviceMonitor::shared()->addMailReceivedCallback(
        selectedDevice_->serialNumber(), HidDeviceCallbackPurpose::targetTrace,
        [self](const auto& device, const Bytes& mail) { self->onTargetMail(device, mail); });
    return USB_PC_LOG_API_STATUS_SUCCESS;
}

// Uses the same serial number and purpose as selectDevice. The targetTrace purpose keeps this
// registration apart from the callControl one for the same headset.
void HsTargetTrace::deselectDevice() {
    FunctionTrace trace(logger(), "deselectDevice()");
    HeadsetHIDDeviceMonitor::shared()->removeMailReceivedCallback(selectedDevice_->serialNumber(),
                                                                  HidDeviceCallbackPurpose::targetTrace);
}

// Checks, dumps and decodes one mail. Nothing is handed to observers: after a successful decode
// there is no further step here, and only an unsupported version triggers a reply.
void HsTargetTrace::onTargetMail(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail) {
    const auto& log = logger();
    // The callback may deliver a null device. Falling back to the selected one gives the log lines
    // and the library call a serial number in either case.
    const auto& base = device ? device : selectedDevice_;
    const std::string serial = base->serialNumber();
    log.trace("Entering function: onTargetMail(), device = {}", serial);
    // Lets 1 to 255 bytes through. As it comes before the hex dump, the dump covers at most 255
    // bytes.
    if (mail.empty() || mail.size() > 255) {
        log.warning("Received invalid data on USB from device {} ({}). Data size is: {} - discarding data.",
                    base->deviceType(), serial, mail.size());
        log.trace("Leaving function: onTargetMail()");
        return;
    }
    log.trace("Data received from: {} ({})", base->deviceType(), serial);
    log.trace("Data: {}", gearbase::hexDescription(mail));
    UsbPcLogApiMailTypeVeneer mailType = PC_USB_PC_LOG_API_INVALID_COMMAND;
    // CMD_MAX marks the command as not decoded. If the library reports an unsupported version
    // without setting cmd, the reject carries this value.
    UsbPcLogApiCmdTypeVeneer cmd = USB_PC_LOG_API_CMD_MAX;
    UsbPcLogApiErrTypeVeneer err = USB_PC_LOG_ERR_UNEXPECTED_ERROR;
    auto status = TargetTraceWrapper::handleIncomingMail(serial, mail.data(), static_cast<std::uint32_t>(mail.size()),
                                                         mailType, cmd, err);
    // Tested ahead of the general failure branch, because it is the one failure that the headset
    // is told about. In the other order it would only be logged.
    if (status == USB_PC_LOG_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED) {
        auto rejectStatus = sendCommandReject(cmd, USB_PC_LOG_ERR_COMMAND_VERSION_UNKNOWN);
        if (rejectStatus != USB_PC_LOG_API_STATUS_SUCCESS) {
            log.error("Cannot send the command version unknown reject message to headset {} ({}), {}",
                      base->deviceType(), serial, description(rejectStatus));
        }
    } else if (status != USB_PC_LOG_API_STATUS_SUCCESS) {
        log.debug("Unexpected status: {}", description(status));
    }
    log.trace("Leaving function: onTargetMail()");
}

// Works in three steps that depend on each other: the size for the error code, the mail built with
// that size, and the write to selectedDevice_. The first step that fails decides the returned
// status, and the later ones are skipped.
UsbPcLogApiStatusTypeVeneer HsTargetTrace::sendCommandReject(UsbPcLogApiCmdTypeVeneer cmd,
                                                             UsbPcLogApiErrTypeVeneer err) {
    const auto& log = logger();
    log.trace("Entering function: sendCommandReject(), cmd = {}", description(cmd));
    const std::string serial = selectedDevice_->serialNumber();
    // Wrapping the steps in a lambda brings all the early returns to one place, so the leaving
    // trace shows the result on each path.
    auto result = [&] {
        std::uint32_t size = 0;
        auto status = TargetTraceWrapper::getRejMailSize(serial, err, size);
        if (status != USB_PC_LOG_API_STATUS_SUCCESS) {
            log.warning("Getting reject mail size for err/cmd {}/{} failed with error: err/cmd, error {}",
                        description(err), description(cmd), description(status));
            return status;
        }
        // Catches a SUCCESS that comes with no usable size. Without this check the build step
        // would be asked for a mail of 0 bytes.
        if (size == 0) {
            log.warning("Invalid reject mail size for err/cmd {}/{}", description(err), description(cmd));
            return USB_PC_LOG_API_STATUS_MAILSIZE_WRONG;
        }
        log.trace("Mail size = {}", size);
        auto [buildStatus, mail] = TargetTraceWrapper::generateCommandRejectMail(serial, cmd, err, size);
        // The mail is used only after this check, since the build step returns its buffer even
        // when the status reports a failure.
        if (buildStatus != USB_PC_LOG_API_STATUS_SUCCESS) return buildStatus;
        log.trace("CommandRejectMail {} generated: {}", description(err), description(USB_PC_LOG_API_STATUS_SUCCESS));
        // A false result from write is the only sign of a failed send that this class acts on. It
        // is returned as COMMAND_UNSUCCESSFULL, and onTargetMail logs it without another attempt.
        if (!selectedDevice_->write(Constants::taskId_API_TASK, mail, 1)) {
            log.error("PC_USB_PC_LOG_API_COMMAND_REJ-->{} not sent to device {} ({})", description(cmd),
                      selectedDevice_->deviceType(), serial);
            return USB_PC_LOG_API_STATUS_COMMAND_UNSUCCESSFULL;
        }
        log.info("PC_USB_PC_LOG_API_COMMAND_REJ-->{} sent successfully to device {} ({})", description(cmd),
                 selectedDevice_->deviceType(), serial);
        return USB_PC_LOG_API_STATUS_SUCCESS;
    }();
    log.trace("Leaving function: sendCommandReject(), with return value: {}", description(result));
    return result;
}

}  // namespace earlink
