// The shared model's JSON helpers and the JSON forms of Device,
// FirmwareInfo and DeviceSettings.
#include <gtest/gtest.h>

#include "Gearbase/EventRecords.h"
#include "Platform/Hid/HidReturn.h"
#include "SharedModel/JSON.h"

namespace sharedmodel {
namespace {

using gearbase::coding::DecodingError;

// The key is the first ten characters of the serial number, here 1234567890, as the expected texts
// below show.
std::shared_ptr<gearbase::DeviceID> base() {
    return gearbase::DeviceID::fromSerialNumber(std::string("1234567890ABCDEF"));
}

// Fills in only what a Device needs for encoding; the registration, the names, the versions and
// the battery values that may be absent are left out.
std::shared_ptr<gearbase::Device> sparseDevice() {
    return std::make_shared<gearbase::Device>(
        base(), nullptr, "Base", std::nullopt, std::nullopt, "1.0", std::nullopt, "2024-01-01", std::nullopt,
        gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

// ---- Device and FirmwareInfo ------------------------------------------------------

TEST(ModelJSONTest, DeviceLeavesAbsentFieldsOut) {
    // The comparison is on the dumped text, so it fixes the order of the keys as well as their
    // values. A headset type of none is a value, not an absence, and is written as None.
    EXPECT_EQ(jsonFrom(*sparseDevice(), true).dump(),
              R"({"deviceId":{"key":"1234567890","serialNumber":"1234567890ABCDEF"},"modelNameFP":"Base",)"
              R"("firmwareVersionFP":"1.0","firmwareBuildDateFP":"2024-01-01","smartReleaseHeadset":"None",)"
              R"("usbStatus":{"category":"HidSuccess","errorCode":0}})");
}

TEST(ModelJSONTest, DeviceWithEveryField) {
    // The five IPUI bytes become two upper-case hex digits each: 1, 42, 255, 0, 155 gives 01 2A FF
    // 00 9B. That text serves as both key and serial number.
    gearbase::Device d(base(), gearbase::DeviceID::fromIPUI({1, 42, 255, 0, 155}), "Base", std::string("Headset"),
                       std::string("Speaker"), "1.0", std::string("2.0"), "2024-01-01", std::string("2024-02-02"),
                       gearbase::SmartReleaseHeadsetType::mono,
                       std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidReadError,
                                                                   platform::hid::kIOReturnNotOpen),
                       false, gearbase::BatteryStatusType::eighty);
    // The status kIOReturnNotOpen comes out as error code 3. batteryCharging is false but present,
    // so it is written: removing nils drops absent values, not false ones.
    EXPECT_EQ(jsonFrom(d, true).dump(),
              R"({"deviceId":{"key":"1234567890","serialNumber":"1234567890ABCDEF"},)"
              R"("registrationId":{"key":"012AFF009B","serialNumber":"012AFF009B"},"modelNameFP":"Base",)"
              R"("modelNamePP":"Headset","modelNameSpeakerphone":"Speaker","firmwareVersionFP":"1.0",)"
              R"("firmwareVersionPP":"2.0","firmwareBuildDateFP":"2024-01-01","firmwareBuildDatePP":"2024-02-02",)"
              R"("smartReleaseHeadset":"Mono","usbStatus":{"category":"HidReadError","errorCode":3},)"
              R"("batteryCharging":false,"batteryLevel":"Eighty"})");
}

TEST(ModelJSONTest, FirmwareInfoWithAndWithoutFileFields) {
    // The constructor takes the three fields that are written in both cases; the file fields
    // appear only after their setters have run.
    gearbase::FirmwareInfo info("0x12", "Base", "2024");
    EXPECT_EQ(jsonFrom(info, true).dump(), R"({"deviceIdentifier":"0x12","modelName":"Base","buildTime":"2024"})");
    info.setFullPath("/home/u/fw.bin");
    info.setFileName("fw.bin");
    info.setFileSize(1024);
    EXPECT_EQ(jsonFrom(info, true).dump(),
              R"({"deviceIdentifier":"0x12","modelName":"Base","buildTime":"2024","fullPath":"/home/u/fw.bin",)"
              R"("fileName":"fw.bin","fileSize":1024})");
}

// ---- jsonFrom ---------------------------------------------------------------------

TEST(JsonFromTest, ListsAbsentValuesAndFailures) {
    std::vector<std::shared_ptr<gearbase::Device>> devices{sparseDevice(), sparseDevice()};
    // The flag asks for nils to be removed. Lists keep their order and length.
    auto list = jsonFrom(devices, true);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["modelNameFP"], "Base");

    std::vector<std::shared_ptr<gearbase::Registration>> registrations{
        std::make_shared<gearbase::Registration>("PP", gearbase::DeviceID::empty(), false)};
    EXPECT_EQ(jsonFrom(registrations, true).dump(),
              R"([{"modelNamePP":"PP","ipui":{"key":"0000000000","serialNumber":"0000000000"},"isConnected":false}])");

    // An absent value at the top has no key that could be dropped, so it becomes JSON null even
    // when nils are removed.
    EXPECT_TRUE(jsonFrom(std::shared_ptr<gearbase::DeviceSettings>(), true).is_null());
    // An optional that holds a value is written as that value, with no wrapper around it.
    EXPECT_EQ(jsonFrom(std::optional<std::vector<std::string>>({"a", "b"}), true).dump(), R"(["a","b"])");
    EXPECT_EQ(jsonFrom(std::vector<std::int64_t>{1031, 1033}, true).dump(), "[1031,1033]");
    EXPECT_EQ(jsonFrom(gearbase::UpdateState::checking, true), "Checking");

    // A null pointer inside a list is an error, unlike the null pointer at the top above, which is
    // simply null.
    devices.push_back(nullptr);
    EXPECT_THROW(jsonFrom(devices, true), EncodingError);
    // Here the device id and the USB status are null as well. The null registration id alone would
    // not fail, since sparseDevice has that too.
    gearbase::Device broken(nullptr, nullptr, "B", std::nullopt, std::nullopt, "1", std::nullopt, "d", std::nullopt,
                            gearbase::SmartReleaseHeadsetType::none, nullptr, std::nullopt, std::nullopt);
    EXPECT_THROW(jsonFrom(broken, true), EncodingError);
}

TEST(JsonFromTest, EventRecordsWithNilsKept) {
    // The raw status -1 is written as error code 1, so the number in the JSON is not the raw
    // status. No field is absent, so keeping nils adds no null entry.
    gearbase::USBDeviceStatusEvent event(
        base(), std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidWriteError, -1));
    EXPECT_EQ(jsonFrom(event, false).dump(), R"({"deviceId":{"key":"1234567890","serialNumber":"1234567890ABCDEF"},)"
                                             R"("usbStatus":{"category":"HidWriteError","errorCode":1}})");
}

TEST(JsonFromTest, RemoveNilsDropsNullEntriesAtEveryDepth) {
    // Has a null at the top, in a nested object, directly in an array and in an object inside that
    // array, because these cases are handled differently.
    auto json = Json::parse(R"({"a":null,"b":{"c":null,"d":1,"e":[null,{"f":null}]},"g":2})");
    EXPECT_EQ(jsonFrom(json, false), json);
    // Only object entries are dropped. The null in the array stays, so the other elements keep
    // their index, and the object that held just f stays as an empty object.
    EXPECT_EQ(jsonFrom(json, true).dump(), R"({"b":{"d":1,"e":[null,{}]},"g":2})");
}

// ---- DeviceSettings ---------------------------------------------------------------

std::shared_ptr<gearbase::DeviceSettings> fullSettings() {
    // Sets some fields in every group and leaves others absent, so one value exercises both. The
    // last audio prompt argument, the language, is absent on purpose: its JSON form is special.
    auto settings = std::make_shared<gearbase::DeviceSettings>(
        std::make_shared<gearbase::GeneralSettings>(gearbase::GeneralSettings::Fields{
            .autoAnswer = false,
            .equalizer = gearbase::Equalizer::bass,
            .ringerVolumeBase = 3,
            .ehsSettings = std::make_shared<gearbase::EHSSettings>(std::nullopt, 2, std::string("Desk"), std::nullopt),
        }),
        std::make_shared<gearbase::LEDSettings>(
            std::make_shared<gearbase::WiredHSLED>(std::nullopt, gearbase::LedColorsType::yellow)),
        std::make_shared<gearbase::AudioPromptSettings>(std::nullopt, true, std::nullopt, std::nullopt, std::nullopt),
        std::vector<std::int64_t>{1031, 2057}, std::vector<std::string>{"Desk", "Other"});
    // The device id is not a constructor argument and has to be set afterwards; without this call
    // the expected text below would not match.
    settings->setDeviceId(base());
    return settings;
}

// Key order is fixed here too: audioPrompt precedes ledSettings although the constructor takes
// them the other way round. An absent voice prompt language is written as an empty object, whereas
// other absent fields vanish.
const char* kFullSettingsJSON =
    R"({"deviceId":{"key":"1234567890","serialNumber":"1234567890ABCDEF"},)"
    R"("general":{"autoAnswer":false,"equalizer":"Bass","ringerVolumeBase":3,)"
    R"("ehsSettings":{"ringerVolumeHeadset":2,"phoneName":"Desk"}},)"
    R"("audioPrompt":{"headsetSubscribedVoicePrompt":true,"voicePromptLanguage":{}},)"
    R"("ledSettings":{"wiredHSLED":{"muteLED":"Yellow"}},"voicePromptLanguages":[1031,2057],)"
    R"("phoneNames":["Desk","Other"]})";

TEST(DeviceSettingsJSONTest, EncodesAndDecodesItsOwnOutput) {
    auto json = jsonFrom(*fullSettings(), true);
    EXPECT_EQ(json.dump(), kFullSettingsJSON);
    // The audio prompt holds no language: its empty object must read back.
    auto back = object<gearbase::DeviceSettings>(json);
    ASSERT_TRUE(back);
    // Encoding the decoded settings again compares all fields at once, so a field lost in decoding
    // shows up as a missing key.
    EXPECT_EQ(jsonFrom(*back, true), json);
    EXPECT_FALSE(back->audioPrompt()->voicePromptLanguage());
    EXPECT_EQ(back->deviceId()->key(), "1234567890");
}

TEST(DeviceSettingsJSONTest, AbsentNullAndUnknownKeys) {
    // An empty object decodes without an error: every top-level key of the settings may be absent.
    auto empty = object<gearbase::DeviceSettings>(Json::object());
    EXPECT_FALSE(empty->deviceId());
    EXPECT_FALSE(empty->general());
    EXPECT_FALSE(empty->phoneNames());
    EXPECT_EQ(jsonFrom(*empty, true).dump(), "{}");

    // An explicit null reads like an absent key, and the unknown key configFromServer is ignored.
    // An empty ledSettings object is different from null: the group exists and merely has no
    // wiredHSLED.
    auto nulls = object<gearbase::DeviceSettings>(
        Json::parse(R"({"general":null,"phoneNames":null,"configFromServer":{"x":1},"ledSettings":{}})"));
    EXPECT_FALSE(nulls->general());
    EXPECT_FALSE(nulls->phoneNames());
    ASSERT_TRUE(nulls->ledSettings());
    EXPECT_FALSE(nulls->ledSettings()->wiredHSLED());
}

TEST(DeviceSettingsJSONTest, ErrorsCarryTheirPath) {
    // A row holds a faulty document, the exact message and the path to the value at fault. Array
    // positions count from 0, so the number 2 in the second place is Index 1. For a missing key
    // the path names the object that lacks it, deviceId, and the key appears in the message. A
    // wrong type at the root has an empty path.
    struct Row {
        const char* json;
        const char* description;
        const char* path;
    } rows[] = {
        {R"({"general":{"toneVolume":"Loud"}})", "Undefined ToneVolumeType raw value: Loud", "general.toneVolume"},
        {R"({"phoneNames":["a",2]})", "Expected to decode String but found a number instead.", "phoneNames.Index 1"},
        {R"({"voicePromptLanguages":[1031.5]})", "Parsed JSON number <1031.5> does not fit in Int.",
         "voicePromptLanguages.Index 0"},
        {R"({"audioPrompt":{"voicePromptLanguage":true}})", "Unsupported `Language` type",
         "audioPrompt.voicePromptLanguage"},
        {R"({"deviceId":{"key":"k"}})",
         R"(No value associated with key CodingKeys(stringValue: "serialNumber", intValue: nil) ("serialNumber").)",
         "deviceId"},
        {R"([])", "Expected to decode Dictionary<String, Any> but found an array instead.", ""},
    };
    // The trace adds the document to a failure message, since the rows share the same checks.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        try {
            object<gearbase::DeviceSettings>(Json::parse(row.json));
            // Reached only if decoding did not throw. An exception of another type is not caught
            // here and fails the test through the framework.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.debugDescription(), row.description);
            EXPECT_EQ(gearbase::coding::describePath(e.codingPath()), row.path);
        }
    }
}

