// Configuration mails (0x9900 command indication, 0x9901 result, 0x9902 reject)
// and the host's copy of each base's device information, settings image,
// registrations and tool information, kept per serial number. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UsbProtocols/UsbLog.h"

// Sixteen bits wide, unlike the one-byte enums below, because 0x9900 and its neighbours do not fit
// into a byte.
enum UsbCfgApiMailTypeVeneer : uint16_t {
    // Zero lies outside 0x9900 to 0x9902, so a variable that starts with it cannot be taken for
    // one of the real mail types.
    PC_USB_CFG_API_COMMAND_INVALID = 0,
    PC_USB_CFG_API_COMMAND_IND = 0x9900,
    PC_USB_CFG_API_COMMAND_RES = 0x9901,
    PC_USB_CFG_API_COMMAND_REJ = 0x9902,
};

// The numbers are written out, so a command added in the middle does not shift the ones after it.
// They run from 0 to 34 and go on at 36: a value below USB_CFG_API_CMD_MAX is therefore no proof
// of a named command, as 35 shows.
enum UsbCfgApiCmdTypeVeneer : uint8_t {
    // Zero is a real command, so a zero-initialised variable reads as this one and cannot stand
    // for "no command".
    USB_CFG_API_CMD_GET_HS_INFO = 0,
    USB_CFG_API_CMD_SET_Kxx_CONFIG = 1,
    USB_CFG_API_CMD_GET_Kxx_CONFIG = 2,
    USB_CFG_API_CMD_SET_Mxx_CONFIG = 3,
    USB_CFG_API_CMD_GET_Mxx_CONFIG = 4,
    USB_CFG_API_CMD_SET_Pxx_CONFIG = 5,
    USB_CFG_API_CMD_GET_Pxx_CONFIG = 6,
    USB_CFG_API_CMD_SET_EHS_CONFIG = 7,
    USB_CFG_API_CMD_SET_EHS_AUDIO_CONFIG = 8,
    USB_CFG_API_CMD_GET_EHS_INFO = 9,
    USB_CFG_API_CMD_FACTORY_DEFAULT = 10,
    USB_CFG_API_CMD_RESTART = 11,
    USB_CFG_API_CMD_CLEAR_REGISTRATIONS = 12,
    USB_CFG_API_CMD_WIRELESS_HS_STATUS = 13,
    USB_CFG_API_CMD_SYNC_SETTINGS = 14,
    USB_CFG_API_CMD_GET_LANGUAGE_IDS = 15,
    USB_CFG_API_CMD_SMART_RELEASE_STATUS = 16,
    USB_CFG_API_CMD_PC_TOOL_STARTED = 17,
    USB_CFG_API_CMD_GET_REGISTRATIONS = 18,
    USB_CFG_API_CMD_REGISTRATIONS_STATUS = 19,
    USB_CFG_API_CMD_SET_LANGUAGE_IDS = 20,
    USB_CFG_API_CMD_SET_TIME_DATE = 21,
    USB_CFG_API_CMD_SET_TOOL_INFO = 22,
    USB_CFG_API_CMD_SYNC_TIME_DATE_DATE_REQUEST = 23,
    USB_CFG_API_CMD_CONFIG_SETTING_CHANGED = 24,
    USB_CFG_API_CMD_BASE_UI_SET_Mxx_CONFIG = 25,
    USB_CFG_API_CMD_BASE_UI_GET_Mxx_CONFIG = 26,
    USB_CFG_API_CMD_REGISTRATION_SET_Mxx_CONFIG = 27,
    // Goes through the same EHS size and build calls as command 7, with a data block whose length
    // the caller gives.
    USB_CFG_API_CMD_SET_EHS_AUDIO_2_CONFIG = 28,
    USB_CFG_API_CMD_BASE_UI_RESET_USER_SETTINGS = 29,
    USB_CFG_API_CMD_BASE_UI_RESTART = 30,
    USB_CFG_API_CMD_BASE_UI_FACTORY_RESET = 31,
    USB_CFG_API_CMD_FACTORY_RESET = 32,
    USB_CFG_API_CMD_DONGLE_RESTART = 33,
    USB_CFG_API_CMD_DONGLE_FACTORY_RESET = 34,
    USB_CFG_API_CMD_BATTERY_CHARGE_STATUS_UPDATE = 36,
    // One past the highest command, 36; a bound for checks, not something to send.
    USB_CFG_API_CMD_MAX = 37,
};

