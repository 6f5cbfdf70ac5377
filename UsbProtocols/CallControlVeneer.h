// Call-control mails (0x9B00 to 0x9B04) between the host and the headset.
// Thread-safe; the only state is the per-base command version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UsbProtocols/UsbLog.h"

// Zero lies outside the 0x9B00 to 0x9B04 block, so it cannot be mistaken for one of the five
// mails. The fixed 16-bit base type lets a number from the wire be cast to this enum even when no
// enumerator has that value, so a switch over it still needs a path for the rest.
enum UsbCcApiMailTypeVeneer : uint16_t {
    PC_USB_CC_API_INVALID_COMMAND = 0,
    PC_USB_CC_API_SP_COMMAND_IND = 0x9B00,
    PC_USB_CC_API_SP_COMMAND_RES = 0x9B01,
    PC_USB_CC_API_HS_COMMAND_REQ = 0x9B02,
    PC_USB_CC_API_HS_COMMAND_CFM = 0x9B03,
    PC_USB_CC_API_COMMAND_REJ = 0x9B04,
};

// Commands run from 0 to 12 without gaps; MAX is a bound, not a command. The other direction
// reuses the same numbers: 3 is HOOK_ON here and HOLD_REQ from the headset, so a bare command byte
// means nothing until the direction of its mail is known.
enum UsbCcApiCmdSpToHsTypeVeneer : uint8_t {
    USB_CC_API_CMD_SP_TO_HS_API_REQUEST = 0,
    USB_CC_API_CMD_SP_TO_HS_RING_ON = 1,
    USB_CC_API_CMD_SP_TO_HS_RING_OFF = 2,
    USB_CC_API_CMD_SP_TO_HS_HOOK_ON = 3,
    USB_CC_API_CMD_SP_TO_HS_HOOK_OFF = 4,
    USB_CC_API_CMD_SP_TO_HS_MUTE_ON = 5,
    USB_CC_API_CMD_SP_TO_HS_MUTE_OFF = 6,
    USB_CC_API_CMD_SP_TO_HS_HOLD_ON = 7,
    USB_CC_API_CMD_SP_TO_HS_HOLD_OFF = 8,
    USB_CC_API_CMD_SP_TO_HS_MUSIC_ON = 9,
    USB_CC_API_CMD_SP_TO_HS_MUSIC_PAUSED = 10,
    USB_CC_API_CMD_SP_TO_HS_MUSIC_OFF = 11,
    USB_CC_API_CMD_SP_TO_HS_PING = 12,
    USB_CC_API_CMD_SP_TO_HS_MAX = 13,
};

// Related commands do not share numbers across the two directions: mute on is 9 here and 5 from
// the host. Going from one enum to the other takes a mapping, not a cast.
enum UsbCcApiCmdHsToSpTypeVeneer : uint8_t {
    USB_CC_API_CMD_HS_TO_SP_HOOK_ON_REQ = 0,
    USB_CC_API_CMD_HS_TO_SP_HOOK_OFF_REQ = 1,
    USB_CC_API_CMD_HS_TO_SP_REJECT_REQ = 2,
    USB_CC_API_CMD_HS_TO_SP_HOLD_REQ = 3,
    USB_CC_API_CMD_HS_TO_SP_RETRIEVE_REQ = 4,
    USB_CC_API_CMD_HS_TO_SP_HOLD_ACCEPT_REQ = 5,
    USB_CC_API_CMD_HS_TO_SP_END_ACCEPT_REQ = 6,
    USB_CC_API_CMD_HS_TO_SP_CALL_SWAP_REQ = 7,
    USB_CC_API_CMD_HS_TO_SP_REDIAL_REQ = 8,
    USB_CC_API_CMD_HS_TO_SP_MUTE_ON_REQ = 9,
    USB_CC_API_CMD_HS_TO_SP_MUTE_OFF_REQ = 10,
    USB_CC_API_CMD_HS_TO_SP_IGNORE_REQ = 11,
    USB_CC_API_CMD_HS_TO_SP_PING_REQ = 12,
    USB_CC_API_CMD_HS_TO_SP_MAX = 13,
};

// Zero is a real error here, so no value of this type stands for "no error"; a variable set to 0
// reads as UNEXPECTED_ERROR.
enum UsbCcApiErrTypeVeneer : uint8_t {
    USB_CC_API_ERR_UNEXPECTED_ERROR = 0,
    USB_CC_API_ERR_UNKNOWN_COMMAND = 1,
    USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN = 2,
    USB_CC_API_ERR_MAX = 3,
};

