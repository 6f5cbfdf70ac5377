#include "UsbProtocols/CallControlVeneer.h"

#include "UsbProtocols/WireCodec.h"

using namespace usbprotocols;

namespace {

const CallProtocol& protocol() {
    static const CallProtocol p{{PC_USB_CC_API_SP_COMMAND_IND, PC_USB_CC_API_SP_COMMAND_RES,
                                 PC_USB_CC_API_HS_COMMAND_REQ, PC_USB_CC_API_HS_COMMAND_CFM,
                                 PC_USB_CC_API_COMMAND_REJ},
                                PC_USB_CC_API_COMMAND_REJ,
                                USB_CC_API_CMD_SP_TO_HS_MAX};
    return p;
}

VersionTable& versions() {
    static VersionTable t;
    return t;
}

UsbCcApiStatusTypeVeneer statusOf(CallDecode d) {
    switch (d) {
        case CallDecode::Ok: return USB_CC_API_STATUS_SUCCESS;
        case CallDecode::NoData: return USB_CC_API_STATUS_NULL_POINTER_RECEIVED;
        case CallDecode::TooShort: return USB_CC_API_STATUS_MAILSIZE_WRONG;
        case CallDecode::UnknownType:
        case CallDecode::UnknownCommand: return USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED;
        case CallDecode::UnknownVersion: return USB_CC_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED;
    }
    return USB_CC_API_STATUS_UNEXPECTED_ERROR;
}

bool buildable(uint16_t mailType) {
    return mailType == PC_USB_CC_API_SP_COMMAND_IND || mailType == PC_USB_CC_API_HS_COMMAND_CFM;
}

UsbCcApiStatusTypeVeneer build(const char* deviceId, UsbLogCallback log, uint16_t mailType, uint8_t command,
                               std::vector<uint8_t>& buffer, uint32_t mailSize, uint64_t callId) {
    if (deviceId == nullptr) return USB_CC_API_STATUS_NULL_POINTER_RECEIVED;
    if (command >= USB_CC_API_CMD_SP_TO_HS_MAX) return USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED;
    auto mail = buildCallMail(mailType, command, versions().version(deviceId, mailType, command), callId);
    if (mail.size() != mailSize) {
        logLine(log, LogLevel::Warning, "build", "Mail size {} does not fit command {} ({} bytes)", mailSize,
                command, mail.size());
        return USB_CC_API_STATUS_WRONG_ALLOCATED_SIZE;
    }
    buffer = std::move(mail);
    return USB_CC_API_STATUS_SUCCESS;
}

}  // namespace