// The values form two groups, 0 to 4 and 128 to 154, which the top bit of the byte tells apart: 4
// & 0x80 is zero, 128 & 0x80 is not. A plain test for USB_CFG_API_STATUS_SUCCESS also turns away 1
// to 4.
enum UsbCfgApiStatusTypeVeneer : uint8_t {
    USB_CFG_API_STATUS_SUCCESS = 0,
    USB_CFG_API_STATUS_DEVICE_SELECT_SUCCESS = 1,
    USB_CFG_API_STATUS_SEND_CONFIG_TO_DEVICE_SUCCESS = 2,
    USB_CFG_API_STATUS_DEVICEINFO_UPDATED = 3,
    USB_CFG_API_STATUS_SMART_RELEASE_STATUS_CHANGED = 4,
    USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES = 128,
    USB_CFG_API_STATUS_CANNOT_FIND_DEVICE = 129,
    USB_CFG_API_STATUS_API_MISMATCH = 130,
    USB_CFG_API_STATUS_INVALID_VALUE = 131,
    USB_CFG_API_STATUS_INVALID_PARAMETER = 132,
    USB_CFG_API_STATUS_INVALID_POINTER = 133,
    USB_CFG_API_STATUS_WRONG_SIZE = 134,
    USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL = 135,
    USB_CFG_API_STATUS_DEVICE_REMOVED = 136,
    USB_CFG_API_STATUS_TIMEOUT = 137,
    USB_CFG_API_STATUS_SEND_CONFIG_VERIFY_FAILED = 138,
    USB_CFG_API_STATUS_INVALID_PHONEMODEL = 139,
    USB_CFG_API_STATUS_EHS_SETTINGS_NOT_FOUND = 140,
    USB_CFG_API_STATUS_PHONENAME_NOT_FOUND = 141,
    USB_CFG_API_STATUS_SLIDER_POSITION_NOT_FOUND = 142,
    USB_CFG_API_STATUS_UNKNOWN_COMMAND = 143,
    USB_CFG_API_STATUS_EHS_NOT_SUPPORTED = 144,
    USB_CFG_API_STATUS_EHS_DEFAULT_VALUES = 145,
    // Received in a reject, this changes how the rejected command is built next. A size asked for
    // before the reject may no longer match, so ask GetMailSize again before building.
    USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN = 146,
    USB_CFG_API_STATUS_REACHED_INVALID_CODE = 147,
    USB_CFG_API_STATUS_VP_LANGUAGE_MAP_INVALID = 148,
    USB_CFG_API_STATUS_VP_LCID_NOT_FOUND = 149,
    USB_CFG_API_STATUS_VP_LANGUAGE_NOT_FOUND = 150,
    USB_CFG_API_STATUS_VP_LANGUAGE_NOT_SUPPORTED = 151,
    USB_CFG_API_STATUS_REGISTRATIONS_CHANGED = 152,
    USB_CFG_API_STATUS_TIME_DATE_REQUEST = 153,
    USB_CFG_API_STATUS_CONFIG_SETTING_CHANGED = 154,
    USB_CFG_API_STATUS_MAX = 155,
};

// Setting identifiers of the settings image (0..63).
enum UsbCfgApiSettingsTypeVeneer : uint8_t {
    // Just two of the 64 identifiers have names. The others are reached by casting the number,
    // which is well defined because the enum has a fixed underlying type.
    USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER = 44,
    // 63 is 0x3F, the last number of the range and the highest that fits into six bits.
    USB_CFG_API_SETTINGS_API_NO_SETTINGS = 63,
};

