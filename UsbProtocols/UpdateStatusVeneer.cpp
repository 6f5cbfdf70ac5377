#include "UsbProtocols/UpdateStatusVeneer.h"

#include "UsbProtocols/WireCodec.h"

using namespace usbprotocols;

namespace {

const CallProtocol& protocol() {
    static const CallProtocol p{{USB_US_API_HS_COMMAND_REQ, USB_US_API_HS_COMMAND_CFM, USB_US_API_COMMAND_REJ},
                                USB_US_API_COMMAND_REJ,
                                USB_US_API_CMD_HS_TO_SP_MAX};
    return p;
}

VersionTable& versions() {
    static VersionTable t;
    return t;
}

UsbUsApiStatusTypeVeneer statusOf(CallDecode d) {
    switch (d) {
        case CallDecode::Ok: return USB_US_API_STATUS_SUCCESS;
        case CallDecode::NoData: return USB_US_API_STATUS_NULL_POINTER_RECEIVED;
        case CallDecode::TooShort: return USB_US_API_STATUS_MAILSIZE_WRONG;
        case CallDecode::UnknownType:
        case CallDecode::UnknownCommand: return USB_US_API_STATUS_COMMAND_NOT_SUPPORTED;
        case CallDecode::UnknownVersion: return USB_US_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED;
    }
    return USB_US_API_STATUS_UNEXPECTED_ERROR;
}

}  // namespace

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::HandleIncomingMail(const char* deviceId, UsbLogCallback log,
                                                                const uint8_t* mail, uint32_t length,
                                                                UsbUsApiMailTypeVeneer& mailType, uint8_t& command,
                                                                uint64_t& callId, UsbUsApiErrTypeVeneer& error) {
    if (deviceId == nullptr) return USB_US_API_STATUS_NULL_POINTER_RECEIVED;
    CallMail m;
    CallDecode d = decodeCallMail(protocol(), mail, length, m);
    if (d == CallDecode::NoData) return statusOf(d);
    mailType = d == CallDecode::UnknownType ? USB_US_API_INVALID_COMMAND
                                            : static_cast<UsbUsApiMailTypeVeneer>(m.primitive);
    if (d == CallDecode::Ok || d == CallDecode::UnknownCommand || d == CallDecode::UnknownVersion)
        command = m.command;
    if (d != CallDecode::Ok) {
        logLine(log, LogLevel::Warning, __func__, "Update-status mail of {} bytes not decoded (primitive 0x{:04X})",
                length, m.primitive);
        return statusOf(d);
    }
    callId = m.callId;
    if (m.primitive == USB_US_API_COMMAND_REJ) {
        error = static_cast<UsbUsApiErrTypeVeneer>(m.error);
        if (m.error == USB_US_API_ERR_COMMAND_VERSION_UNKNOWN) {
            versions().useOlder(deviceId, USB_US_API_HS_COMMAND_CFM, m.command);
            logLine(log, LogLevel::Info, __func__, "Command {} falls back to version {}", m.command, kOlderVersion);
        }
    }
    return USB_US_API_STATUS_SUCCESS;
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GetMailSize(const char* deviceId, UsbLogCallback,
                                                         UsbUsApiMailTypeVeneer mailType, uint8_t command,
                                                         uint32_t& size) {
    if (deviceId == nullptr) return USB_US_API_STATUS_NULL_POINTER_RECEIVED;
    if (mailType != USB_US_API_HS_COMMAND_CFM || command >= USB_US_API_CMD_HS_TO_SP_MAX)
        return USB_US_API_STATUS_COMMAND_NOT_SUPPORTED;
    size = callMailLength(versions().version(deviceId, mailType, command));
    return USB_US_API_STATUS_SUCCESS;
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GetRejMailSize(const char* deviceId, UsbLogCallback,
                                                            UsbUsApiErrTypeVeneer error, uint32_t& size) {
    if (deviceId == nullptr) return USB_US_API_STATUS_NULL_POINTER_RECEIVED;
    if (error >= USB_US_API_ERR_MAX) return USB_US_API_STATUS_COMMAND_NOT_SUPPORTED;
    size = kCallRejectLength;
    return USB_US_API_STATUS_SUCCESS;
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GetErrorType(const char* deviceId, UsbLogCallback, const uint8_t* mail,
                                                          uint32_t length, UsbUsApiErrTypeVeneer& error) {
    if (deviceId == nullptr) return USB_US_API_STATUS_NULL_POINTER_RECEIVED;
    CallMail m;
    CallDecode d = decodeCallMail(protocol(), mail, length, m);
    if (d != CallDecode::Ok) return statusOf(d);
    if (m.primitive != USB_US_API_COMMAND_REJ) return USB_US_API_STATUS_COMMAND_NOT_SUPPORTED;
    error = static_cast<UsbUsApiErrTypeVeneer>(m.error);
    return USB_US_API_STATUS_SUCCESS;
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GenerateCommandConfirmMail(const char* deviceId, UsbLogCallback log,
                                                                        uint8_t command, std::vector<uint8_t>& buffer,
                                                                        uint32_t mailSize, uint64_t callId) {
    if (deviceId == nullptr) return USB_US_API_STATUS_NULL_POINTER_RECEIVED;
    if (command >= USB_US_API_CMD_HS_TO_SP_MAX) return USB_US_API_STATUS_COMMAND_NOT_SUPPORTED;
    auto mail = buildCallMail(USB_US_API_HS_COMMAND_CFM, command,
                              versions().version(deviceId, USB_US_API_HS_COMMAND_CFM, command), callId);
    if (mail.size() != mailSize) {
        logLine(log, LogLevel::Warning, __func__, "Mail size {} does not fit command {}", mailSize, command);
        return USB_US_API_STATUS_WRONG_ALLOCATED_SIZE;
    }
    buffer = std::move(mail);
    return USB_US_API_STATUS_SUCCESS;
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GenerateCommandRejectMail(const char* deviceId, UsbLogCallback,
                                                                       uint8_t command, UsbUsApiErrTypeVeneer error,
                                                                       std::vector<uint8_t>& buffer,
                                                                       uint32_t mailSize) {
    if (deviceId == nullptr) return USB_US_API_STATUS_NULL_POINTER_RECEIVED;
    if (error >= USB_US_API_ERR_MAX) return USB_US_API_STATUS_COMMAND_NOT_SUPPORTED;
    auto mail = buildCallReject(USB_US_API_COMMAND_REJ, command, 0, error);
    if (mail.size() != mailSize) return USB_US_API_STATUS_WRONG_ALLOCATED_SIZE;
    buffer = std::move(mail);
    return USB_US_API_STATUS_SUCCESS;
}

namespace usbprotocols {

std::string description(UsbUsApiMailTypeVeneer v) {
    switch (v) {
        case USB_US_API_INVALID_COMMAND: return "USB_US_API_INVALID_COMMAND";
        case USB_US_API_HS_COMMAND_REQ: return "USB_US_API_HS_COMMAND_REQ";
        case USB_US_API_HS_COMMAND_CFM: return "USB_US_API_HS_COMMAND_CFM";
        case USB_US_API_COMMAND_REJ: return "USB_US_API_COMMAND_REJ";
    }
    return fmt::format("ILLEGAL USB_US_API MAIL TYPE: {}!", static_cast<unsigned>(v));
}

std::string description(UsbUsApiCmdHsToSpTypeVeneer v) {
    static const char* const names[] = {"MUTE_ON_REQ", "MUTE_OFF_REQ", "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_US_API_CMD_HS_TO_SP_") + names[i];
    return fmt::format("ILLEGAL USB_US_API_CMD_HS_TO_SP VALUE: {}!", i);
}

std::string description(UsbUsApiErrTypeVeneer v) {
    static const char* const names[] = {"UNEXPECTED_ERROR", "UNKNOWN_COMMAND", "COMMAND_VERSION_UNKNOWN", "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_US_API_ERR_") + names[i];
    return fmt::format("ILLEGAL USB_US_API_ERR VALUE: {}!", i);
}

std::string description(UsbUsApiStatusTypeVeneer v) {
    static const char* const names[] = {"SUCCESS",           "REACHED_INVALID_CODE",
                                        "NULL_POINTER_RECEIVED", "WRONG_ALLOCATED_SIZE",
                                        "MAILSIZE_WRONG",    "COMMAND_NOT_SUPPORTED",
                                        "COMMAND_VERSION_NOT_SUPPORTED", "UNEXPECTED_ERROR",
                                        "COMMAND_UNSUCCESSFULL", "CANNOT_FIND_DEVICE", "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_US_API_STATUS_") + names[i];
    return fmt::format("ILLEGAL USB_US_API_STATUS VALUE: {}!", i);
}

}  // namespace usbprotocols
