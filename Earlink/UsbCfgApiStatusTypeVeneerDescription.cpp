/*
 * Turns numeric configuration codes into text, sorts device types into groups and lists the
 * command and setting codes. Lookup helpers return a name, or nullptr for a code without one; the
 * description overloads add a prefix where the kind has one, or write an "ILLEGAL" text with the
 * number in decimal. Unknown values from a device therefore still give readable text. The groups
 * and lists work on the same raw numbers as the name tables, so a change in numbering must be
 * carried through all of them.
 */
#include "Earlink/UsbCfgApiStatusTypeVeneerDescription.h"

#include <fmt/format.h>

namespace earlink {

namespace {

// A switch rather than a table, because the codes jump from 4 to 128.
const char* statusName(unsigned v) {
    switch (v) {
        case 0: return "SUCCESS";
        case 1: return "DEVICE_SELECT_SUCCESS";
        case 2: return "SEND_CONFIG_TO_DEVICE_SUCCESS";
        case 3: return "DEVICEINFO_UPDATED";
        case 4: return "SMART_RELEASE_STATUS_CHANGED";
        case 128: return "NO_COMPATIBLE_DEVICES";
        case 129: return "CANNOT_FIND_DEVICE";
        case 130: return "API_MISMATCH";
        case 131: return "INVALID_VALUE";
        case 132: return "INVALID_PARAMETER";
        case 133: return "INVALID_POINTER";
        case 134: return "WRONG_SIZE";
        case 135: return "COMMAND_UNSUCCESSFULL";
        case 136: return "DEVICE_REMOVED";
        case 137: return "TIMEOUT";
        case 138: return "SEND_CONFIG_VERIFY_FAILED";
        case 139: return "INVALID_PHONEMODEL";
        case 140: return "EHS_SETTINGS_NOT_FOUND";
        case 141: return "PHONENAME_NOT_FOUND";
        case 142: return "SLIDER_POSITION_NOT_FOUND";
        case 143: return "UNKNOWN_COMMAND";
        case 144: return "EHS_NOT_SUPPORTED";
        case 145: return "EHS_DEFAULT_VALUES";
        case 146: return "COMMAND_VERSION_UNKNOWN";
        case 147: return "REACHED_INVALID_CODE";
        case 148: return "VP_LANGUAGE_MAP_INVALID";
        case 149: return "VP_LCID_NOT_FOUND";
        case 150: return "VP_LANGUAGE_NOT_FOUND";
        case 151: return "VP_LANGUAGE_NOT_SUPPORTED";
        case 152: return "REGISTRATIONS_CHANGED";
        case 153: return "TIME_DATE_REQUEST";
        case 154: return "CONFIG_SETTING_CHANGED";
        case 155: return "MAX";
        default: return nullptr;
    }
}

const char* commandName(unsigned v) {
    // The position is the code, so entries must not be moved or dropped. The nullptr holds place
    // 35 and keeps BATTERY_CHARGE_STATUS_UPDATE at 36 and MAX at 37.
    static constexpr const char* names[] = {
        "GET_HS_INFO",          "SET_Kxx_CONFIG",
        "GET_Kxx_CONFIG",       "SET_Mxx_CONFIG",
        "GET_Mxx_CONFIG",       "SET_Pxx_CONFIG",
        "GET_Pxx_CONFIG",       "SET_EHS_CONFIG",
        "SET_EHS_AUDIO_CONFIG", "GET_EHS_INFO",
        "FACTORY_DEFAULT",      "RESTART",
        "CLEAR_REGISTRATIONS",  "WIRELESS_HS_STATUS",
        "SYNC_SETTINGS",        "GET_LANGUAGE_IDS",
        "SMART_RELEASE_STATUS", "PC_TOOL_STARTED",
        "GET_REGISTRATIONS",    "REGISTRATIONS_STATUS",
        "SET_LANGUAGE_IDS",     "SET_TIME_DATE",
        "SET_TOOL_INFO",        "SYNC_TIME_DATE_DATE_REQUEST",
        "CONFIG_SETTING_CHANGED", "BASE_UI_SET_Mxx_CONFIG",
        "BASE_UI_GET_Mxx_CONFIG", "REGISTRATION_SET_Mxx_CONFIG",
        "SET_EHS_AUDIO_2_CONFIG", "BASE_UI_RESET_USER_SETTINGS",
        "BASE_UI_RESTART",      "BASE_UI_FACTORY_RESET",
        "FACTORY_RESET",        "DONGLE_RESTART",
        "DONGLE_FACTORY_RESET", nullptr,
        "BATTERY_CHARGE_STATUS_UPDATE", "MAX",
    };
    // The bound check must come first, as codes past the table would read beyond it; a gap inside
    // it gives nullptr too, so callers handle both alike.
    return v < std::size(names) ? names[v] : nullptr;
}

const char* settingName(unsigned v) {
    // Indexed by setting code like the command table. The nullptr entries keep the later names in
    // place: POWER_MODE at 53, PRIO_INC_CALL at 56 and API_NO_SETTINGS at 63.
    static constexpr const char* names[] = {
        "AUDIO_FEEDBACK",
        "BATTERY_STATUS_FEEDBACK",
        "SILENT_MODE",
        "SILENT_CHARGING",
        "AUTO_ANSWER",
        "EQUALIZER",
        "NOISE_REDUCTION",
        "RING_TONE",
        "RINGER_VOLUME",
        "TONE_PROTECTION",
        "SPEECH_VOLUME",
        "POWER_LEVELS_PP",
        "POWER_LEVELS_FP",
        "ANNOUNCE_NEW_CONF_MEMBER",
        "LOW_BAT_TONE_INTERVAL",
        "LOW_BAT_VOICE_INTERVAL",
        "CRIT_BAT_TONE_INTERVAL",
        "CRIT_BAT_VOICE_INTERVAL",
        "OUT_OF_RANGE_TONE_INTERVAL",
        "OUT_OF_RANGE_VOICE_INTERVAL",
        "MUTE_ACTIVATED_TONE_INTERVAL",
        "MUTE_ACTIVATED_VOICE_INTERVAL",
        "HEADSET_NOT_SUBSCRIBED_VOICEPROMPT",
        "HEADSET_SUBSCRIBED_VOICEPROMPT",
        "REGISTERING_VOICE_PROMPT",
        "MUTE_DEACTIVATED_VOICE_PROMPT",
        "CALL_LED_BUSY",
        "CALL_LED_RINGING",
        "CALL_LED_IDLE",
        "CHARGE_LED_BAT_LOW_NOT_CRADLED",
        "CHARGE_LED_BAT_LOW_CHARGING",
        "CHARGE_LED_BAT_NORMAL_NOT_CRADLED",
        "CHARGE_LED_BAT_NORMAL_CHARGING",
        "CHARGE_LED_BAT_FULL_NOT_CRADLED",
        "CHARGE_LED_BAT_FULL_CRADLED",
        "CALL_LED_COLOR",
        "MUTE_LED_COLOR",
        "ENV_NOISE_CANCEL",
        "EHS_PROTOCOL",
        "DEREGISTER_AT_HOOK_ON",
        "KEEP_CONFERENCE_AUDIO_AFTER_CALL_END",
        "RING_TONE_SPK",
        "RINGER_VOLUME_SPK",
        "USB_API_TYPE",
        "LANGUAGE_IDENTIFIER",
        "LINE_INTERFACE",
        "TONE_VOLUME",
        "ACTIVE_AUDIO_DEVICE",
        "COVERAGE_WARNING_VOICE_PROMPT",
        "AUTO_MUTE",
        "BASE_TIME_FORMAT",
        "BASE_DATE_FORMAT",
        nullptr,  // 52
        "POWER_MODE",
        "SYNC_DATE",
        "ANC",
        "PRIO_INC_CALL",
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 57 to 62
        "API_NO_SETTINGS",
    };
    return v < std::size(names) ? names[v] : nullptr;
}

const char* deviceTypeName(unsigned v) {
    static constexpr const char* names[] = {
        "K20", "K21", "K22", "K23", "K24", "K25", "K26", "M40", "M41", "M42", "M43", "P60", "P61",
        "P62", "P63", "K27", "K28", "K29", "M44", "M45", "W80", "W81", "W80pp", "W81pp", "M46", "<unknown>",
    };
    // 255 lies far outside the table, so it is answered before the bound check, which would
    // otherwise make it an illegal type.
    if (v == 255) return "<no device>";
    return v < std::size(names) ? names[v] : nullptr;
}

}  // namespace

std::string description(UsbCfgApiStatusTypeVeneer status) {
    const unsigned v = static_cast<unsigned>(status);
    // Code 128 gives "USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES", while 5 has no name and gives
    // "ILLEGAL USB_CFG_API_STATUS CODE: 5!".
    if (const char* name = statusName(v)) return fmt::format("USB_CFG_API_STATUS_{}", name);
    return fmt::format("ILLEGAL USB_CFG_API_STATUS CODE: {}!", v);
}

std::string description(UsbCfgApiMailTypeVeneer mailType) {
    switch (static_cast<unsigned>(mailType)) {
        case 0: return "PC_USB_CFG_API_COMMAND_INVALID";
        case 0x9900: return "PC_USB_CFG_API_COMMAND_IND";
        case 0x9901: return "PC_USB_CFG_API_COMMAND_RES";
        case 0x9902: return "PC_USB_CFG_API_COMMAND_REJ";
        // The number is printed in decimal although the cases are written in hex: 0x9903 appears
        // as 39171.
        default: return fmt::format("ILLEGAL MAIL TYPE: {}!", static_cast<unsigned>(mailType));
    }
}

std::string description(UsbCfgApiCmdTypeVeneer command) {
    const unsigned v = static_cast<unsigned>(command);
    if (const char* name = commandName(v)) return fmt::format("USB_CFG_API_CMD_{}", name);
    return fmt::format("ILLEGAL USB_CFG_API_CMD: {}!", v);
}

std::string description(UsbCfgApiSettingsTypeVeneer setting) {
    const unsigned v = static_cast<unsigned>(setting);
    if (const char* name = settingName(v)) return fmt::format("USB_CFG_API_SETTINGS_{}", name);
    return fmt::format("ILLEGAL USB_CFG_API_SETTING: {}!", v);
}

std::string description(ConfDeviceTypeVeneer deviceType) {
    const unsigned v = static_cast<unsigned>(deviceType);
    // Names are returned without a prefix. Code 25 is a known entry that reads "<unknown>"; 26 is
    // the first illegal one.
    if (const char* name = deviceTypeName(v)) return name;
    return fmt::format("ILLEGAL DEVICE TYPE: {}!", v);
}

std::string description(ConfSpeakerphoneTypeVeneer speakerphoneType) {
    switch (static_cast<unsigned>(speakerphoneType)) {
        case 0: return "SP9";
        case 1: return "<unknown>";
        case 255: return "<no device>";
        default: return fmt::format("ILLEGAL SPEAKERPHONE TYPE: {}!", static_cast<unsigned>(speakerphoneType));
    }
}

bool isWiredHeadset(ConfDeviceTypeVeneer t) {
    const unsigned v = static_cast<unsigned>(t);
    // In deviceTypeName's numbering these are K20 to K26 and K27 to K29. The K types are not
    // contiguous, hence two ranges; 255, no device, falls outside both.
    return v <= 6 || (v >= 15 && v <= 17);
}

bool isWiredBaseOrDongle(ConfDeviceTypeVeneer t) {
    const unsigned v = static_cast<unsigned>(t);
    // P60 to P63, then W80 and W81. The types W80pp and W81pp, 22 and 23, are not included.
    return (v >= 11 && v <= 14) || v == 20 || v == 21;
}

bool isMxxBase(ConfDeviceTypeVeneer t) {
    const unsigned v = static_cast<unsigned>(t);
    // M44, M45 and M46. The lower M types, 7 to 10, do not count as bases here.
    return v == 18 || v == 19 || v == 24;
}

bool hasOwnMxxConfiguration(ConfDeviceTypeVeneer t) {
    const unsigned v = static_cast<unsigned>(t);
    // The three types of isMxxBase plus M40 (7) and P60 (11), so a type added there probably needs
    // a decision here too.
    return v == 7 || v == 11 || v == 18 || v == 19 || v == 24;
}

namespace {

// Expands inclusive ranges in the order given. N is set by the caller and not checked against the
// ranges: codes beyond N are dropped, and places left over stay 0, which is itself a command code.
// A changed range therefore needs a changed N.
template <std::size_t N>
std::array<UsbCfgApiCmdTypeVeneer, N> commandList(std::initializer_list<std::pair<int, int>> ranges) {
    std::array<UsbCfgApiCmdTypeVeneer, N> out{};
    std::size_t i = 0;
    for (auto [from, to] : ranges)
        for (int c = from; c <= to && i < N; ++c) out[i++] = static_cast<UsbCfgApiCmdTypeVeneer>(c);
    return out;
}

// Covers codes 0 to 56 without a gap, so it includes 52, for which settingName has no name, and
// leaves out API_NO_SETTINGS at 63.
std::array<UsbCfgApiSettingsTypeVeneer, 57> settingList() {
    std::array<UsbCfgApiSettingsTypeVeneer, 57> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<UsbCfgApiSettingsTypeVeneer>(i);
    return out;
}

}  // namespace

// The ranges hold 9 + 1 + 10 + 8 + 6 = 34 codes, which matches N. Code 28 comes right after 8, so
// the list is not in numeric order; 19 and everything from 35 up are left out.
const std::array<UsbCfgApiCmdTypeVeneer, 34> allUsbCfgApiCmdTypes =
    commandList<34>({{0, 8}, {28, 28}, {9, 18}, {20, 27}, {29, 34}});
const std::array<UsbCfgApiSettingsTypeVeneer, 57> allUsbCfgApiSettingsTypes = settingList();

}  // namespace earlink