// Device-information items.
enum ConfDeviceInfoTypeVeneer : uint8_t {
    // The numbering jumps from 0 to 3, so a loop up to CONF_DEVICE_INFO_MAX also passes 1 and 2,
    // which have no name.
    CONF_DEVICE_INFO_PHONE_MODEL = 0,
    CONF_DEVICE_INFO_FW_VERSION_MAJOR = 3,
    CONF_DEVICE_INFO_FW_VERSION_MINOR = 4,
    CONF_DEVICE_INFO_FW_BUILD_DATE = 5,
    CONF_DEVICE_INFO_DEVICE_TYPE = 6,
    CONF_DEVICE_INFO_PP_FW_VERSION_MAJOR = 7,
    CONF_DEVICE_INFO_PP_FW_VERSION_MINOR = 8,
    CONF_DEVICE_INFO_PP_FW_BUILD_DATE = 9,
    CONF_DEVICE_INFO_PP_DEVICE_TYPE = 10,
    CONF_DEVICE_INFO_VOICE_PROMPTS_AVAILABLE = 11,
    CONF_DEVICE_INFO_SUPPORTED_LANGUAGES = 12,
    CONF_DEVICE_INFO_SR_DEVICE_TYPE = 13,
    CONF_DEVICE_INFO_SR_HS_TYPE = 14,
    CONF_DEVICE_INFO_SPEAKERPHONE_TYPE = 15,
    CONF_DEVICE_INFO_MMI_PROVIDER = 16,
    CONF_DEVICE_INFO_SYS_PROVIDER = 17,
    CONF_DEVICE_INFO_BATTERY_CHARGING = 18,
    CONF_DEVICE_INFO_BATTERY_LEVEL = 19,
    // Has its own pair of calls, GetDeviceInfoPrimaryIPUISize and GetDeviceInfoPrimaryIPUI, which
    // take neither an item nor a log callback.
    CONF_DEVICE_INFO_PRIMARY_IPUI = 20,
    CONF_DEVICE_INFO_MAX = 21,
};

// The first item describes the whole list, the other three a single registration, so an index has
// a meaning for those three alone.
enum ConfRegistrationInfoTypeVeneer : uint8_t {
    CONF_REGISTRATION_INFO_COUNT = 0,
    CONF_REGISTRATION_INFO_DEVICE_ID = 1,
    CONF_REGISTRATION_INFO_IPUI = 2,
    CONF_REGISTRATION_INFO_CONNECTED = 3,
};

// The numbers do not follow the model families: K20 to K26 are 0 to 6, but K27 is 15, and M43 is
// 10 while M44 is 18. Testing for a family therefore takes a list of its members; a range check
// would catch strangers.
enum ConfDeviceTypeVeneer : uint8_t {
    CONF_DEVICE_TYPE_K20 = 0,
    CONF_DEVICE_TYPE_K21 = 1,
    CONF_DEVICE_TYPE_K22 = 2,
    CONF_DEVICE_TYPE_K23 = 3,
    CONF_DEVICE_TYPE_K24 = 4,
    CONF_DEVICE_TYPE_K25 = 5,
    CONF_DEVICE_TYPE_K26 = 6,
    CONF_DEVICE_TYPE_M40 = 7,
    CONF_DEVICE_TYPE_M41 = 8,
    CONF_DEVICE_TYPE_M42 = 9,
    CONF_DEVICE_TYPE_M43 = 10,
    CONF_DEVICE_TYPE_P60 = 11,
    CONF_DEVICE_TYPE_P61 = 12,
    CONF_DEVICE_TYPE_P62 = 13,
    CONF_DEVICE_TYPE_P63 = 14,
    CONF_DEVICE_TYPE_K27 = 15,
    CONF_DEVICE_TYPE_K28 = 16,
    CONF_DEVICE_TYPE_K29 = 17,
    CONF_DEVICE_TYPE_M44 = 18,
    CONF_DEVICE_TYPE_M45 = 19,
    CONF_DEVICE_TYPE_W80 = 20,
    CONF_DEVICE_TYPE_W81 = 21,
    CONF_DEVICE_TYPE_W80pp = 22,
    CONF_DEVICE_TYPE_W81pp = 23,
    CONF_DEVICE_TYPE_M46 = 24,
    CONF_DEVICE_TYPE_UNKNOWN = 25,
    // Equal to what GetDeviceInfo gives for a number item that was not received, so a missing
    // device type compares equal to this and not to CONF_DEVICE_TYPE_UNKNOWN, which is 25.
    CONF_DEVICE_TYPE_NO_DEVICE = 255,
};

