// The 26 integer enumerations of the device model, each paired with its name
// enumeration, and USBStatusError, which has no name enumeration.
//
// An integer enumeration `E` is an `enum class E : std::int64_t` whose case k has the
// value k. Its name enumeration `EName` has the same cases in the same order; the
// name case's text (its `rawValue`) is what keyed (JSON) documents carry in place of
// the integer. Everything that differs between the 26 pairs sits in one list per
// pair below: the C++ enumerator and the text of each case, in case order. The
// case's identifier (what a log line prints) is the enumerator's spelling; the one
// enumerator that is a C++ keyword, `LineInterfaceType::auto_`, prints as "auto".
//
// Operations (templates over every pair):
//   enumFromRawValue<E>(int)    the integer enumeration's case of that index, or none
//   rawValue(E)                 the case index
//   asName(E)                   the name case with the same index
//   rawValue(EName)             the name case's text
//   nameFromRawValue<EName>(t)  the name enumeration's case of that text, or none
//   identifier(E or EName)      the case's identifier; also what operator<< prints
//   description(E)              HeadsetEventType, HeadsetCommandType and
//                               DeviceUpdateStatusCommandType: the identifier
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace gearbase {

// One case of a pair: the identifier printed by the code and the JSON text.
struct EnumCase {
    std::string_view identifier;
    std::string_view text;
};

// Specialised for each integer enumeration (members Name, typeName, undefinedName,
// cases) and each name enumeration (member Integer).
template <class E>
struct EnumTraits;

template <class E>
concept IntegerEnumeration = std::is_enum_v<E> && requires {
    typename EnumTraits<E>::Name;
    EnumTraits<E>::cases;
};

template <class N>
concept NameEnumeration = std::is_enum_v<N> && requires {
    typename EnumTraits<N>::Integer;
};

namespace detail {
// "auto_" -> "auto": enumerators that would collide with a keyword carry a trailing
// underscore that is not part of the case's identifier.
constexpr std::string_view caseIdentifier(std::string_view enumerator) {
    if (!enumerator.empty() && enumerator.back() == '_') enumerator.remove_suffix(1);
    return enumerator;
}
}  // namespace detail

#define GEARBASE_ENUM_ENUMERATOR(enumerator, text) enumerator,
#define GEARBASE_ENUM_ROW(enumerator, text) ::gearbase::EnumCase{::gearbase::detail::caseIdentifier(#enumerator), text},

// Declares integer enumeration `Type`, name enumeration `Type##Name` and their
// traits. `undefined` is the enumeration named in the "Undefined ... raw value: "
// message of a failed read.
#define GEARBASE_ENUMERATION(Type, undefined, LIST)                       \
    enum class Type : std::int64_t { LIST(GEARBASE_ENUM_ENUMERATOR) };    \
    enum class Type##Name : std::int64_t{LIST(GEARBASE_ENUM_ENUMERATOR)}; \
    template <>                                                           \
    struct EnumTraits<Type> {                                             \
        using Name = Type##Name;                                          \
        static constexpr std::string_view typeName = #Type;               \
        static constexpr std::string_view undefinedName = undefined;      \
        static constexpr std::array cases{LIST(GEARBASE_ENUM_ROW)};       \
    };                                                                    \
    template <>                                                           \
    struct EnumTraits<Type##Name> {                                       \
        using Integer = Type;                                             \
        static constexpr std::string_view typeName = #Type "Name";        \
    };

// ---- event records -------------------------------------------------

// The value lists are laid out by hand, a few values per line.
// clang-format off
#define GEARBASE_HEADSET_EVENT_TYPE(X)                                                    \
    X(hookOn, "HookOn") X(hookOff, "HookOff") X(reject, "Reject") X(hold, "Hold")          \
    X(unhold, "Unhold") X(holdAndAccept, "HoldAndAccept") X(endAndAccept, "EndAndAccept") \
    X(callSwap, "CallSwap") X(redial, "Redial") X(muteOn, "MuteOn") X(muteOff, "MuteOff") \
    X(ignore, "Ignore") X(commandAccepted, "CommandAccepted") X(commandRejected, "CommandRejected")
GEARBASE_ENUMERATION(HeadsetEventType, "HeadsetEventTypeName", GEARBASE_HEADSET_EVENT_TYPE)

