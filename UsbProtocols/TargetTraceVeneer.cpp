/*
 * Decodes trace mails from a device into log callback calls, and sizes, builds and reads the
 * reject mails of the same protocol. An incoming mail passes through the mail head, then the
 * command and version bytes, and then either the error byte of a reject or the log record of an
 * indication. A decoded record goes to the callback registered for that device, or else to the one
 * passed in with the call. The registered callbacks are the only state kept between calls, and one
 * mutex guards them. The description overloads turn the protocol's enum values into text for logs.
 */
#include "UsbProtocols/TargetTraceVeneer.h"

#include <map>
#include <mutex>

#include "UsbProtocols/WireCodec.h"

using namespace usbprotocols;

namespace {

// Must be held around each use of callbacks(), which does no locking of its own.
std::mutex callbackMutex;
// Never destroyed: HID and queue threads may still decode while the process ends,
// after static objects are gone.
std::map<std::string, UsbLogCallback>& callbacks() {
    static auto* c = new std::map<std::string, UsbLogCallback>;
    return *c;
}

// Returns a copy, so the lock is released before the caller invokes the callback; a callback may
// therefore register another one without deadlocking. An entry holding null counts as not
// registered and yields the fallback. deviceId must not be null, because it is turned into a
// std::string key.
UsbLogCallback callbackFor(const char* deviceId, UsbLogCallback fallback) {
    std::lock_guard lock(callbackMutex);
    auto it = callbacks().find(deviceId);
    return it != callbacks().end() && it->second != nullptr ? it->second : fallback;
}

bool isCommand(uint8_t c) { return c == USB_PC_LOG_API_CMD_ASSERT || c == USB_PC_LOG_API_CMD_ASSERT_SIMPLE; }

// Reads a one-byte count and then that many bytes, so a text has at most 255. The || order
// matters: n is filled before bytes() uses it. On failure out keeps its old value.
bool readText8(ByteReader& r, std::string& out) {
    uint8_t n = 0;
    const uint8_t* p = nullptr;
    if (!r.u8(n) || !r.bytes(n, p)) return false;
    out = printableText(p, n);
    return true;
}

// Same layout as readText8 but with a two-byte count, for message texts of up to 65535 bytes.
bool readText16(ByteReader& r, std::string& out) {
    uint16_t n = 0;
    const uint8_t* p = nullptr;
    if (!r.u16(n) || !r.bytes(n, p)) return false;
    out = printableText(p, n);
    return true;
}

// One decoded log entry. Fields the mail does not carry keep these defaults, so a simple assert
// reaches the callback with empty file and function names.
struct Record {
    uint8_t level = 0;
    uint16_t line = 0;
    std::string file, function, text;
};

// Reads the fields in wire order, so the reads cannot be rearranged. A simple assert is just level
// and text; the full form is level, line, file, function (from version 2 on) and text. False means
// the body ended too early, and rec may then be partly filled.
bool parseRecord(ByteReader& r, uint8_t command, uint8_t version, Record& rec) {
    if (!r.u8(rec.level)) return false;
    if (command == USB_PC_LOG_API_CMD_ASSERT_SIMPLE) return readText16(r, rec.text);
    if (!r.u16(rec.line) || !readText8(r, rec.file)) return false;
    if (version >= 2 && !readText8(r, rec.function)) return false;
    if (!readText16(r, rec.text)) return false;
    rec.text = fmt::format("line {}: {}", rec.line, rec.text);
    return true;
}

}  // namespace