enum ConfSpeakerphoneTypeVeneer : uint8_t {
    CONF_SPEAKERPHONE_TYPE_SP9 = 0,
    // The unknown value is 1 here but 25 for device types, so the two enums cannot share a check
    // for it; 255 means no device in both.
    CONF_SPEAKERPHONE_TYPE_UNKNOWN = 1,
    CONF_SPEAKERPHONE_TYPE_NO_DEVICE = 255,
};

// A set of static calls over state that is kept per serial number, which is why each call starts
// with the device. Mails are made in two steps, first the size and then the build, and the state
// may change between the two; the builder then notices the difference by the size.
class ConfigurationVeneer {
public:
    // There is nothing to instantiate: the state belongs to the device, not to an object.
    ConfigurationVeneer() = delete;

    // Decodes a received mail. Mail type and command are written as soon as they
    // are known; a reject also gives its error. A reject with
    // COMMAND_VERSION_UNKNOWN makes the next build of that command use version 1.
    static UsbCfgApiStatusTypeVeneer HandleIncomingMail(const char* deviceId, UsbLogCallback log, const uint8_t* mail,
                                                        uint32_t length, UsbCfgApiMailTypeVeneer& mailType,
                                                        UsbCfgApiCmdTypeVeneer& command,
                                                        UsbCfgApiStatusTypeVeneer& error);

    // Size of the command indication for `command` as it would be built now
    // (only 0x9900 can be built this way).
    static UsbCfgApiStatusTypeVeneer GetMailSize(const char* deviceId, UsbLogCallback log,
                                                 UsbCfgApiMailTypeVeneer mailType, UsbCfgApiCmdTypeVeneer command,
                                                 uint32_t& size);
    // The size is asked for a given error, so pass the same error to GenerateCfgCommandRejectMail
    // afterwards.
    static UsbCfgApiStatusTypeVeneer GetRejMailSize(const char* deviceId, UsbLogCallback log,
                                                    UsbCfgApiStatusTypeVeneer error, uint32_t& size);
    // Sizes of an EHS command (7 or 28) carrying `ehsDataLength` bytes.
    static UsbCfgApiStatusTypeVeneer GetEhsMailSizes(const char* deviceId, UsbLogCallback log,
                                                     UsbCfgApiCmdTypeVeneer command, uint32_t& mailSize,
                                                     uint32_t& dataSize, uint32_t ehsDataLength);

    // Builders replace the buffer's content with the mail; `mailSize` must be the
    // size the matching size call gave, else WRONG_SIZE and the buffer is left alone.
    static UsbCfgApiStatusTypeVeneer GenerateCfgCommandIndicationMail(const char* deviceId, UsbLogCallback log,
                                                                      UsbCfgApiCmdTypeVeneer command,
                                                                      std::vector<uint8_t>& buffer, uint32_t mailSize);
    // Takes its `mailSize` from GetEhsMailSizes. GetMailSize has no parameter for the data length
    // and so cannot account for the bytes in `ehsData`.
    static UsbCfgApiStatusTypeVeneer GenerateCfgEhsCommandIndicationMail(const char* deviceId, UsbLogCallback log,
                                                                         UsbCfgApiCmdTypeVeneer command,
                                                                         std::vector<uint8_t>& buffer,
                                                                         uint32_t mailSize, const uint8_t* ehsData,
                                                                         uint32_t dataSize);
    // `mailSize` stands before the command and the error here, while the indication builder takes
    // the command first.
    static UsbCfgApiStatusTypeVeneer GenerateCfgCommandRejectMail(const char* deviceId, UsbLogCallback log,
                                                                  std::vector<uint8_t>& buffer, uint32_t mailSize,
                                                                  UsbCfgApiCmdTypeVeneer command,
                                                                  UsbCfgApiStatusTypeVeneer error);