#define GEARBASE_HEADSET_COMMAND_TYPE(X)                                                      \
    X(apiVersionRequest, "ApiVersionRequest") X(ringOn, "RingOn") X(ringOff, "RingOff")        \
    X(hookOn, "HookOn") X(hookOff, "HookOff") X(muteOn, "MuteOn") X(muteOff, "MuteOff")        \
    X(hold, "Hold") X(unhold, "Unhold") X(musicOn, "MusicOn") X(musicPaused, "MusicPaused")    \
    X(musicOff, "MusicOff")
GEARBASE_ENUMERATION(HeadsetCommandType, "HeadsetCommandTypeName", GEARBASE_HEADSET_COMMAND_TYPE)

#define GEARBASE_DEVICE_UPDATE_STATUS_COMMAND_TYPE(X) X(muteOn, "MuteOn") X(muteOff, "MuteOff")
GEARBASE_ENUMERATION(DeviceUpdateStatusCommandType, "DeviceUpdateStatusCommandTypeName",
                     GEARBASE_DEVICE_UPDATE_STATUS_COMMAND_TYPE)

#define GEARBASE_CONFIG_MESSAGE_TYPE(X)                                                        \
    X(smartReleaseStatus, "SmartReleaseStatus") X(wirelessHeadsetStatus, "WirelessHeadsetStatus") \
    X(registrationsStatus, "RegistrationsStatus") X(syncTimeDateRequest, "SyncTimeDateRequest")   \
    X(configSettingChanged, "ConfigSettingChanged")                                               \
    X(batteryChargeStatusUpdate, "BatteryChargeStatusUpdate")
GEARBASE_ENUMERATION(ConfigMessageType, "ConfigMessageType", GEARBASE_CONFIG_MESSAGE_TYPE)

// ---- device records ------------------------------------------------

#define GEARBASE_USB_STATUS_CATEGORY(X) \
    X(hidSuccess, "HidSuccess") X(hidReadError, "HidReadError") X(hidWriteError, "HidWriteError")
GEARBASE_ENUMERATION(USBStatusCategory, "USBStatusCategory", GEARBASE_USB_STATUS_CATEGORY)

#define GEARBASE_SMART_RELEASE_HEADSET_TYPE(X) X(none, "None") X(mono, "Mono") X(stereo, "Stereo")
GEARBASE_ENUMERATION(SmartReleaseHeadsetType, "SmartReleaseHeadsetType", GEARBASE_SMART_RELEASE_HEADSET_TYPE)

#define GEARBASE_BATTERY_STATUS_TYPE(X)                                                   \
    X(critical, "Critical") X(low, "Low") X(twenty, "Twenty") X(forty, "Forty")            \
    X(sixty, "Sixty") X(eighty, "Eighty") X(full, "Full")
GEARBASE_ENUMERATION(BatteryStatusType, "BatteryStatusType", GEARBASE_BATTERY_STATUS_TYPE)

#define GEARBASE_UPDATE_STATE(X)                                                          \
    X(unknown, "Unknown") X(updatePending, "UpdatePending") X(checking, "Checking")        \
    X(erasing, "Erasing") X(writing, "Writing") X(verifying, "Verifying")                  \
    X(deviceRestarting, "DeviceRestarting") X(upToDate, "UpToDate")
GEARBASE_ENUMERATION(UpdateState, "UpdateState", GEARBASE_UPDATE_STATE)

// ---- setting enumerations ------------------------------------------

#define GEARBASE_ANC_ON_SETTINGS_TYPE(X) X(duringCall, "DuringCall") X(alwaysOn, "AlwaysOn")
GEARBASE_ENUMERATION(AncOnSettingsType, "AncOnSettingsTypeName", GEARBASE_ANC_ON_SETTINGS_TYPE)

#define GEARBASE_HEADSET_RADIO_LINK_TYPE(X) X(duringCall, "DuringCall") X(alwaysActive, "AlwaysActive")
GEARBASE_ENUMERATION(HeadsetRadioLinkType, "HeadsetRadioLinkTypeName", GEARBASE_HEADSET_RADIO_LINK_TYPE)

#define GEARBASE_RINGTONE_TYPE(X)                                                         \
    X(ringtone_1, "Ringtone_1") X(ringtone_2, "Ringtone_2") X(ringtone_3, "Ringtone_3")    \
    X(ringtone_4, "Ringtone_4") X(ringtone_5, "Ringtone_5")
GEARBASE_ENUMERATION(RingtoneType, "RingtoneType", GEARBASE_RINGTONE_TYPE)

#define GEARBASE_EQUALIZER(X) X(normal, "Normal") X(bass, "Bass") X(treble, "Treble")
GEARBASE_ENUMERATION(Equalizer, "Equalizer", GEARBASE_EQUALIZER)

