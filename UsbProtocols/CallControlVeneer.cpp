/*
 * Translates between the enum types of the call-control interface and a shared codec that works on
 * plain integers and CallStatus. Incoming mails are decoded, sizes and error codes looked up, and
 * outgoing indications and rejects built by handing the arguments to that one codec and casting
 * its result back. The device ID goes along with each codec call, since the same codec object
 * serves all devices. The description overloads at the end turn the enum values into text and do
 * not touch the codec.
 */
#include "UsbProtocols/CallControlVeneer.h"

#include "UsbProtocols/WireCodec.h"

using namespace usbprotocols;

namespace {

// The first call creates the codec and later calls return the same object. Initialisation of a
// function-local static is thread-safe in C++, so two threads arriving together still get one
// codec.
CallCodec& codec() {
    // Never destroyed: HID and queue threads may still decode while the process
    // ends, after static objects are gone.
    static CallCodec* c = new CallCodec{
        CallProtocol{{PC_USB_CC_API_SP_COMMAND_IND, PC_USB_CC_API_SP_COMMAND_RES, PC_USB_CC_API_HS_COMMAND_REQ,
                      PC_USB_CC_API_HS_COMMAND_CFM, PC_USB_CC_API_COMMAND_REJ},
                     PC_USB_CC_API_COMMAND_REJ,
                     USB_CC_API_CMD_SP_TO_HS_MAX,
                     {PC_USB_CC_API_SP_COMMAND_IND, PC_USB_CC_API_HS_COMMAND_CFM},
                     PC_USB_CC_API_SP_COMMAND_IND,
                     USB_CC_API_ERR_MAX,
                     "Call-control"}};
    return *c;
}

// A plain numeric cast, correct only while both enums use the same numbers. The static_assert
// below guards the values it lists; a CallStatus added later needs its own line there.
UsbCcApiStatusTypeVeneer status(CallStatus s) { return static_cast<UsbCcApiStatusTypeVeneer>(s); }

// Shared path of the two indication generators. The codec's status is returned unchanged; a size
// mismatch is additionally logged, because the status alone does not show which sizes disagreed.
UsbCcApiStatusTypeVeneer build(const char* deviceId, UsbLogCallback log, uint16_t mailType, uint8_t command,
                               std::vector<uint8_t>& buffer, uint32_t mailSize, uint64_t callId) {
    std::size_t built = 0;
    // built starts at zero and is passed to the codec by name, so that the warning below can print
    // it next to the caller's mailSize.
    CallStatus s = codec().build(deviceId, mailType, command, callId, buffer, mailSize, built);
    if (s == CallStatus::WrongAllocatedSize)
        logLine(log, LogLevel::Warning, "build", "Mail size {} does not fit command {} ({} bytes)", mailSize, command,
                built);
    return status(s);
}

}  // namespace

// Ties the public status numbers to the codec's at compile time. Renumbering a listed value on one
// side only stops the build instead of making callers see a wrong status.
static_assert(USB_CC_API_STATUS_SUCCESS == static_cast<uint8_t>(CallStatus::Success) &&
              USB_CC_API_STATUS_NULL_POINTER_RECEIVED == static_cast<uint8_t>(CallStatus::NullPointer) &&
              USB_CC_API_STATUS_WRONG_ALLOCATED_SIZE == static_cast<uint8_t>(CallStatus::WrongAllocatedSize) &&
              USB_CC_API_STATUS_MAILSIZE_WRONG == static_cast<uint8_t>(CallStatus::MailSizeWrong) &&
              USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED == static_cast<uint8_t>(CallStatus::NotSupported) &&
              USB_CC_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED ==
                  static_cast<uint8_t>(CallStatus::VersionNotSupported) &&
              USB_CC_API_STATUS_UNEXPECTED_ERROR == static_cast<uint8_t>(CallStatus::UnexpectedError) &&
              USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN == kCallErrorVersionUnknown);

UsbCcApiStatusTypeVeneer CallControlVeneer::HandleIncomingMail(const char* deviceId, UsbLogCallback log,
                                                               const uint8_t* mail, uint32_t length,
                                                               UsbCcApiMailTypeVeneer& mailType, uint8_t& command,
                                                               uint64_t& callId, UsbCcApiErrTypeVeneer& error) {
    // The codec works on plain integers, so the enum references cannot be passed to it directly.
    // Starting the locals from the caller's values means that anything the codec leaves untouched
    // is written back unchanged.
    uint16_t type = mailType;
    uint8_t err = error;
    CallStatus s = codec().handle(deviceId, log, __func__, mail, length, type, command, callId, err);
    // Written back whatever the status is, and without a range check, so the caller should look at
    // the returned status before relying on the enum value.
    mailType = static_cast<UsbCcApiMailTypeVeneer>(type);
    error = static_cast<UsbCcApiErrTypeVeneer>(err);
    return status(s);
}