    // The settings image. A setting the base never reported reads 0.
    static int32_t GetSetting(const char* deviceId, UsbLogCallback log, UsbCfgApiSettingsTypeVeneer settingId);
    // Reports a status, which GetSetting cannot do: there, a stored 0 and a setting that was never
    // reported look the same.
    static UsbCfgApiStatusTypeVeneer SetSetting(const char* deviceId, UsbLogCallback log,
                                                UsbCfgApiSettingsTypeVeneer settingId, int32_t value);

    // Device information. A number item not received reads 255; never negative.
    static uint32_t GetDeviceInfo(const char* deviceId, UsbLogCallback log, ConfDeviceInfoTypeVeneer item);
    // For items that are byte arrays rather than numbers. The size given here is the one to pass
    // on to GetDeviceInfoArraySetting.
    static UsbCfgApiStatusTypeVeneer GetDeviceInfoArraySize(const char* deviceId, UsbLogCallback log,
                                                            ConfDeviceInfoTypeVeneer item, uint16_t& size);
    static UsbCfgApiStatusTypeVeneer GetDeviceInfoArraySetting(const char* deviceId, UsbLogCallback log,
                                                               ConfDeviceInfoTypeVeneer item,
                                                               std::vector<uint8_t>& buffer, uint16_t size);
    // Four numbers of the same type follow each other, so arguments in the wrong order still
    // compile; keep to major, minor, patch, build.
    static UsbCfgApiStatusTypeVeneer SaveToolInfo(const char* deviceId, UsbLogCallback log, uint32_t major,
                                                  uint32_t minor, uint32_t patch, uint32_t build, uint8_t kind);

    // First half of a pair: `size` is an output here and an input of GetDeviceInfoPrimaryIPUI.
    static UsbCfgApiStatusTypeVeneer GetDeviceInfoPrimaryIPUISize(const char* deviceId, uint16_t& size);
    // `size` comes before `buffer`, the reverse of GetDeviceInfoArraySetting.
    static UsbCfgApiStatusTypeVeneer GetDeviceInfoPrimaryIPUI(const char* deviceId, uint16_t size,
                                                              std::vector<uint8_t>& buffer);

    // Registrations: COUNT (index ignored), DEVICE_ID and CONNECTED per index;
    // the IPUI is a 5-byte array.
    static UsbCfgApiStatusTypeVeneer GetRegistrationInfoArraySize(const char* deviceId,
                                                                  ConfRegistrationInfoTypeVeneer item, uint16_t& size);
    // The index is one byte, so 0 to 255 can be addressed; read CONF_REGISTRATION_INFO_COUNT first
    // to know how many indexes are in use.
    static UsbCfgApiStatusTypeVeneer GetRegistrationInfo(const char* deviceId, ConfRegistrationInfoTypeVeneer item,
                                                         uint8_t index, uint32_t& result);
    // For the array item; the number items go through GetRegistrationInfo.
    static UsbCfgApiStatusTypeVeneer GetRegistrationInfoArray(const char* deviceId, ConfRegistrationInfoTypeVeneer item,
                                                              uint8_t index, uint16_t size,
                                                              std::vector<uint8_t>& buffer);
};

namespace usbprotocols {

// Has the type of the `size` parameters, so it compares with them without a conversion.
inline constexpr uint16_t kRegistrationIpuiLength = 5;

// The overload is picked by the enum type, so a raw number must be cast first: 7 as a command and
// 7 as a device type give different texts. The two info item enums have no overload, and passing
// one does not compile.
std::string description(UsbCfgApiMailTypeVeneer v);
std::string description(UsbCfgApiCmdTypeVeneer v);
std::string description(UsbCfgApiStatusTypeVeneer v);
std::string description(UsbCfgApiSettingsTypeVeneer v);
std::string description(ConfDeviceTypeVeneer v);
std::string description(ConfSpeakerphoneTypeVeneer v);

}  // namespace usbprotocols