#define GEARBASE_SILENT_CHARGING_TYPE(X) X(silent, "Silent") X(normal, "Normal")
GEARBASE_ENUMERATION(SilentChargingType, "SilentChargingType", GEARBASE_SILENT_CHARGING_TYPE)

#define GEARBASE_SILENT_MODE(X) X(silent, "Silent") X(normal, "Normal")
GEARBASE_ENUMERATION(SilentMode, "SilentMode", GEARBASE_SILENT_MODE)

#define GEARBASE_AUDIO_FEEDBACK_TYPE(X) X(voicePrompts, "VoicePrompts") X(beeps, "Beeps")
GEARBASE_ENUMERATION(AudioFeedbackType, "AudioFeedbackType", GEARBASE_AUDIO_FEEDBACK_TYPE)

#define GEARBASE_POWER_LEVELS_TYPE(X)                                                     \
    X(adaptive, "Adaptive") X(level_1, "Level_1") X(level_2, "Level_2")                   \
    X(level_3, "Level_3") X(level_4, "Level_4") X(level_5, "Level_5") X(level_6, "Level_6")
GEARBASE_ENUMERATION(PowerLevelsType, "PowerLevelsType", GEARBASE_POWER_LEVELS_TYPE)

#define GEARBASE_LINE_INTERFACE_TYPE(X) X(none, "None") X(ehs, "EHS") X(usb, "USB") X(auto_, "Auto")
GEARBASE_ENUMERATION(LineInterfaceType, "LineInterfaceType", GEARBASE_LINE_INTERFACE_TYPE)

#define GEARBASE_TONE_VOLUME_TYPE(X) X(low, "Low") X(normal, "Normal") X(high, "High")
GEARBASE_ENUMERATION(ToneVolumeType, "ToneVolumeType", GEARBASE_TONE_VOLUME_TYPE)

#define GEARBASE_INCOMING_CALL_PRIORITY_TYPE(X) X(usb, "USB") X(bluetooth, "BT")
GEARBASE_ENUMERATION(IncomingCallPriorityType, "IncomingCallPriorityType", GEARBASE_INCOMING_CALL_PRIORITY_TYPE)

#define GEARBASE_AUDIO_PROMPT_LEVEL_TYPE(X) \
    X(silent, "Silent") X(warning, "Warning") X(status, "Status") X(all, "All")
GEARBASE_ENUMERATION(AudioPromptLevelType, "AudioPromptLevelType", GEARBASE_AUDIO_PROMPT_LEVEL_TYPE)

#define GEARBASE_MIC_CODEC_GAIN_OFFSET_TYPE(X)                                           \
    X(inc6Db, "INC_6dB") X(inc3Db, "INC_3dB") X(set0Db, "SET_0dB") X(dec3Db, "DEC_3dB")   \
    X(dec6Db, "DEC_6dB")
GEARBASE_ENUMERATION(MicCodecGainOffsetType, "MicCodecGainOffsetType", GEARBASE_MIC_CODEC_GAIN_OFFSET_TYPE)

#define GEARBASE_ACTIVE_AUDIO_DEVICE_TYPE(X) \
    X(headset, "Headset") X(speakerphone, "Speakerphone") X(headsetAndSpeakerphone, "HeadsetAndSpeakerphone")
GEARBASE_ENUMERATION(ActiveAudioDeviceType, "ActiveAudioDeviceType", GEARBASE_ACTIVE_AUDIO_DEVICE_TYPE)

#define GEARBASE_POWER_MODE(X) \
    X(normal, "Normal") X(eco, "Eco") X(music, "Music") X(superWideband, "SuperWideband")
GEARBASE_ENUMERATION(PowerMode, "PowerMode", GEARBASE_POWER_MODE)

#define GEARBASE_BASE_TIME_FORMAT(X)                                                     \
    X(am_pm_no_zero, "AmPmNoZero") X(am_pm, "AmPm") X(hour24_no_zero, "Hour24NoZero")    \
    X(hour24, "Hour24")
GEARBASE_ENUMERATION(BaseTimeFormat, "BaseTimeFormat", GEARBASE_BASE_TIME_FORMAT)

#define GEARBASE_BASE_DATE_FORMAT(X) \
    X(eu, "EU") X(us, "US") X(sp1, "SP1") X(sp2, "SP2") X(sp3, "SP3") X(sp4, "SP4")
GEARBASE_ENUMERATION(BaseDateFormat, "BaseDateFormat", GEARBASE_BASE_DATE_FORMAT)

