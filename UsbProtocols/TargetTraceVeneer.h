// Device trace mails (0x9C00 trace record, 0x9C01 result, 0x9C02 reject). The
// records are written through the log callback installed for the base.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UsbProtocols/UsbLog.h"

// Declares how trace mails are taken in and answered: enumerations with fixed underlying widths, a
// class of static functions, and overloads that turn enumeration values into text. The calls that
// decode, size or build a mail return a status, while mail type, command, error and size come back
// through reference parameters. A received mail enters through HandleIncomingMail. A reject takes
// two steps: GetRejMailSize yields a size, and GenerateCommandRejectMail takes a size together
// with the buffer to fill.
enum UsbPcLogApiMailTypeVeneer : uint16_t {
    PC_USB_PC_LOG_API_INVALID_COMMAND = 0,
    PC_USB_PC_LOG_API_COMMAND_IND = 0x9C00,
    PC_USB_PC_LOG_API_COMMAND_RES = 0x9C01,
    PC_USB_PC_LOG_API_COMMAND_REJ = 0x9C02,
};

// Values 2 and 3 lie below the MAX bound but have no name here, so being below MAX does not make a
// value a named command.
enum UsbPcLogApiCmdTypeVeneer : uint8_t {
    USB_PC_LOG_API_CMD_ASSERT = 0,
    USB_PC_LOG_API_CMD_ASSERT_SIMPLE = 1,
    USB_PC_LOG_API_CMD_MAX = 4,
};

enum UsbPcLogApiErrTypeVeneer : uint8_t {
    USB_PC_LOG_ERR_UNEXPECTED_ERROR = 0,
    USB_PC_LOG_ERR_UNKNOWN_COMMAND = 1,
    USB_PC_LOG_ERR_COMMAND_VERSION_UNKNOWN = 2,
    USB_PC_LOG_ERR_MAX = 3,
};

// Value 9 is left out, yet MAX stays 10 so that the numbers keep matching the positions in
// kCallStatusNames.
enum UsbPcLogApiStatusTypeVeneer : uint8_t {
    USB_PC_LOG_API_STATUS_SUCCESS = 0,
    USB_PC_LOG_API_STATUS_REACHED_INVALID_CODE = 1,
    USB_PC_LOG_API_STATUS_NULL_POINTER_RECEIVED = 2,
    USB_PC_LOG_API_STATUS_WRONG_ALLOCATED_SIZE = 3,
    USB_PC_LOG_API_STATUS_MAILSIZE_WRONG = 4,
    USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED = 5,
    USB_PC_LOG_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED = 6,
    USB_PC_LOG_API_STATUS_UNEXPECTED_ERROR = 7,
    USB_PC_LOG_API_STATUS_COMMAND_UNSUCCESSFULL = 8,
    USB_PC_LOG_API_STATUS_MAX = 10,
};

// Values 0 to 4 run in the same order as usbprotocols::LogLevel; MAX has no counterpart there.
enum UsbPcLogApiTraceLevelTypeVeneer : uint8_t {
    USB_PC_LOG_API_TRACE_LEVEL_TRACE = 0,
    USB_PC_LOG_API_TRACE_LEVEL_DEBUG = 1,
    USB_PC_LOG_API_TRACE_LEVEL_INFO = 2,
    USB_PC_LOG_API_TRACE_LEVEL_WARN = 3,
    USB_PC_LOG_API_TRACE_LEVEL_ERROR = 4,
    USB_PC_LOG_API_TRACE_LEVEL_MAX = 5,
};

class TargetTraceVeneer {
public:
    TargetTraceVeneer() = delete;

    // Decodes a received mail; a trace record goes to the callback installed for
    // the base, or to `log` when none is installed.
    static UsbPcLogApiStatusTypeVeneer HandleIncomingMail(const char* deviceId, UsbLogCallback log, const uint8_t* mail,
                                                          uint32_t length, UsbPcLogApiMailTypeVeneer& mailType,
                                                          UsbPcLogApiCmdTypeVeneer& command,
                                                          UsbPcLogApiErrTypeVeneer& error);
    // The host builds results (0x9C01) and rejects (0x9C02) only.
    static UsbPcLogApiStatusTypeVeneer GetMailSize(const char* deviceId, UsbLogCallback log,
                                                   UsbPcLogApiMailTypeVeneer mailType, UsbPcLogApiCmdTypeVeneer command,
                                                   uint32_t& size);
    static UsbPcLogApiStatusTypeVeneer GetRejMailSize(const char* deviceId, UsbLogCallback log,
                                                      UsbPcLogApiErrTypeVeneer error, uint32_t& size);
    // Error and status number spaces differ: 2 is COMMAND_VERSION_UNKNOWN in `error` but
    // NULL_POINTER_RECEIVED as the return value.
    static UsbPcLogApiStatusTypeVeneer GetErrorType(const char* deviceId, UsbLogCallback log, const uint8_t* mail,
                                                    uint32_t length, UsbPcLogApiErrTypeVeneer& error);
    // A trace reject has three bytes after the head, 7 in all, against 15 for an update-status
    // reject, which also holds a call identifier.
    static UsbPcLogApiStatusTypeVeneer GenerateCommandRejectMail(const char* deviceId, UsbLogCallback log,
                                                                 UsbPcLogApiCmdTypeVeneer command,
                                                                 UsbPcLogApiErrTypeVeneer error,
                                                                 std::vector<uint8_t>& buffer, uint32_t mailSize);
    // UsbLogCallback is a plain function pointer without user data, so a callback that needs
    // context must find it elsewhere.
    static void SetLogCallBackFunction(const char* deviceId, UsbLogCallback log);
};

namespace usbprotocols {

// The overload is picked by enumeration type, so a raw integer must be cast first.
std::string description(UsbPcLogApiMailTypeVeneer v);
std::string description(UsbPcLogApiCmdTypeVeneer v);
std::string description(UsbPcLogApiErrTypeVeneer v);
std::string description(UsbPcLogApiStatusTypeVeneer v);
std::string description(UsbPcLogApiTraceLevelTypeVeneer v);

}  // namespace usbprotocols