// The log callback is unnamed because it is not used here; a failure shows up only in the returned
// status.
UsbCcApiStatusTypeVeneer CallControlVeneer::GetMailSize(const char* deviceId, UsbLogCallback,
                                                        UsbCcApiMailTypeVeneer mailType, uint8_t command,
                                                        uint32_t& size) {
    return status(codec().mailSize(deviceId, mailType, command, size));
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GetRejMailSize(const char* deviceId, UsbLogCallback,
                                                           UsbCcApiErrTypeVeneer error, uint32_t& size) {
    return status(codec().rejectSize(deviceId, error, size));
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GetErrorType(const char* deviceId, UsbLogCallback, const uint8_t* mail,
                                                         uint32_t length, UsbCcApiErrTypeVeneer& error) {
    // Same copy-in, copy-out pattern as in HandleIncomingMail, needed because the codec takes the
    // error as a plain byte.
    uint8_t err = error;
    CallStatus s = codec().errorOf(deviceId, mail, length, err);
    error = static_cast<UsbCcApiErrTypeVeneer>(err);
    return status(s);
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GenerateCommandIndicationMail(const char* deviceId, UsbLogCallback log,
                                                                          UsbCcApiCmdSpToHsTypeVeneer command,
                                                                          std::vector<uint8_t>& buffer,
                                                                          uint32_t mailSize) {
    // Passes 0 as the call ID, so the result is the same as calling
    // GenerateCcCommandIndicationMail with callId 0.
    return build(deviceId, log, PC_USB_CC_API_SP_COMMAND_IND, command, buffer, mailSize, 0);
}

UsbCcApiStatusTypeVeneer CallControlVeneer::GenerateCcCommandIndicationMail(const char* deviceId, UsbLogCallback log,
                                                                            UsbCcApiCmdSpToHsTypeVeneer command,
                                                                            std::vector<uint8_t>& buffer,
                                                                            uint32_t mailSize, uint64_t callId) {
    return build(deviceId, log, PC_USB_CC_API_SP_COMMAND_IND, command, buffer, mailSize, callId);
}

// Goes straight to the codec rather than through build, so a wrong mailSize is returned as a
// status but not logged here. The command has the HS-to-SP type, unlike the indications, because a
// reject names a command from the opposite direction.
UsbCcApiStatusTypeVeneer CallControlVeneer::GenerateCommandRejectMail(const char* deviceId, UsbLogCallback,
                                                                      UsbCcApiCmdHsToSpTypeVeneer command,
                                                                      UsbCcApiErrTypeVeneer error,
                                                                      std::vector<uint8_t>& buffer, uint32_t mailSize) {
    return status(codec().buildReject(deviceId, command, error, buffer, mailSize));
}

namespace usbprotocols {

// Has no default label, which lets compilers warn when a new enumerator is not handled. Values
// outside the enum, possible after the unchecked cast in HandleIncomingMail, reach the final
// return and are printed as a number.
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
    // Indexed by the enum value, so the order must follow the enum without gaps. With 14 entries,
    // 12 gives USB_CC_API_CMD_SP_TO_HS_PING, 13 gives the MAX name and 14 falls through to the
    // ILLEGAL text.
    static const char* const names[] = {"API_REQUEST",  "RING_ON",   "RING_OFF", "HOOK_ON",  "HOOK_OFF",
                                        "MUTE_ON",      "MUTE_OFF",  "HOLD_ON",  "HOLD_OFF", "MUSIC_ON",
                                        "MUSIC_PAUSED", "MUSIC_OFF", "PING",     "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_CC_API_CMD_SP_TO_HS_") + names[i];
    return fmt::format("ILLEGAL USB_CC_API_CMD_SP_TO_HS VALUE: {}!", i);
}

std::string description(UsbCcApiCmdHsToSpTypeVeneer v) {
    static const char* const names[] = {
        "HOOK_ON_REQ",     "HOOK_OFF_REQ",   "REJECT_REQ",    "HOLD_REQ",   "RETRIEVE_REQ",
        "HOLD_ACCEPT_REQ", "END_ACCEPT_REQ", "CALL_SWAP_REQ", "REDIAL_REQ", "MUTE_ON_REQ",
        "MUTE_OFF_REQ",    "IGNORE_REQ",     "PING_REQ",      "MAX"};
    // As unsigned, a negative value would become a very large one, so the single upper bound check
    // is enough to protect the array access.
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_CC_API_CMD_HS_TO_SP_") + names[i];
    return fmt::format("ILLEGAL USB_CC_API_CMD_HS_TO_SP VALUE: {}!", i);
}

std::string description(UsbCcApiErrTypeVeneer v) {
    const unsigned i = v;
    // An empty string from prefixedName means that no name was found, and the number is reported
    // instead.
    std::string name = prefixedName(kCallErrorNames, i, "USB_CC_API_ERR_");
    return name.empty() ? fmt::format("ILLEGAL USB_CC_API_ERR VALUE: {}!", i) : name;
}

std::string description(UsbCcApiStatusTypeVeneer v) {
    const unsigned i = v;
    std::string name = prefixedName(kCallStatusNames, i, "USB_CC_API_STATUS_");
    return name.empty() ? fmt::format("ILLEGAL USB_CC_API_STATUS VALUE: {}!", i) : name;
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