#define GEARBASE_LED_COLORS_TYPE(X)                                                      \
    X(off, "Off") X(white, "White") X(yellow, "Yellow") X(orange, "Orange") X(red, "Red") \
    X(green, "Green") X(blue, "Blue") X(purple, "Purple")
GEARBASE_ENUMERATION(LedColorsType, "LedColorsType", GEARBASE_LED_COLORS_TYPE)
// clang-format on

#undef GEARBASE_ENUMERATION
#undef GEARBASE_ENUM_ROW
#undef GEARBASE_ENUM_ENUMERATOR

// The JSON form of USBDeviceStatus.errorCode: a plain integer, no names.
enum class USBStatusError : std::int64_t { noError = 0, otherError = 1, exclusiveAccess = 2, notOpen = 3 };

// ---- Operations ----------------------------------------------------------------

template <IntegerEnumeration E>
constexpr std::size_t caseCount() {
    return EnumTraits<E>::cases.size();
}

// The case with index `raw`, or nothing outside 0 ... count - 1 (negatives included).
template <IntegerEnumeration E>
constexpr std::optional<E> enumFromRawValue(std::int64_t raw) {
    if (raw < 0 || raw >= static_cast<std::int64_t>(caseCount<E>())) return std::nullopt;
    return static_cast<E>(raw);
}

template <IntegerEnumeration E>
constexpr std::int64_t rawValue(E value) {
    return static_cast<std::int64_t>(value);
}

template <IntegerEnumeration E>
constexpr typename EnumTraits<E>::Name asName(E value) {
    return static_cast<typename EnumTraits<E>::Name>(value);
}

namespace detail {
// Only values built through enumFromRawValue or the enumerators circulate, so an
// index outside the table is a programming error; it still never reads out of
// bounds and prints as an empty text.
template <IntegerEnumeration E>
constexpr const EnumCase* caseOf(E value) {
    auto i = static_cast<std::int64_t>(value);
    if (i < 0 || i >= static_cast<std::int64_t>(caseCount<E>())) return nullptr;
    return &EnumTraits<E>::cases[static_cast<std::size_t>(i)];
}
}  // namespace detail

// The name case's text, as JSON carries it ("HookOn").
template <NameEnumeration N>
constexpr std::string_view rawValue(N name) {
    const EnumCase* c = detail::caseOf(static_cast<typename EnumTraits<N>::Integer>(name));
    return c ? c->text : std::string_view{};
}

// The name case whose text equals `text` exactly (case-sensitive, no trimming).
template <NameEnumeration N>
constexpr std::optional<N> nameFromRawValue(std::string_view text) {
    using E = typename EnumTraits<N>::Integer;
    const auto& cases = EnumTraits<E>::cases;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].text == text) return static_cast<N>(i);
    return std::nullopt;
}

// The case's identifier ("hookOn"): what a log line shows for either kind of value.
template <IntegerEnumeration E>
constexpr std::string_view identifier(E value) {
    const EnumCase* c = detail::caseOf(value);
    return c ? c->identifier : std::string_view{};
}
template <NameEnumeration N>
constexpr std::string_view identifier(N name) {
    return identifier(static_cast<typename EnumTraits<N>::Integer>(name));
}

// The JSON text of an integer case: rawValue(asName(value)).
template <IntegerEnumeration E>
constexpr std::string_view nameText(E value) {
    return rawValue(asName(value));
}

// The integer case named by a JSON text, through the name enumeration.
template <IntegerEnumeration E>
constexpr std::optional<E> enumFromNameText(std::string_view text) {
    auto name = nameFromRawValue<typename EnumTraits<E>::Name>(text);
    if (!name) return std::nullopt;
    return static_cast<E>(*name);
}

// The description of a failed read: "Undefined " + W + " raw value: " + text.
template <IntegerEnumeration E>
std::string undefinedRawValueDescription(std::string_view text) {
    std::string d = "Undefined ";
    d += EnumTraits<E>::undefinedName;
    d += " raw value: ";
    d += text;
    return d;
}

inline std::string_view description(HeadsetEventType v) { return identifier(v); }
inline std::string_view description(HeadsetCommandType v) { return identifier(v); }
inline std::string_view description(DeviceUpdateStatusCommandType v) { return identifier(v); }

template <class E>
requires IntegerEnumeration<E> || NameEnumeration<E> std::ostream& operator<<(std::ostream& out, E value) {
    return out << identifier(value);
}

}  // namespace gearbase