// Numbered apart from the error codes: an unknown version is 2 as an error and 6 as a status, and
// 0 is success here but a failure there. Neither type may be cast to the other.
enum UsbCcApiStatusTypeVeneer : uint8_t {
    USB_CC_API_STATUS_SUCCESS = 0,
    USB_CC_API_STATUS_REACHED_INVALID_CODE = 1,
    USB_CC_API_STATUS_NULL_POINTER_RECEIVED = 2,
    USB_CC_API_STATUS_WRONG_ALLOCATED_SIZE = 3,
    USB_CC_API_STATUS_MAILSIZE_WRONG = 4,
    USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED = 5,
    USB_CC_API_STATUS_COMMAND_VERSION_NOT_SUPPORTED = 6,
    USB_CC_API_STATUS_UNEXPECTED_ERROR = 7,
    USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL = 8,
    USB_CC_API_STATUS_CANNOT_FIND_DEVICE = 9,
    USB_CC_API_STATUS_MAX = 10,
};

enum UsbCcApiCallBackTypeVeneer : uint8_t {
    USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS = 0,
    USB_CC_API_CALLBACK_CMD_RESPONSE = 1,
    USB_CC_API_CALLBACK_CMD_REJECT = 2,
};

class CallControlVeneer {
public:
    CallControlVeneer() = delete;

    // Decodes a received mail; out-values are written as far as they could be read.
    // A reject with COMMAND_VERSION_UNKNOWN makes the next indication of that
    // command use version 1.
    static UsbCcApiStatusTypeVeneer HandleIncomingMail(const char* deviceId, UsbLogCallback log, const uint8_t* mail,
                                                       uint32_t length, UsbCcApiMailTypeVeneer& mailType,
                                                       uint8_t& command, uint64_t& callId,
                                                       UsbCcApiErrTypeVeneer& error);
    // Size of an indication (0x9B00) or confirm (0x9B03) of `command`.
    static UsbCcApiStatusTypeVeneer GetMailSize(const char* deviceId, UsbLogCallback log,
                                                UsbCcApiMailTypeVeneer mailType, uint8_t command, uint32_t& size);
    // There is no command parameter, so the size holds whichever command is rejected.
    // GenerateCommandRejectMail takes it as `mailSize`.
    static UsbCcApiStatusTypeVeneer GetRejMailSize(const char* deviceId, UsbLogCallback log,
                                                   UsbCcApiErrTypeVeneer error, uint32_t& size);
    // Check the returned status before `error`: 0 is itself an error code, so the value alone
    // cannot show that nothing was read.
    static UsbCcApiStatusTypeVeneer GetErrorType(const char* deviceId, UsbLogCallback log, const uint8_t* mail,
                                                 uint32_t length, UsbCcApiErrTypeVeneer& error);
    // Builders replace the buffer's content; `mailSize` must be what the size
    // call gave, else WRONG_ALLOCATED_SIZE.
    static UsbCcApiStatusTypeVeneer GenerateCommandIndicationMail(const char* deviceId, UsbLogCallback log,
                                                                  UsbCcApiCmdSpToHsTypeVeneer command,
                                                                  std::vector<uint8_t>& buffer, uint32_t mailSize);
    // GetMailSize has no parameter for the call identifier, so the size it gives for a command
    // does not depend on `callId`.
    static UsbCcApiStatusTypeVeneer GenerateCcCommandIndicationMail(const char* deviceId, UsbLogCallback log,
                                                                    UsbCcApiCmdSpToHsTypeVeneer command,
                                                                    std::vector<uint8_t>& buffer, uint32_t mailSize,
                                                                    uint64_t callId);
    // Rejects a headset request; the reject carries call identifier 0.
    static UsbCcApiStatusTypeVeneer GenerateCommandRejectMail(const char* deviceId, UsbLogCallback log,
                                                              UsbCcApiCmdHsToSpTypeVeneer command,
                                                              UsbCcApiErrTypeVeneer error, std::vector<uint8_t>& buffer,
                                                              uint32_t mailSize);
};

namespace usbprotocols {

// The enum type of the argument picks the overload; a plain integer matches none, because integers
// do not convert to an enum implicitly. Cast a wire byte to the enum of its direction first: 2 is
// RING_OFF from the host and REJECT_REQ from the headset.
std::string description(UsbCcApiMailTypeVeneer v);
std::string description(UsbCcApiCmdSpToHsTypeVeneer v);
std::string description(UsbCcApiCmdHsToSpTypeVeneer v);
std::string description(UsbCcApiErrTypeVeneer v);
std::string description(UsbCcApiStatusTypeVeneer v);
std::string description(UsbCcApiCallBackTypeVeneer v);

}  // namespace usbprotocols