// The out parameters are filled as decoding advances, so a failing call may have set some of them:
// an unsupported command still comes back in command, together with the mail type. error is
// written only for a reject mail, and a mail that fails at its head leaves all three untouched.
UsbPcLogApiStatusTypeVeneer TargetTraceVeneer::HandleIncomingMail(const char* deviceId, UsbLogCallback log,
                                                                  const uint8_t* mail, uint32_t length,
                                                                  UsbPcLogApiMailTypeVeneer& mailType,
                                                                  UsbPcLogApiCmdTypeVeneer& command,
                                                                  UsbPcLogApiErrTypeVeneer& error) {
    if (deviceId == nullptr || mail == nullptr) return USB_PC_LOG_API_STATUS_NULL_POINTER_RECEIVED;
    MailHead head;
    HeadResult hr = readMailHead(mail, length, head);
    if (hr != HeadResult::Ok) return USB_PC_LOG_API_STATUS_MAILSIZE_WRONG;
    // One range test covers indication, response and reject, which relies on their primitives
    // lying between COMMAND_IND and COMMAND_REJ.
    if (head.primitive < PC_USB_PC_LOG_API_COMMAND_IND || head.primitive > PC_USB_PC_LOG_API_COMMAND_REJ) {
        mailType = PC_USB_PC_LOG_API_INVALID_COMMAND;
        return USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED;
    }
    mailType = static_cast<UsbPcLogApiMailTypeVeneer>(head.primitive);
    ByteReader r(head.body, head.length);
    uint8_t cmd = 0, version = 0;
    if (!r.u8(cmd) || !r.u8(version)) return USB_PC_LOG_API_STATUS_MAILSIZE_WRONG;
    command = static_cast<UsbPcLogApiCmdTypeVeneer>(cmd);
    if (!isCommand(cmd)) return USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED;
    // Checked before the body is read further, since the version decides whether a record contains
    // a function name.
    if (version != 1 && version != 2) return USB_PC_LOG_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED;
    if (head.primitive == PC_USB_PC_LOG_API_COMMAND_REJ) {
        uint8_t err = 0;
        if (!r.u8(err)) return USB_PC_LOG_API_STATUS_MAILSIZE_WRONG;
        error = static_cast<UsbPcLogApiErrTypeVeneer>(err);
        return USB_PC_LOG_API_STATUS_SUCCESS;
    }
    if (head.primitive == PC_USB_PC_LOG_API_COMMAND_IND) {
        Record rec;
        // The whole record must parse before the callback runs, so a truncated mail logs nothing.
        if (!parseRecord(r, cmd, version, rec)) return USB_PC_LOG_API_STATUS_MAILSIZE_WRONG;
        UsbLogCallback target = callbackFor(deviceId, log);
        // The level byte comes straight from the mail; anything above ERROR is reported as ERROR,
        // so the callback never sees a level outside the known ones.
        const uint8_t level =
            rec.level > USB_PC_LOG_API_TRACE_LEVEL_ERROR ? uint8_t{USB_PC_LOG_API_TRACE_LEVEL_ERROR} : rec.level;
        // The strings belong to the local record, so their pointers are valid only during the
        // call; a callback that needs them later must copy them.
        if (target != nullptr) target(level, rec.file.c_str(), rec.function.c_str(), rec.text.c_str());
    }
    return USB_PC_LOG_API_STATUS_SUCCESS;
}

// Only responses and rejects have a size here; for an indication or any other type, size stays
// unchanged and the call reports COMMAND_NOT_SUPPORTED.
UsbPcLogApiStatusTypeVeneer TargetTraceVeneer::GetMailSize(const char* deviceId, UsbLogCallback,
                                                           UsbPcLogApiMailTypeVeneer mailType,
                                                           UsbPcLogApiCmdTypeVeneer command, uint32_t& size) {
    if (deviceId == nullptr) return USB_PC_LOG_API_STATUS_NULL_POINTER_RECEIVED;
    if (!isCommand(command)) return USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED;
    if (mailType == PC_USB_PC_LOG_API_COMMAND_RES) {
        // The two extra bytes are the command and the version, the same pair HandleIncomingMail
        // reads first.
        size = kMailHeadLength + 2;
    } else if (mailType == PC_USB_PC_LOG_API_COMMAND_REJ) {
        size = kShortRejectLength;
    } else {
        return USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED;
    }
    return USB_PC_LOG_API_STATUS_SUCCESS;
}

UsbPcLogApiStatusTypeVeneer TargetTraceVeneer::GetRejMailSize(const char* deviceId, UsbLogCallback,
                                                              UsbPcLogApiErrTypeVeneer error, uint32_t& size) {
    if (deviceId == nullptr) return USB_PC_LOG_API_STATUS_NULL_POINTER_RECEIVED;
    // USB_PC_LOG_ERR_MAX is a bound and not an error itself, so it is refused along with
    // everything above it.
    if (error >= USB_PC_LOG_ERR_MAX) return USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED;
    size = kShortRejectLength;
    return USB_PC_LOG_API_STATUS_SUCCESS;
}

// Reads the error from a reject mail without logging or touching the registered callbacks. A mail
// of another type gives COMMAND_NOT_SUPPORTED.
UsbPcLogApiStatusTypeVeneer TargetTraceVeneer::GetErrorType(const char* deviceId, UsbLogCallback, const uint8_t* mail,
                                                            uint32_t length, UsbPcLogApiErrTypeVeneer& error) {
    if (deviceId == nullptr || mail == nullptr) return USB_PC_LOG_API_STATUS_NULL_POINTER_RECEIVED;
    MailHead head;
    if (readMailHead(mail, length, head) != HeadResult::Ok) return USB_PC_LOG_API_STATUS_MAILSIZE_WRONG;
    if (head.primitive != PC_USB_PC_LOG_API_COMMAND_REJ) return USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED;
    ByteReader r(head.body, head.length);
    uint8_t cmd = 0, version = 0, err = 0;
    // Command and version are read only to get to the error byte behind them; their values are not
    // checked here.
    if (!r.u8(cmd) || !r.u8(version) || !r.u8(err)) return USB_PC_LOG_API_STATUS_MAILSIZE_WRONG;
    error = static_cast<UsbPcLogApiErrTypeVeneer>(err);
    return USB_PC_LOG_API_STATUS_SUCCESS;
}

