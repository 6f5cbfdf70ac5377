// The 26 integer enumerations and their name enumerations, driven by
// one table written out by hand, independent of the tables in
// Gearbase/Enumerations.h.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Gearbase/Enumerations.h"
#include "Gearbase/FieldCoding.h"

namespace gearbase {
namespace {

using coding::DecodingError;
using coding::Json;

// One enumeration case: identifier is its name in code and what it prints as, text is what JSON
// carries. For example, bluetooth is written as "BT".
struct Case {
    std::string identifier;
    std::string text;
};

// One row of the table: the expected values of one pair, and type-erased access
// to the implementation of that pair.
struct EnumExpectation {
    // Used for trace output, so a failing check tells which enumeration it concerns.
    std::string name;
    // Start of the message for an unknown text, up to and including the space after the colon; the
    // refused text is appended to it.
    std::string undefinedPrefix;
    // Listed in raw value order: the position in this vector is the expected raw value.
    std::vector<Case> cases;

    // Number of cases the implementation reports, kept apart from cases.size() so that the two can
    // be compared.
    std::size_t count = 0;
    // The one function here that takes any raw value. The others that take a raw value dereference
    // the optional enumFromRawValue returns, so they must be called just for values this one
    // accepts.
    std::function<bool(std::int64_t)> existsRaw;
    std::function<std::string(std::int64_t)> identifierOf;
    std::function<std::string(std::int64_t)> nameTextOf;  // rawValue(asName(case))
    std::function<Json(std::int64_t)> write;              // keyed coding of the case
    // Throws the decoder's DecodingError when the value is not a text of this enumeration.
    std::function<std::int64_t(const Json&)> readField;   // reads {"field": value}, answers the case index
    std::function<std::string(std::int64_t)> printed;     // operator<< of the name case
};

// Builds the row for E. The lambdas capture nothing, because E is fixed by the template; they
// trade in raw integers, so rows of different enumerations fit in one vector and one loop can test
// them.
template <class E>
EnumExpectation enumTable(std::string name, std::string undefinedName, std::vector<Case> cases) {
    EnumExpectation s;
    s.name = std::move(name);
    // The name in the message is passed separately because it is not uniform: HeadsetEventType
    // reports "HeadsetEventTypeName", while RingtoneType reports its own name.
    s.undefinedPrefix = "Undefined " + undefinedName + " raw value: ";
    s.cases = std::move(cases);
    s.count = caseCount<E>();
    s.existsRaw = [](std::int64_t raw) { return enumFromRawValue<E>(raw).has_value(); };
    s.identifierOf = [](std::int64_t raw) { return std::string(identifier(*enumFromRawValue<E>(raw))); };
    // Goes from the integer case to its name case and then to that case's text, so a mismatch
    // between the two enumerations shows up here.
    s.nameTextOf = [](std::int64_t raw) { return std::string(rawValue(asName(*enumFromRawValue<E>(raw)))); };
    s.write = [](std::int64_t raw) {
        // The value is written as a field of an object, the way a record does it, and then taken
        // out again for comparison.
        Json object = Json::object();
        fields::put(object, "field", *enumFromRawValue<E>(raw));
        return object.at("field");
    };
    s.readField = [](const Json& value) {
        // The value is wrapped under "field", so a decoding error carries that key as its path.
        // The path check for unknown texts relies on it.
        Json document = {{"field", value}};
        // Returns the raw value and not the case, since the function's type must not mention E.
        return rawValue(
            coding::decode(document, [](const coding::Decoder& d) { return fields::get<E>(d.container(), "field"); }));
    };
    s.printed = [](std::int64_t raw) {
        std::ostringstream out;
        // Streams the name case, not the integer case.
        out << asName(*enumFromRawValue<E>(raw));
        return out.str();
    };
    return s;
}

// Table of pairs: integer enumeration, the enumeration its
// "Undefined" message names, and every case as (identifier, text).
std::vector<EnumExpectation> allEnumerations() {
    // The order of cases within an entry matters, as it sets the expected raw value; the order of
    // the entries does not. Texts are spelled out because they don't follow from the identifiers
    // by one rule: ehs is "EHS", inc6Db is "INC_6dB" and am_pm_no_zero is "AmPmNoZero". A case
    // added to an enumeration needs its pair at the same position here.
    return {
        enumTable<HeadsetEventType>("HeadsetEventType", "HeadsetEventTypeName",
                                    {{"hookOn", "HookOn"},
                                     {"hookOff", "HookOff"},
                                     {"reject", "Reject"},
                                     {"hold", "Hold"},
                                     {"unhold", "Unhold"},
                                     {"holdAndAccept", "HoldAndAccept"},
                                     {"endAndAccept", "EndAndAccept"},
                                     {"callSwap", "CallSwap"},
                                     {"redial", "Redial"},
                                     {"muteOn", "MuteOn"},
                                     {"muteOff", "MuteOff"},
                                     {"ignore", "Ignore"},
                                     {"commandAccepted", "CommandAccepted"},
                                     {"commandRejected", "CommandRejected"}}),
        enumTable<HeadsetCommandType>("HeadsetCommandType", "HeadsetCommandTypeName",
                                      {{"apiVersionRequest", "ApiVersionRequest"},
                                       {"ringOn", "RingOn"},
                                       {"ringOff", "RingOff"},
                                       {"hookOn", "HookOn"},
                                       {"hookOff", "HookOff"},
                                       {"muteOn", "MuteOn"},
                                       {"muteOff", "MuteOff"},
                                       {"hold", "Hold"},
                                       {"unhold", "Unhold"},
                                       {"musicOn", "MusicOn"},
                                       {"musicPaused", "MusicPaused"},
                                       {"musicOff", "MusicOff"}}),
        enumTable<DeviceUpdateStatusCommandType>("DeviceUpdateStatusCommandType", "DeviceUpdateStatusCommandTypeName",
                                                 {{"muteOn", "MuteOn"}, {"muteOff", "MuteOff"}}),
        enumTable<USBStatusCategory>(
            "USBStatusCategory", "USBStatusCategory",
            {{"hidSuccess", "HidSuccess"}, {"hidReadError", "HidReadError"}, {"hidWriteError", "HidWriteError"}}),
        enumTable<SmartReleaseHeadsetType>("SmartReleaseHeadsetType", "SmartReleaseHeadsetType",
                                           {{"none", "None"}, {"mono", "Mono"}, {"stereo", "Stereo"}}),
        enumTable<BatteryStatusType>("BatteryStatusType", "BatteryStatusType",
                                     {{"critical", "Critical"},
                                      {"low", "Low"},
                                      {"twenty", "Twenty"},
                                      {"forty", "Forty"},
                                      {"sixty", "Sixty"},
                                      {"eighty", "Eighty"},
                                      {"full", "Full"}}),
        enumTable<AncOnSettingsType>("AncOnSettingsType", "AncOnSettingsTypeName",
                                     {{"duringCall", "DuringCall"}, {"alwaysOn", "AlwaysOn"}}),
        enumTable<HeadsetRadioLinkType>("HeadsetRadioLinkType", "HeadsetRadioLinkTypeName",
                                        {{"duringCall", "DuringCall"}, {"alwaysActive", "AlwaysActive"}}),
        enumTable<ConfigMessageType>("ConfigMessageType", "ConfigMessageType",
                                     {{"smartReleaseStatus", "SmartReleaseStatus"},
                                      {"wirelessHeadsetStatus", "WirelessHeadsetStatus"},
                                      {"registrationsStatus", "RegistrationsStatus"},
                                      {"syncTimeDateRequest", "SyncTimeDateRequest"},
                                      {"configSettingChanged", "ConfigSettingChanged"},
                                      {"batteryChargeStatusUpdate", "BatteryChargeStatusUpdate"}}),
        enumTable<RingtoneType>("RingtoneType", "RingtoneType",
                                {{"ringtone_1", "Ringtone_1"},
                                 {"ringtone_2", "Ringtone_2"},
                                 {"ringtone_3", "Ringtone_3"},
                                 {"ringtone_4", "Ringtone_4"},
                                 {"ringtone_5", "Ringtone_5"}}),
        enumTable<Equalizer>("Equalizer", "Equalizer", {{"normal", "Normal"}, {"bass", "Bass"}, {"treble", "Treble"}}),
        enumTable<SilentChargingType>("SilentChargingType", "SilentChargingType",
                                      {{"silent", "Silent"}, {"normal", "Normal"}}),
        enumTable<SilentMode>("SilentMode", "SilentMode", {{"silent", "Silent"}, {"normal", "Normal"}}),
        enumTable<AudioFeedbackType>("AudioFeedbackType", "AudioFeedbackType",
                                     {{"voicePrompts", "VoicePrompts"}, {"beeps", "Beeps"}}),
        enumTable<PowerLevelsType>("PowerLevelsType", "PowerLevelsType",
                                   {{"adaptive", "Adaptive"},
                                    {"level_1", "Level_1"},
                                    {"level_2", "Level_2"},
                                    {"level_3", "Level_3"},
                                    {"level_4", "Level_4"},
                                    {"level_5", "Level_5"},
                                    {"level_6", "Level_6"}}),
        enumTable<LineInterfaceType>("LineInterfaceType", "LineInterfaceType",
                                     {{"none", "None"}, {"ehs", "EHS"}, {"usb", "USB"}, {"auto", "Auto"}}),
        enumTable<ToneVolumeType>("ToneVolumeType", "ToneVolumeType",
                                  {{"low", "Low"}, {"normal", "Normal"}, {"high", "High"}}),
        enumTable<IncomingCallPriorityType>("IncomingCallPriorityType", "IncomingCallPriorityType",
                                            {{"usb", "USB"}, {"bluetooth", "BT"}}),
        enumTable<AudioPromptLevelType>(
            "AudioPromptLevelType", "AudioPromptLevelType",
            {{"silent", "Silent"}, {"warning", "Warning"}, {"status", "Status"}, {"all", "All"}}),
        enumTable<MicCodecGainOffsetType>("MicCodecGainOffsetType", "MicCodecGainOffsetType",
                                          {{"inc6Db", "INC_6dB"},
                                           {"inc3Db", "INC_3dB"},
                                           {"set0Db", "SET_0dB"},
                                           {"dec3Db", "DEC_3dB"},
                                           {"dec6Db", "DEC_6dB"}}),
        enumTable<ActiveAudioDeviceType>("ActiveAudioDeviceType", "ActiveAudioDeviceType",
                                         {{"headset", "Headset"},
                                          {"speakerphone", "Speakerphone"},
                                          {"headsetAndSpeakerphone", "HeadsetAndSpeakerphone"}}),
        enumTable<PowerMode>(
            "PowerMode", "PowerMode",
            {{"normal", "Normal"}, {"eco", "Eco"}, {"music", "Music"}, {"superWideband", "SuperWideband"}}),
        enumTable<BaseTimeFormat>("BaseTimeFormat", "BaseTimeFormat",
                                  {{"am_pm_no_zero", "AmPmNoZero"},
                                   {"am_pm", "AmPm"},
                                   {"hour24_no_zero", "Hour24NoZero"},
                                   {"hour24", "Hour24"}}),
        enumTable<BaseDateFormat>(
            "BaseDateFormat", "BaseDateFormat",
            {{"eu", "EU"}, {"us", "US"}, {"sp1", "SP1"}, {"sp2", "SP2"}, {"sp3", "SP3"}, {"sp4", "SP4"}}),
        enumTable<LedColorsType>("LedColorsType", "LedColorsType",
                                 {{"off", "Off"},
                                  {"white", "White"},
                                  {"yellow", "Yellow"},
                                  {"orange", "Orange"},
                                  {"red", "Red"},
                                  {"green", "Green"},
                                  {"blue", "Blue"},
                                  {"purple", "Purple"}}),
        enumTable<UpdateState>("UpdateState", "UpdateState",
                               {{"unknown", "Unknown"},
                                {"updatePending", "UpdatePending"},
                                {"checking", "Checking"},
                                {"erasing", "Erasing"},
                                {"writing", "Writing"},
                                {"verifying", "Verifying"},
                                {"deviceRestarting", "DeviceRestarting"},
                                {"upToDate", "UpToDate"}}),
    };
}

// The error a read of `value` as the row's enumeration throws.
DecodingError readError(const EnumExpectation& s, const Json& value) {
    try {
        s.readField(value);
    } catch (const DecodingError& e) {
        return e;
    }
    // Reached when the value decoded after all. The failure is recorded with the enumeration and
    // the value, and the placeholder error lets the caller's remaining checks run.
    ADD_FAILURE() << s.name << ": reading " << value.dump() << " did not fail";
    return DecodingError::dataCorrupted({}, "");
}

// The other tests loop over the table, so a dropped entry would go untested without a sign; this
// count catches it.
TEST(EnumerationsTest, TableHasTwentySixPairs) { EXPECT_EQ(allEnumerations().size(), 26u); }

// Walks each table entry by position and checks both directions, from raw value to text and back.
// With the two checks after the inner loop it shows that raw values run without gaps from 0 to
// count - 1.
TEST(EnumerationsTest, EveryCaseWritesItsTextAndReadsBack) {
    for (const auto& s : allEnumerations()) {
        SCOPED_TRACE(s.name);
        // Fatal, because with unequal sizes the loop below would miss cases or ask for raw values
        // that don't exist.
        ASSERT_EQ(s.count, s.cases.size());
        for (std::size_t k = 0; k < s.cases.size(); ++k) {
            auto raw = static_cast<std::int64_t>(k);
            // Guards the calls below, which dereference the optional case for this raw value.
            ASSERT_TRUE(s.existsRaw(raw));
            EXPECT_EQ(s.identifierOf(raw), s.cases[k].identifier);
            // Printing gives the identifier and not the text: the name case of hookOn prints
            // "hookOn", while its text is "HookOn".
            EXPECT_EQ(s.printed(raw), s.cases[k].identifier) << "a name case prints as its identifier";
            EXPECT_EQ(s.nameTextOf(raw), s.cases[k].text);
            EXPECT_EQ(s.write(raw), Json(s.cases[k].text));
            EXPECT_EQ(s.readField(Json(s.cases[k].text)), raw);
        }
        // The first value past the end: with 14 cases the last raw value is 13, so 14 must give no
        // case.
        EXPECT_FALSE(s.existsRaw(static_cast<std::int64_t>(s.count)));
        EXPECT_FALSE(s.existsRaw(-1));
    }
}

TEST(EnumerationsTest, UnknownTextFailsWithTheExactMessageAndPath) {
    for (const auto& s : allEnumerations()) {
        SCOPED_TRACE(s.name);
        // Besides an unknown and an empty text, a valid text with a space before or after it must
        // fail, which shows that matching is exact and nothing is trimmed.
        for (const std::string& text :
             std::vector<std::string>{"NoSuchCase", "", " " + s.cases[0].text, s.cases[0].text + " "}) {
            auto e = readError(s, Json(text));
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
            // The refused text is repeated unchanged, spaces included; for the empty text the
            // message ends with the space after the colon.
            EXPECT_EQ(e.debugDescription(), s.undefinedPrefix + text);
            EXPECT_EQ(coding::describePath(e.codingPath()), "field");
        }
        // The identifier is not a text, unless the two happen to be spelled alike.
        for (const auto& c : s.cases) {
            // An identifier spelled like its text would decode, and readError would then report a
            // failure, so such a pair must be skipped.
            if (c.identifier == c.text) continue;
            EXPECT_EQ(readError(s, Json(c.identifier)).debugDescription(), s.undefinedPrefix + c.identifier);
        }
    }
}

// A value that is not a string fails while the string is being read, before any lookup among the
// cases. The message is therefore the general one and doesn't name the enumeration.
TEST(EnumerationsTest, ANonTextIsTheReadersOwnError) {
    for (const auto& s : allEnumerations()) {
        SCOPED_TRACE(s.name);
        // 0 is the raw value of a case in each of the enumerations, yet JSON doesn't accept it:
        // cases travel as text.
        auto number = readError(s, Json(0));
        EXPECT_EQ(number.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_EQ(number.debugDescription(), "Expected to decode String but found a number instead.");
        EXPECT_EQ(readError(s, Json(true)).kind(), DecodingError::Kind::typeMismatch);
        EXPECT_EQ(readError(s, Json::object()).kind(), DecodingError::Kind::typeMismatch);
        // Null has its own error kind: it counts as a missing value, not as a wrong type.
        auto null = readError(s, Json(nullptr));
        EXPECT_EQ(null.kind(), DecodingError::Kind::valueNotFound);
        EXPECT_EQ(null.debugDescription(), "Expected String value but found null instead.");
    }
}

// The edge cases of the typed operations.
template <class E>
std::optional<E> readText(const std::string& text) {
    // The two helpers below and here differ in what they keep: this one reduces a DecodingError to
    // nullopt, so a test compares just the case, while readFailure returns the message.
    Json document = {{"v", text}};
    try {
        return coding::decode(document, [](const coding::Decoder& d) { return fields::get<E>(d.container(), "v"); });
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

template <class E>
std::string readFailure(const std::string& text) {
    Json document = {{"v", text}};
    try {
        coding::decode(document, [](const coding::Decoder& d) { return fields::get<E>(d.container(), "v"); });
    } catch (const DecodingError& e) {
        return e.debugDescription();
    }
    // Returned when the text decodes. It matches none of the expected messages, so the caller's
    // comparison fails and shows what happened.
    return "<no failure>";
}

// The same text can belong to several enumerations, so the requested type has to select the table.
// Each group reads a shared text as several types, or gives one type a text that belongs to
// another.
TEST(EnumerationsTest, SharedTextsReadAsEachEnumerationsOwnCase) {
    EXPECT_EQ(readText<SilentMode>("Normal"), SilentMode::normal);
    // "Normal" has no fixed number: it is second in SilentMode, hence 1, but first in Equalizer,
    // hence 0.
    EXPECT_EQ(rawValue(SilentMode::normal), 1);
    EXPECT_EQ(readText<SilentChargingType>("Normal"), SilentChargingType::normal);
    EXPECT_EQ(readText<Equalizer>("Normal"), Equalizer::normal);
    EXPECT_EQ(rawValue(Equalizer::normal), 0);
    EXPECT_EQ(readText<PowerMode>("Normal"), PowerMode::normal);
    EXPECT_EQ(readText<ToneVolumeType>("Normal"), ToneVolumeType::normal);
    // This enumeration has no "Normal", and its cases elsewhere don't help: the lookup stays
    // within the requested type.
    EXPECT_EQ(readFailure<AudioPromptLevelType>("Normal"), "Undefined AudioPromptLevelType raw value: Normal");

    EXPECT_EQ(readText<LineInterfaceType>("USB"), LineInterfaceType::usb);
    EXPECT_EQ(readText<IncomingCallPriorityType>("USB"), IncomingCallPriorityType::usb);
    // Here text and identifier differ in more than case, so neither can be computed from the
    // other.
    EXPECT_EQ(readText<IncomingCallPriorityType>("BT"), IncomingCallPriorityType::bluetooth);
    EXPECT_EQ(identifier(IncomingCallPriorityType::bluetooth), "bluetooth");

    EXPECT_EQ(readText<AncOnSettingsType>("DuringCall"), AncOnSettingsType::duringCall);
    EXPECT_EQ(readText<HeadsetRadioLinkType>("DuringCall"), HeadsetRadioLinkType::duringCall);
    // "AlwaysOn" is a text of AncOnSettingsType; the matching case of this enumeration is
    // "AlwaysActive". The message carries the name with the "Name" ending.
    EXPECT_EQ(readFailure<HeadsetRadioLinkType>("AlwaysOn"), "Undefined HeadsetRadioLinkTypeName raw value: AlwaysOn");

    EXPECT_EQ(readText<DeviceUpdateStatusCommandType>("MuteOn"), DeviceUpdateStatusCommandType::muteOn);
    // "RingOn" is valid for HeadsetCommandType, but this enumeration has just the two mute cases.
    EXPECT_EQ(readFailure<DeviceUpdateStatusCommandType>("RingOn"),
              "Undefined DeviceUpdateStatusCommandTypeName raw value: RingOn");

    // Matching is case-sensitive: the identifier, an all-capitals form and, two lines down, a
    // single capital B where the text has a small b are each refused.
    EXPECT_EQ(readFailure<HeadsetEventType>("hookOn"), "Undefined HeadsetEventTypeName raw value: hookOn");
    EXPECT_EQ(readFailure<HeadsetEventType>("HOOKON"), "Undefined HeadsetEventTypeName raw value: HOOKON");
    EXPECT_EQ(readFailure<MicCodecGainOffsetType>("INC_6DB"), "Undefined MicCodecGainOffsetType raw value: INC_6DB");
    // One past the last ringtone, so texts that follow the naming pattern aren't accepted on that
    // ground.
    EXPECT_EQ(readFailure<RingtoneType>("Ringtone_6"), "Undefined RingtoneType raw value: Ringtone_6");
    EXPECT_EQ(readFailure<PowerMode>(""), "Undefined PowerMode raw value: ");
}

TEST(EnumerationsTest, RawValuesOfSharedCaseNamesDiffer) {
    // Raw values are positions within one enumeration. apiVersionRequest, ringOn and ringOff come
    // before hookOn here, which makes it 3, while hookOn opens HeadsetEventType as 0. A raw value
    // must therefore not be carried from one type to the other.
    EXPECT_EQ(rawValue(HeadsetCommandType::hookOn), 3);
    EXPECT_EQ(rawValue(HeadsetEventType::hookOn), 0);
    // The highest valid raw values: 14 event cases end at 13, 12 command cases at 11, and the two
    // enumerations of 8 cases at 7.
    EXPECT_EQ(enumFromRawValue<HeadsetEventType>(13), HeadsetEventType::commandRejected);
    EXPECT_EQ(enumFromRawValue<HeadsetCommandType>(11), HeadsetCommandType::musicOff);
    EXPECT_EQ(enumFromRawValue<UpdateState>(7), UpdateState::upToDate);
    EXPECT_EQ(enumFromRawValue<LedColorsType>(7), LedColorsType::purple);
    // From here on each value lies just outside its range, either equal to the number of cases or
    // -1, and gives no case instead of an invalid one.
    EXPECT_FALSE(enumFromRawValue<HeadsetEventType>(14));
    EXPECT_FALSE(enumFromRawValue<HeadsetCommandType>(12));
    EXPECT_FALSE(enumFromRawValue<ConfigMessageType>(6));
    EXPECT_FALSE(enumFromRawValue<DeviceUpdateStatusCommandType>(2));
    EXPECT_FALSE(enumFromRawValue<UpdateState>(8));
    EXPECT_FALSE(enumFromRawValue<BatteryStatusType>(7));
    EXPECT_FALSE(enumFromRawValue<USBStatusCategory>(-1));
    // ringtone_5 has raw value 4, since counting starts at 0 while the names start at 1; 5 is
    // therefore already too large.
    EXPECT_FALSE(enumFromRawValue<RingtoneType>(5));
    EXPECT_FALSE(enumFromRawValue<RingtoneType>(-1));
}

TEST(EnumerationsTest, NameEnumerationsAndDescriptions) {
    // A name case offers both spellings: identifier gives the name in code and rawValue the text.
    // For an integer case rawValue gives the number instead.
    EXPECT_EQ(identifier(asName(HeadsetEventType::hookOn)), "hookOn");
    EXPECT_EQ(rawValue(asName(HeadsetEventType::hookOn)), "HookOn");
    EXPECT_EQ(rawValue(HeadsetCommandTypeName::ringOn), "RingOn");
    // Looks up by text, the reverse of rawValue on a name case; the identifier "ringOn" on the
    // next line finds nothing.
    EXPECT_EQ(nameFromRawValue<HeadsetCommandTypeName>("RingOn"), HeadsetCommandTypeName::ringOn);
    EXPECT_FALSE(nameFromRawValue<HeadsetCommandTypeName>("ringOn"));
    // The description of an integer case is its identifier, not its text or number.
    EXPECT_EQ(description(HeadsetEventType::commandAccepted), "commandAccepted");
    EXPECT_EQ(description(HeadsetCommandType::apiVersionRequest), "apiVersionRequest");
    EXPECT_EQ(description(DeviceUpdateStatusCommandType::muteOff), "muteOff");
    std::ostringstream out;
    // Streams one name case and one integer case, and both print their identifiers. auto is a C++
    // keyword, so the enumerator is spelled auto_, but the underscore does not appear in the
    // output.
    out << asName(ConfigMessageType::batteryChargeStatusUpdate) << ' ' << LineInterfaceType::auto_;
    EXPECT_EQ(out.str(), "batteryChargeStatusUpdate auto");
}

}  // namespace
}  // namespace gearbase
