/*
 * Checks how device configurations are stored per device, how the settings of several parts merge
 * into one object, and how stored records are decoded. The tests write through the free functions
 * or DeviceAdditions into a GroupDefaults on a memory store and read back through the same
 * defaults. The merge and decoding tests need no store and work on a DeviceConfiguration directly.
 * Merge order is the point to watch, since a later part overrides an earlier one.
 */
#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "SharedModel/DeviceAdditions.h"
#include "SharedModel/DeviceConfiguration.h"

namespace sharedmodel {
namespace {

using gearbase::DeviceID;

// The devices differ in their serial number alone; the other arguments are fixed.
std::shared_ptr<gearbase::Device> device(const std::string& serial) {
    return std::make_shared<gearbase::Device>(
        DeviceID::fromSerialNumber(serial), nullptr, "Base", std::nullopt, std::nullopt, "1.0", std::nullopt, "2024",
        std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

TEST(DeviceConfigurationTest, KeptPerDeviceAndMergedAcrossPartsForTheServerConfiguration) {
    GroupDefaults defaults(std::make_shared<platform::defaults::MemoryStore>());
    auto base = device("AB12345678");
    auto other = device("CD98765432");
    EXPECT_FALSE(configuration(*base, defaults));
    // Without a stored record the merged settings are an empty object, not null.
    EXPECT_EQ(configFromServer(*base, defaults), Json::object());

    // Both parts set autoMute, to false and to true, so the merged result shows which one was
    // applied last.
    DeviceConfiguration record(base->deviceId(),
                               {{"AB12345678", {"1", Json{{"general", {{"anc", true}, {"autoMute", false}}}}}},
                                {"0123456789", {"2", Json{{"general", {{"autoMute", true}}}}}}});
    setConfiguration(*base, record, defaults);
    auto stored = configuration(*base, defaults);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->toJSON(), record.toJSON());
    // The parts merge in key order: the base's entry comes last and wins.
    EXPECT_EQ(nlohmann::json::parse(configFromServer(*base, defaults).dump()),
              nlohmann::json::parse(R"({"general":{"anc":true,"autoMute":false}})"));
    EXPECT_FALSE(configuration(*other, defaults));

    // An empty record is still a record: configuration() finds it, with no parts, although the
    // merged settings look the same as with none stored.
    setConfiguration(*base, DeviceConfiguration(base->deviceId(), {}), defaults);
    EXPECT_TRUE(configuration(*base, defaults)->configs().empty());
    EXPECT_EQ(configFromServer(*base, defaults), Json::object());
}

TEST(DeviceConfigurationTest, ServerSettingsOfGivenPartsMergeInTheGivenOrder) {
    auto base = DeviceID::fromKey(std::string("AB12345678"));
    auto headset = DeviceID::fromKey(std::string("0123456789"));
    auto unknown = DeviceID::fromKey(std::string("FFFFFFFFFF"));
    DeviceConfiguration record(
        base, {{"AB12345678", {"1", Json::parse(R"({"general":{"anc":true,"autoMute":false}})")}},
               {"0123456789", {"2", Json::parse(R"({"general":{"autoMute":true},"phoneNames":["A"]})")}}});
    // The first two cases swap the same parts: autoMute ends true when the headset comes last and
    // false when the base does. Settings that just one part has survive either way. Unknown and
    // null parts are skipped.
    struct Case {
        std::vector<std::shared_ptr<DeviceID>> parts;
        const char* expected;
    } cases[] = {
        {{base, headset}, R"({"general":{"anc":true,"autoMute":true},"phoneNames":["A"]})"},
        {{headset, base}, R"({"general":{"autoMute":false,"anc":true},"phoneNames":["A"]})"},
        {{base, unknown, nullptr}, R"({"general":{"anc":true,"autoMute":false}})"},
        {{unknown}, R"({})"},
        {{}, R"({})"},
    };
    // Both sides are parsed into nlohmann::json, which sorts its keys, so the order of members
    // does not count.
    for (const auto& c : cases)
        EXPECT_EQ(nlohmann::json::parse(record.serverSettings(c.parts).dump()), nlohmann::json::parse(c.expected))
            << c.expected;
}

TEST(DeviceConfigurationTest, MalformedStoredEntriesAreLeftOut) {
    auto parsed = DeviceConfiguration::fromJSON(Json::parse(
        R"({"deviceId":{"key":"AB12345678","serialNumber":"AB12345678"},
            "configs":{"a":{"checkSum":"1","settings":{}},"b":{"checkSum":2,"settings":{}},"c":[],"d":{"checkSum":"x"}}})"));
    ASSERT_TRUE(parsed);
    // Just "a" is well formed: "b" has a number as checksum, "c" is an array and "d" lacks
    // settings.
    EXPECT_EQ(parsed->configs().size(), 1u);
    // Without a device identifier, or with something other than an object, the whole record is
    // refused.
    EXPECT_FALSE(DeviceConfiguration::fromJSON(Json::parse(R"({"configs":{}})")));
    EXPECT_FALSE(DeviceConfiguration::fromJSON(Json::parse(R"([1])")));
}

TEST(DeviceConfigurationTest, ResetFirmwareUpdateInfoClearsOneDevice) {
    GroupDefaults defaults(std::make_shared<platform::defaults::MemoryStore>());
    auto a = DeviceID::fromSerialNumber(std::string("AB12345678"));
    auto b = DeviceID::fromSerialNumber(std::string("CD98765432"));
    const DeviceFirmwareUpdateInfo first{FirmwareUpdateInfo{"https://files.example.test/1.bin", "1"}, std::nullopt};
    const DeviceFirmwareUpdateInfo second{FirmwareUpdateInfo{"https://files.example.test/2.bin", "2"}, std::nullopt};
    DeviceAdditions(*a, defaults).setFirmwareUpdateInfo(first);
    DeviceAdditions(*b, defaults).setFirmwareUpdateInfo(second);
    resetFirmwareUpdateInfo(*a, defaults);
    // Each access builds a new DeviceAdditions, so the values compared come from the shared
    // defaults.
    EXPECT_FALSE(DeviceAdditions(*a, defaults).firmwareUpdateInfo());
    EXPECT_EQ(DeviceAdditions(*b, defaults).firmwareUpdateInfo(), second);
}

}  // namespace
}  // namespace sharedmodel