// Refuses the same error values as GetRejMailSize. When storeMail cannot store the finished mail
// with the given mailSize, the result is WRONG_ALLOCATED_SIZE.
UsbPcLogApiStatusTypeVeneer TargetTraceVeneer::GenerateCommandRejectMail(const char* deviceId, UsbLogCallback,
                                                                         UsbPcLogApiCmdTypeVeneer command,
                                                                         UsbPcLogApiErrTypeVeneer error,
                                                                         std::vector<uint8_t>& buffer,
                                                                         uint32_t mailSize) {
    if (deviceId == nullptr) return USB_PC_LOG_API_STATUS_NULL_POINTER_RECEIVED;
    if (error >= USB_PC_LOG_ERR_MAX) return USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED;
    if (!storeMail(buildShortReject(PC_USB_PC_LOG_API_COMMAND_REJ, command, error), buffer, mailSize))
        return USB_PC_LOG_API_STATUS_WRONG_ALLOCATED_SIZE;
    return USB_PC_LOG_API_STATUS_SUCCESS;
}

// A second call for the same device replaces the first callback. Passing a null log leaves an
// entry behind, but callbackFor skips it, so the device goes back to the callback given with each
// call.
void TargetTraceVeneer::SetLogCallBackFunction(const char* deviceId, UsbLogCallback log) {
    if (deviceId == nullptr) return;
    std::lock_guard lock(callbackMutex);
    callbacks()[deviceId] = log;
}

namespace usbprotocols {

std::string description(UsbPcLogApiMailTypeVeneer v) {
    switch (v) {
        case PC_USB_PC_LOG_API_INVALID_COMMAND: return "PC_USB_PC_LOG_API_INVALID_COMMAND";
        case PC_USB_PC_LOG_API_COMMAND_IND: return "PC_USB_PC_LOG_API_COMMAND_IND";
        case PC_USB_PC_LOG_API_COMMAND_RES: return "PC_USB_PC_LOG_API_COMMAND_RES";
        case PC_USB_PC_LOG_API_COMMAND_REJ: return "PC_USB_PC_LOG_API_COMMAND_REJ";
    }
    // Reached for values outside the enum, which can occur because numbers are cast to these types
    // unchecked; the number is printed so that it is not lost.
    return fmt::format("ILLEGAL USB_PC_LOG_API_COMMAND VALUE: {}!", static_cast<unsigned>(v));
}

std::string description(UsbPcLogApiCmdTypeVeneer v) {
    switch (v) {
        case USB_PC_LOG_API_CMD_ASSERT: return "USB_PC_LOG_API_CMD_ASSERT";
        case USB_PC_LOG_API_CMD_ASSERT_SIMPLE: return "USB_PC_LOG_API_CMD_ASSERT_SIMPLE";
        case USB_PC_LOG_API_CMD_MAX: return "USB_PC_LOG_API_CMD_MAX";
    }
    return fmt::format("ILLEGAL USB_PC_LOG_API_CMD VALUE: {}!", static_cast<unsigned>(v));
}

std::string description(UsbPcLogApiErrTypeVeneer v) {
    const unsigned i = v;
    std::string name = prefixedName(kCallErrorNames, i, "USB_PC_LOG_ERR_");
    // An empty name means the value has no entry to show, so the number is printed instead.
    return name.empty() ? fmt::format("ILLEGAL USB_PC_LOG_API_ERR VALUE: {}!", i) : name;
}

std::string description(UsbPcLogApiStatusTypeVeneer v) {
    const unsigned i = v;
    // The trace protocol has no CANNOT_FIND_DEVICE (9).
    std::string name = i == 9 ? std::string() : prefixedName(kCallStatusNames, i, "USB_PC_LOG_API_STATUS_");
    return name.empty() ? fmt::format("ILLEGAL USB_PC_LOG_API_STATUS VALUE: {}!", i) : name;
}

std::string description(UsbPcLogApiTraceLevelTypeVeneer v) {
    // Indexed by the level's value, so the order must match the enum. With six entries, 5 gives
    // "USB_PC_LOG_API_TRACE_LEVEL_MAX" and 6 is reported as illegal.
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "MAX"};
    const unsigned i = v;
    if (i < std::size(names)) return std::string("USB_PC_LOG_API_TRACE_LEVEL_") + names[i];
    return fmt::format("ILLEGAL USB_PC_LOG_API_TRACE_LEVEL VALUE: {}!", i);
}

}  // namespace usbprotocols