UsbCcApiStatusTypeVeneer CallControlVeneer::HandleIncomingMail(const char* deviceId, UsbLogCallback log,
                                                               const uint8_t* mail, uint32_t length,
                                                               UsbCcApiMailTypeVeneer& mailType, uint8_t& command,
                                                               uint64_t& callId, UsbCcApiErrTypeVeneer& error) {
    if (deviceId == nullptr) return USB_CC_API_STATUS_NULL_POINTER_RECEIVED;
    CallMail m;
    m.command = command;
    CallDecode d = decodeCallMail(protocol(), mail, length, m);
    if (d == CallDecode::NoData) return statusOf(d);
    mailType = d == CallDecode::UnknownType ? PC_USB_CC_API_INVALID_COMMAND
                                            : static_cast<UsbCcApiMailTypeVeneer>(m.primitive);
    if (d == CallDecode::Ok || d == CallDecode::UnknownCommand || d == CallDecode::UnknownVersion)
        command = m.command;
    if (d != CallDecode::Ok) {
        logLine(log, LogLevel::Warning, __func__, "Call-control mail of {} bytes not decoded (primitive 0x{:04X})",
                length, m.primitive);
        return statusOf(d);
    }
    callId = m.callId;
    if (m.primitive == PC_USB_CC_API_COMMAND_REJ) {
        error = static_cast<UsbCcApiErrTypeVeneer>(m.error);
        if (m.error == USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN) {
            versions().useOlder(deviceId, PC_USB_CC_API_SP_COMMAND_IND, m.command);
            logLine(log, LogLevel::Info, __func__, "Command {} falls back to version {}", m.command, kOlderVersion);
        }
    }
    return USB_CC_API_STATUS_SUCCESS;
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GetMailSize(const char* deviceId, UsbLogCallback,
                                                        UsbCcApiMailTypeVeneer mailType, uint8_t command,
                                                        uint32_t& size) {
    if (deviceId == nullptr) return USB_CC_API_STATUS_NULL_POINTER_RECEIVED;
    if (!buildable(mailType) || command >= USB_CC_API_CMD_SP_TO_HS_MAX) return USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED;
    size = callMailLength(versions().version(deviceId, mailType, command));
    return USB_CC_API_STATUS_SUCCESS;
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GetRejMailSize(const char* deviceId, UsbLogCallback,
                                                           UsbCcApiErrTypeVeneer error, uint32_t& size) {
    if (deviceId == nullptr) return USB_CC_API_STATUS_NULL_POINTER_RECEIVED;
    if (error >= USB_CC_API_ERR_MAX) return USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED;
    size = kCallRejectLength;
    return USB_CC_API_STATUS_SUCCESS;
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GetErrorType(const char* deviceId, UsbLogCallback, const uint8_t* mail,
                                                         uint32_t length, UsbCcApiErrTypeVeneer& error) {
    if (deviceId == nullptr) return USB_CC_API_STATUS_NULL_POINTER_RECEIVED;
    CallMail m;
    CallDecode d = decodeCallMail(protocol(), mail, length, m);
    if (d != CallDecode::Ok) return statusOf(d);
    if (m.primitive != PC_USB_CC_API_COMMAND_REJ) return USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED;
    error = static_cast<UsbCcApiErrTypeVeneer>(m.error);
    return USB_CC_API_STATUS_SUCCESS;
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GenerateCommandIndicationMail(const char* deviceId, UsbLogCallback log,
                                                                          UsbCcApiCmdSpToHsTypeVeneer command,
                                                                          std::vector<uint8_t>& buffer,
                                                                          uint32_t mailSize) {
    return build(deviceId, log, PC_USB_CC_API_SP_COMMAND_IND, command, buffer, mailSize, 0);
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GenerateCcCommandIndicationMail(const char* deviceId, UsbLogCallback log,
                                                                            UsbCcApiCmdSpToHsTypeVeneer command,
                                                                            std::vector<uint8_t>& buffer,
                                                                            uint32_t mailSize, uint64_t callId) {
    return build(deviceId, log, PC_USB_CC_API_SP_COMMAND_IND, command, buffer, mailSize, callId);
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GenerateCommandRejectMail(const char* deviceId, UsbLogCallback,
                                                                      UsbCcApiCmdHsToSpTypeVeneer command,
                                                                      UsbCcApiErrTypeVeneer error,
                                                                      std::vector<uint8_t>& buffer,
                                                                      uint32_t mailSize) {
    if (deviceId == nullptr) return USB_CC_API_STATUS_NULL_POINTER_RECEIVED;
    if (error >= USB_CC_API_ERR_MAX) return USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED;
    auto mail = buildCallReject(PC_USB_CC_API_COMMAND_REJ, command, 0, error);
    if (mail.size() != mailSize) return USB_CC_API_STATUS_WRONG_ALLOCATED_SIZE;
    buffer = std::move(mail);
    return USB_CC_API_STATUS_SUCCESS;
}

namespace usbprotocols {

std::string description(UsbCcApiMailTypeVeneer v) {
    switch (v) {
        case PC_USB_CC_API_INVALID_COMMAND: return "PC_USB_CC_API_INVALID_COMMAND";
        case PC_USB_CC_API_SP_COMMAND_IND: return "PC_USB_CC_API_SP_COMMAND_IND";
        case PC_USB_CC_API_SP_COMMAND_RES: return "PC_USB_CC_API_SP_COMMAND_RES";
        case PC_USB_CC_API_HS_COMMAND_REQ: return "PC_USB_CC_API_HS_COMMAND_REQ";
        case PC_USB_CC_API_HS_COMMAND_CFM: return "PC_USB_CC_API_HS_COMMAND_CFM";
        case PC_USB_CC_API_COMMAND_REJ: return "PC_USB_CC_API_COMMAND_REJ";
    }
    return fmt::format("ILLEGAL USB_CC_API MAIL TYPE: {}!", static_cast<unsigned>(v));
}

std::string description(UsbCcApiCmdSpToHsTypeVeneer v) {
    static const char* const names[] = {"API_REQUEST", "RING_ON",   "RING_OFF",     "HOOK_ON",   "HOOK_OFF",
                                        "MUTE_ON",     "MUTE_OFF",  "HOLD_ON",      "HOLD_OFF",  "MUSIC_ON",
                                        "MUSIC_PAUSED", "MUSIC_OFF", "PING",        "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_CC_API_CMD_SP_TO_HS_") + names[i];
    return fmt::format("ILLEGAL USB_CC_API_CMD_SP_TO_HS VALUE: {}!", i);
}

std::string description(UsbCcApiCmdHsToSpTypeVeneer v) {
    static const char* const names[] = {"HOOK_ON_REQ",    "HOOK_OFF_REQ",  "REJECT_REQ",     "HOLD_REQ",
                                        "RETRIEVE_REQ",   "HOLD_ACCEPT_REQ", "END_ACCEPT_REQ", "CALL_SWAP_REQ",
                                        "REDIAL_REQ",     "MUTE_ON_REQ",   "MUTE_OFF_REQ",   "IGNORE_REQ",
                                        "PING_REQ",       "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_CC_API_CMD_HS_TO_SP_") + names[i];
    return fmt::format("ILLEGAL USB_CC_API_CMD_HS_TO_SP VALUE: {}!", i);
}

std::string description(UsbCcApiErrTypeVeneer v) {
    static const char* const names[] = {"UNEXPECTED_ERROR", "UNKNOWN_COMMAND", "COMMAND_VERSION_UNKNOWN", "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_CC_API_ERR_") + names[i];
    return fmt::format("ILLEGAL USB_CC_API_ERR VALUE: {}!", i);
}

std::string description(UsbCcApiStatusTypeVeneer v) {
    static const char* const names[] = {"SUCCESS",           "REACHED_INVALID_CODE",
                                        "NULL_POINTER_RECEIVED", "WRONG_ALLOCATED_SIZE",
                                        "MAILSIZE_WRONG",    "COMMAND_NOT_SUPPORTED",
                                        "COMMAND_VERSION_NOT_SUPPORTED", "UNEXPECTED_ERROR",
                                        "COMMAND_UNSUCCESSFULL", "CANNOT_FIND_DEVICE", "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_CC_API_STATUS_") + names[i];
    return fmt::format("ILLEGAL USB_CC_API_STATUS VALUE: {}!", i);
}

std::string description(UsbCcApiCallBackTypeVeneer v) {
    switch (v) {
        case USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS: return "USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS";
        case USB_CC_API_CALLBACK_CMD_RESPONSE: return "USB_CC_API_CALLBACK_CMD_RESPONSE";
        case USB_CC_API_CALLBACK_CMD_REJECT: return "USB_CC_API_CALLBACK_CMD_REJECT";
    }
    return fmt::format("ILLEGAL USB_CC_API_CALLBACK VALUE: {}!", static_cast<unsigned>(v));
}

}  // namespace usbprotocols
