// Update-status mails (0x9B32 request, 0x9B33 confirm, 0x9B34 reject; 0x0000 is
// the invalid mail type). Thread-safe; the only state is the per-base command version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UsbProtocols/UsbLog.h"

// Declares the update-status exchange as the host sees it. HandleIncomingMail delivers a request's
// command and call identifier, and the host answers with a confirm that takes that identifier or
// with a reject that takes none. Either answer needs its size first, from GetMailSize or
// GetRejMailSize, and the generating call accepts exactly that size. The same deviceId text must
// be used throughout, because it is the key under which the command version is remembered.
enum UsbUsApiMailTypeVeneer : uint16_t {
    USB_US_API_INVALID_COMMAND = 0,
    USB_US_API_HS_COMMAND_REQ = 0x9B32,
    USB_US_API_HS_COMMAND_CFM = 0x9B33,
    USB_US_API_COMMAND_REJ = 0x9B34,
};

// MAX is the codec's command limit: 0 and 1 are accepted, while 2 and above come back as
// COMMAND_NOT_SUPPORTED.
enum UsbUsApiCmdHsToSpTypeVeneer : uint8_t {
    USB_US_API_CMD_HS_TO_SP_MUTE_ON_REQ = 0,
    USB_US_API_CMD_HS_TO_SP_MUTE_OFF_REQ = 1,
    USB_US_API_CMD_HS_TO_SP_MAX = 2,
};

// MAX bounds the errors the host can send. A received error is not checked against it, so
// HandleIncomingMail can hand out a higher value.
enum UsbUsApiErrTypeVeneer : uint8_t {
    USB_US_API_ERR_UNEXPECTED_ERROR = 0,
    USB_US_API_ERR_UNKNOWN_COMMAND = 1,
    USB_US_API_ERR_COMMAND_VERSION_UNKNOWN = 2,
    USB_US_API_ERR_MAX = 3,
};

// Values 1, 8 and 9 have no counterpart in CallStatus, so the functions below do not return them.
enum UsbUsApiStatusTypeVeneer : uint8_t {
    USB_US_API_STATUS_SUCCESS = 0,
    USB_US_API_STATUS_REACHED_INVALID_CODE = 1,
    USB_US_API_STATUS_NULL_POINTER_RECEIVED = 2,
    USB_US_API_STATUS_WRONG_ALLOCATED_SIZE = 3,
    USB_US_API_STATUS_MAILSIZE_WRONG = 4,
    USB_US_API_STATUS_COMMAND_NOT_SUPPORTED = 5,
    USB_US_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED = 6,
    USB_US_API_STATUS_UNEXPECTED_ERROR = 7,
    USB_US_API_STATUS_COMMAND_UNSUCCESSFULL = 8,
    USB_US_API_STATUS_CANNOT_FIND_DEVICE = 9,
    USB_US_API_STATUS_MAX = 10,
};

class UpdateStatusVeneer {
public:
    UpdateStatusVeneer() = delete;

    // A reject with COMMAND_VERSION_UNKNOWN makes the next confirm of that command
    // use version 1.
    static UsbUsApiStatusTypeVeneer HandleIncomingMail(const char* deviceId, UsbLogCallback log, const uint8_t* mail,
                                                       uint32_t length, UsbUsApiMailTypeVeneer& mailType,
                                                       uint8_t& command, uint64_t& callId,
                                                       UsbUsApiErrTypeVeneer& error);
    // Size of a confirm (0x9B33) of `command`.
    static UsbUsApiStatusTypeVeneer GetMailSize(const char* deviceId, UsbLogCallback log,
                                                UsbUsApiMailTypeVeneer mailType, uint8_t command, uint32_t& size);
    static UsbUsApiStatusTypeVeneer GetRejMailSize(const char* deviceId, UsbLogCallback log,
                                                   UsbUsApiErrTypeVeneer error, uint32_t& size);
    // `error` is written only on success.
    static UsbUsApiStatusTypeVeneer GetErrorType(const char* deviceId, UsbLogCallback log, const uint8_t* mail,
                                                 uint32_t length, UsbUsApiErrTypeVeneer& error);
    // `callId` is put in the mail only in version 2; a version 1 confirm has no field for it.
    static UsbUsApiStatusTypeVeneer GenerateCommandConfirmMail(const char* deviceId, UsbLogCallback log,
                                                               uint8_t command, std::vector<uint8_t>& buffer,
                                                               uint32_t mailSize, uint64_t callId);
    // The mail carries call identifier 0, so the receiver can match it by command only.
    static UsbUsApiStatusTypeVeneer GenerateCommandRejectMail(const char* deviceId, UsbLogCallback log, uint8_t command,
                                                              UsbUsApiErrTypeVeneer error, std::vector<uint8_t>& buffer,
                                                              uint32_t mailSize);
};

namespace usbprotocols {

// A value without a name yields a text containing its number, not a failure.
std::string description(UsbUsApiMailTypeVeneer v);
std::string description(UsbUsApiCmdHsToSpTypeVeneer v);
std::string description(UsbUsApiErrTypeVeneer v);
std::string description(UsbUsApiStatusTypeVeneer v);

}  // namespace usbprotocols
