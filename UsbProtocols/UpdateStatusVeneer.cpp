/*
 * Adapts the typed update-status interface to the generic CallCodec, which does the decoding,
 * sizing and building. The static functions share one codec, and its per-base version table links
 * their calls: a version reject seen by HandleIncomingMail changes the size and layout of later
 * confirms. To send a confirm, ask GetMailSize first and pass that size to
 * GenerateCommandConfirmMail, which leaves the buffer alone when the size does not match. The
 * description overloads are plain lookups that touch no state.
 */
#include "UsbProtocols/UpdateStatusVeneer.h"

#include "UsbProtocols/WireCodec.h"

using namespace usbprotocols;

namespace {

// The static is built on first use, which the language makes thread-safe. The initializers follow
// the member order of CallProtocol, so reordering that struct means reordering them too. Only the
// confirm is listed as buildable, so GetMailSize refuses a request or reject type with
// COMMAND_NOT_SUPPORTED.
CallCodec& codec() {
    // Never destroyed: HID and queue threads may still decode while the process
    // ends, after static objects are gone.
    static CallCodec* c =
        new CallCodec{CallProtocol{{USB_US_API_HS_COMMAND_REQ, USB_US_API_HS_COMMAND_CFM, USB_US_API_COMMAND_REJ},
                                   USB_US_API_COMMAND_REJ,
                                   USB_US_API_CMD_HS_TO_SP_MAX,
                                   {USB_US_API_HS_COMMAND_CFM},
                                   USB_US_API_HS_COMMAND_CFM,
                                   USB_US_API_ERR_MAX,
                                   "Update-status"}};
    return *c;
}

// The number is carried over unchanged, which is right only while the assertion below holds.
UsbUsApiStatusTypeVeneer status(CallStatus s) { return static_cast<UsbUsApiStatusTypeVeneer>(s); }

}  // namespace