TEST(DeviceSettingsJSONTest, ObjectDecodesRecordsWithKeyedCoding) {
    // Key and serial number are read as given: k and s are accepted although a key made from a
    // serial number would be its beginning.
    auto lite = object<gearbase::DeviceLite>(Json::parse(
        R"({"deviceId":{"key":"k","serialNumber":"s"},"modelName":"m","usbStatus":{"category":"HidSuccess","errorCode":0}})"));
    EXPECT_EQ(lite->modelName(), "m");
    EXPECT_THROW(object<gearbase::FirmwareUpdateState>(Json::parse(R"({"percent":true})")), DecodingError);
}

// ---- jsonDictionary and deepMerge -------------------------------------------------

TEST(JsonDictionaryTest, OnlyObjects) {
    // Key b comes before a in the input and in the result: the order of the text is kept, not
    // sorted.
    auto d = jsonDictionary(R"({"b":1,"a":{"c":[true]}})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dump(), R"({"b":1,"a":{"c":[true]}})");
    // Valid JSON that is not an object gives no value, just like the broken and the empty text
    // below; callers see an empty result and no exception.
    EXPECT_FALSE(jsonDictionary("[1,2]"));
    EXPECT_FALSE(jsonDictionary("\"text\""));
    EXPECT_FALSE(jsonDictionary("{\"a\":"));
    EXPECT_FALSE(jsonDictionary(""));
}

TEST(DeepMergeTest, ServerKeysWinAndNestedDictionariesMerge) {
    // The pair covers each merge case: a key on one side only, a plain value on both, objects on
    // both, arrays on both, and a number against an object.
    auto current = Json::parse(R"({"general":{"autoAnswer":true,"equalizer":"Bass","ehsSettings":{"phoneName":"A"}},)"
                               R"("phoneNames":["A","B"],"keep":1})");
    auto server = Json::parse(R"({"general":{"equalizer":"Treble","ehsSettings":{"sliderPosition":"C"},"anc":false},)"
                              R"("phoneNames":["Z"],"keep":{"now":"object"},"added":null})");
    // Objects merge key by key, so autoAnswer survives while equalizer goes from Bass to Treble,
    // and ehsSettings ends with both phoneName and sliderPosition. Arrays are replaced whole: A
    // and B give way to Z. A null from the server is stored, not taken as a request to delete or
    // skip. Existing keys keep their place and new ones follow.
    auto merged = deepMerge(current, server);
    EXPECT_EQ(
        merged.dump(),
        R"({"general":{"autoAnswer":true,"equalizer":"Treble","ehsSettings":{"phoneName":"A","sliderPosition":"C"},)"
        R"("anc":false},"phoneNames":["Z"],"keep":{"now":"object"},"added":null})");
    // Unless both sides are objects there is nothing to merge, and the second argument is returned
    // unchanged.
    EXPECT_EQ(deepMerge(Json::parse("[1]"), server), server);
    EXPECT_EQ(deepMerge(current, Json(5)), Json(5));
}

// The configuration check's use: current settings as JSON (nils kept), merged with
// the server's, decoded into DeviceSettings again.
TEST(DeepMergeTest, MergedSettingsDecode) {
    auto current = jsonFrom(*fullSettings(), false);
    // Gives a number for the language, which the current settings lack.
    auto server = Json::parse(R"({"general":{"equalizer":"Treble"},"audioPrompt":{"voicePromptLanguage":1036}})");
    auto merged = object<gearbase::DeviceSettings>(deepMerge(current, server));
    EXPECT_EQ(merged->general()->equalizer(), gearbase::Equalizer::treble);
    EXPECT_EQ(merged->general()->ringerVolumeBase(), 3);
    // The number takes the place of whatever stood for the absent language, since it is not an
    // object to merge with.
    EXPECT_EQ(merged->audioPrompt()->voicePromptLanguage(), 1036);
    // The server's audioPrompt has no such key; it survives because that object was merged and not
    // replaced.
    EXPECT_EQ(merged->audioPrompt()->headsetSubscribedVoicePrompt(), true);
}

// Builds objects inside each other around the number 1: a depth of 2 gives {"a":{"a":1}}, and a
// depth of 0 just 1.
std::string nested(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += "}";
    return text;
}

TEST(JsonDictionaryTest, NestingIsBounded) {
    // The limit itself is still accepted; one more level gives no value.
    EXPECT_TRUE(jsonDictionary(nested(kMaxJSONDepth)));
    EXPECT_FALSE(jsonDictionary(nested(kMaxJSONDepth + 1)));
    // Text far beyond the limit must also come back as an empty result, without exhausting the
    // stack. The next case does the same with arrays that are not even closed.
    EXPECT_FALSE(jsonDictionary(nested(1000000)));
    EXPECT_FALSE(jsonDictionary(std::string(100000, '[')));
}

TEST(DeepMergeTest, MergesAtTheDeepestAcceptedNesting) {
    auto deep = jsonDictionary(nested(kMaxJSONDepth));
    ASSERT_TRUE(deep);
    // One level shallower than the first, so at the innermost step an object meets the plain
    // number 1.
    auto other = jsonDictionary(nested(kMaxJSONDepth - 1));
    ASSERT_TRUE(other);
    auto merged = deepMerge(*deep, *other);
    // Walks down by pointer, so no level is copied on the way to the leaf.
    const Json* leaf = &merged;
    std::size_t levels = 0;
    while (leaf->is_object()) {
        leaf = &leaf->at("a");
        ++levels;
    }
    // The number from the second text replaces the last object of the first. With a limit of 3,
    // {"a":{"a":{"a":1}}} merged with {"a":{"a":1}} would give {"a":{"a":1}}, which is 2 levels.
    EXPECT_EQ(levels, kMaxJSONDepth - 1);
    EXPECT_EQ(*leaf, 1);
}

}  // namespace
}  // namespace sharedmodel