// Renumbering a status on one side alone stops the build here instead of silently returning the
// wrong status. The last term ties the error value 2 to the one CallCodec::handle compares with
// before it falls back to version 1.
static_assert(USB_US_API_STATUS_SUCCESS == static_cast<uint8_t>(CallStatus::Success) &&
              USB_US_API_STATUS_NULL_POINTER_RECEIVED == static_cast<uint8_t>(CallStatus::NullPointer) &&
              USB_US_API_STATUS_WRONG_ALLOCATED_SIZE == static_cast<uint8_t>(CallStatus::WrongAllocatedSize) &&
              USB_US_API_STATUS_MAILSIZE_WRONG == static_cast<uint8_t>(CallStatus::MailSizeWrong) &&
              USB_US_API_STATUS_COMMAND_NOT_SUPPORTED == static_cast<uint8_t>(CallStatus::NotSupported) &&
              USB_US_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED ==
                  static_cast<uint8_t>(CallStatus::VersionNotSupported) &&
              USB_US_API_STATUS_UNEXPECTED_ERROR == static_cast<uint8_t>(CallStatus::UnexpectedError) &&
              USB_US_API_ERR_COMMAND_VERSION_UNKNOWN == kCallErrorVersionUnknown);

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::HandleIncomingMail(const char* deviceId, UsbLogCallback log,
                                                                const uint8_t* mail, uint32_t length,
                                                                UsbUsApiMailTypeVeneer& mailType, uint8_t& command,
                                                                uint64_t& callId, UsbUsApiErrTypeVeneer& error) {
    // The codec takes plain integer references, which an enumeration cannot bind to. The locals
    // start with the caller's values, so whatever the codec does not write goes back unchanged,
    // such as `error` for a request; both arguments must therefore be initialized.
    uint16_t type = mailType;
    uint8_t err = error;
    // __func__ makes the codec's log lines name this function rather than the shared one.
    CallStatus s = codec().handle(deviceId, log, __func__, mail, length, type, command, callId, err);
    mailType = static_cast<UsbUsApiMailTypeVeneer>(type);
    error = static_cast<UsbUsApiErrTypeVeneer>(err);
    return status(s);
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GetMailSize(const char* deviceId, UsbLogCallback,
                                                         UsbUsApiMailTypeVeneer mailType, uint8_t command,
                                                         uint32_t& size) {
    // A confirm is 14 bytes in version 2 and 6 in version 1, so the answer for one base can change
    // after a version reject.
    return status(codec().mailSize(deviceId, mailType, command, size));
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GetRejMailSize(const char* deviceId, UsbLogCallback,
                                                            UsbUsApiErrTypeVeneer error, uint32_t& size) {
    // 15 bytes for errors 0 to 2; USB_US_API_ERR_MAX and above are refused and leave `size`
    // unwritten.
    return status(codec().rejectSize(deviceId, error, size));
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GetErrorType(const char* deviceId, UsbLogCallback, const uint8_t* mail,
                                                          uint32_t length, UsbUsApiErrTypeVeneer& error) {
    uint8_t err = error;
    // Decodes the mail again but does not touch the version table; a well-formed mail that is not
    // a reject gives COMMAND_NOT_SUPPORTED.
    CallStatus s = codec().errorOf(deviceId, mail, length, err);
    error = static_cast<UsbUsApiErrTypeVeneer>(err);
    return status(s);
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GenerateCommandConfirmMail(const char* deviceId, UsbLogCallback log,
                                                                        uint8_t command, std::vector<uint8_t>& buffer,
                                                                        uint32_t mailSize, uint64_t callId) {
    std::size_t built = 0;
    CallStatus s = codec().build(deviceId, USB_US_API_HS_COMMAND_CFM, command, callId, buffer, mailSize, built);
    // This also happens when a version reject is handled between GetMailSize and this call: the
    // caller allotted 14 bytes and the confirm now has 6. Asking for the size again resolves it.
    if (s == CallStatus::WrongAllocatedSize)
        logLine(log, LogLevel::Warning, __func__, "Mail size {} does not fit command {}", mailSize, command);
    return status(s);
}

UsbUsApiStatusTypeVeneer UpdateStatusVeneer::GenerateCommandRejectMail(const char* deviceId, UsbLogCallback,
                                                                       uint8_t command, UsbUsApiErrTypeVeneer error,
                                                                       std::vector<uint8_t>& buffer,
                                                                       uint32_t mailSize) {
    return status(codec().buildReject(deviceId, command, error, buffer, mailSize));
}

namespace usbprotocols {

std::string description(UsbUsApiMailTypeVeneer v) {
    switch (v) {
        case USB_US_API_INVALID_COMMAND: return "USB_US_API_INVALID_COMMAND";
        case USB_US_API_HS_COMMAND_REQ: return "USB_US_API_HS_COMMAND_REQ";
        case USB_US_API_HS_COMMAND_CFM: return "USB_US_API_HS_COMMAND_CFM";
        case USB_US_API_COMMAND_REJ: return "USB_US_API_COMMAND_REJ";
    }
    // Reached because the mail type is cast from a received number and can hold a value that no
    // enumerator names.
    return fmt::format("ILLEGAL USB_US_API MAIL TYPE: {}!", static_cast<unsigned>(v));
}

std::string description(UsbUsApiCmdHsToSpTypeVeneer v) {
    // The position is the enumerator's value: 1 gives MUTE_OFF_REQ, and 3 is past the end and gets
    // the ILLEGAL text. A new command needs its name here before MAX.
    static const char* const names[] = {"MUTE_ON_REQ", "MUTE_OFF_REQ", "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_US_API_CMD_HS_TO_SP_") + names[i];
    return fmt::format("ILLEGAL USB_US_API_CMD_HS_TO_SP VALUE: {}!", i);
}

std::string description(UsbUsApiErrTypeVeneer v) {
    const unsigned i = v;
    // An empty name means the value is outside the table: 3 still gives USB_US_API_ERR_MAX, 4 the
    // ILLEGAL text.
    std::string name = prefixedName(kCallErrorNames, i, "USB_US_API_ERR_");
    return name.empty() ? fmt::format("ILLEGAL USB_US_API_ERR VALUE: {}!", i) : name;
}

std::string description(UsbUsApiStatusTypeVeneer v) {
    const unsigned i = v;
    std::string name = prefixedName(kCallStatusNames, i, "USB_US_API_STATUS_");
    return name.empty() ? fmt::format("ILLEGAL USB_US_API_STATUS VALUE: {}!", i) : name;
}

}  // namespace usbprotocols
