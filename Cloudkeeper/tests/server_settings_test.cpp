/*
 * Tests how settings stored on the server are brought to a device. A device is split into parts,
 * the key of each part selects a record in the device configuration, and the records are laid over
 * the current settings in part order. The merge yields a result only if a comparable value differs
 * and the outcome still decodes as settings. Everything is built from literals and JSON text, so
 * no server or fixture is involved.
 */
#include "Cloudkeeper/ServerSettings.h"

#include <gtest/gtest.h>

namespace cloudkeeper {
namespace {

using gearbase::DeviceID;

// Only the registration and the second model name vary, as these decide whether there is a headset
// part. The base part has the key "AB12345678" and the model "M44" throughout.
std::shared_ptr<gearbase::Device> device(std::shared_ptr<DeviceID> registration, std::optional<std::string> modelPP) {
    return std::make_shared<gearbase::Device>(
        DeviceID::fromKey(std::string("AB12345678")), std::move(registration), "M44", std::move(modelPP), std::nullopt,
        "1.0", std::nullopt, "2024", std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

std::shared_ptr<gearbase::DeviceSettings> settings(const char* json) {
    return sharedmodel::object<gearbase::DeviceSettings>(Json::parse(json));
}

// A difference counts only if both sides have the key and hold the same comparable kind of value.
// Booleans read as 1 and 0, so true equals 1 but differs from 2. A fraction on either side takes
// the pair out of the comparison, which is why 3 against 3.5 is no difference. Lists of texts are
// compared in order, and objects follow the same rules one level down.
TEST(ServerSettingsTest, SettingsDifferComparesWholeNumbersTextsTextListsAndObjectsKeyByKey) {
    struct Case {
        const char* current;
        const char* server;
        bool differ;
    } cases[] = {
        {R"({"a":3})", R"({"a":3})", false},
        {R"({"a":3})", R"({"a":4})", true},
        {R"({"a":3})", R"({"a":3.0})", false},  // a whole number written with a point
        {R"({"a":3})", R"({"a":3.5})", false},  // fractions are not compared
        {R"({"a":3.5})", R"({"a":4.5})", false},
        {R"({"a":true})", R"({"a":1})", false},  // Booleans read as numbers
        {R"({"a":true})", R"({"a":false})", true},
        {R"({"a":false})", R"({"a":0})", false},
        {R"({"a":true})", R"({"a":2})", true},
        {R"({"a":"x"})", R"({"a":"x"})", false},
        {R"({"a":"x"})", R"({"a":"y"})", true},
        {R"({"a":"1"})", R"({"a":1})", false},  // two kinds
        {R"({"a":["x","y"]})", R"({"a":["x","y"]})", false},
        {R"({"a":["x","y"]})", R"({"a":["x"]})", true},
        {R"({"a":["x","y"]})", R"({"a":["y","x"]})", true},
        {R"({"a":[]})", R"({"a":["x"]})", true},
        {R"({"a":[1,2]})", R"({"a":[1,3]})", false},  // lists of anything but texts
        {R"({"a":{"b":1,"c":"x"}})", R"({"a":{"c":"x"}})", false},
        {R"({"a":{"b":1,"c":"x"}})", R"({"a":{"c":"z"}})", true},
        {R"({"a":{"b":{"c":[ "x" ]}}})", R"({"a":{"b":{"c":["y"]}}})", true},
        {R"({"a":{"b":1}})", R"({"a":{"d":2}})", false},  // nested key missing here
        {R"({"a":1})", R"({"b":2})", false},              // key missing in the current settings
        {R"({"b":2})", R"({})", false},                   // key missing on the server
        {R"({})", R"({"a":1})", false},
        {R"({"a":null})", R"({"a":1})", false},
        {R"({"a":{"b":1}})", R"({"a":1})", false},
        {R"({"a":1,"b":"x"})", R"({"a":1,"b":"y"})", true},  // any one key decides
    };
    // Prints both texts on a failure, since the cases have no names, and goes on to the remaining
    // ones.
    for (const auto& c : cases)
        EXPECT_EQ(settingsDiffer(Json::parse(c.current), Json::parse(c.server)), c.differ)
            << c.current << " vs " << c.server;
}

TEST(ServerSettingsTest, ADeviceHasItsBasePartAndAHeadsetPartOnlyWithRegistrationAndModel) {
    auto headset = DeviceID::fromKey(std::string("0123456789"));
    auto both = deviceParts(*device(headset, "M40"));
    ASSERT_EQ(both.size(), 2u);
    // The order matters to the merge, where a later part overrides an earlier one: base first,
    // then headset.
    EXPECT_EQ(both[0].deviceId->key(), "AB12345678");
    EXPECT_EQ(both[0].modelName, "M44");
    EXPECT_EQ(both[1].deviceId->key(), "0123456789");
    EXPECT_EQ(both[1].modelName, "M40");
    // Each half is taken away in turn, to show that neither the registration nor the model is
    // enough alone.
    EXPECT_EQ(deviceParts(*device(headset, std::nullopt)).size(), 1u);
    EXPECT_EQ(deviceParts(*device(nullptr, "M40")).size(), 1u);
}

TEST(ServerSettingsTest, TheServerSettingsOfThePartsAreMergedOverTheCurrentSettingsWhenTheyDiffer) {
    auto base = DeviceID::fromKey(std::string("AB12345678"));
    auto headset = DeviceID::fromKey(std::string("0123456789"));
    auto parts = deviceParts(*device(headset, "M40"));
    auto current =
        settings(R"({"general":{"autoAnswer":false,"anc":true,"ringerVolumeBase":3},"phoneNames":["A","B"]})");
    // Records are found by device key. The base part turns autoAnswer from false to true and
    // repeats the volume 3; the headset part then raises the volume to 5.
    sharedmodel::DeviceConfiguration record(
        base, {{"AB12345678", {"1", Json::parse(R"({"general":{"autoAnswer":true,"ringerVolumeBase":3}})")}},
               {"0123456789", {"2", Json::parse(R"({"general":{"ringerVolumeBase":5}})")}}});

    auto merged = mergedServerSettings(*current, record, parts, base);
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->deviceId());
    // The current settings have no identifier in their JSON, so the merged ones get the base
    // device's.
    EXPECT_EQ(merged->deviceId()->key(), "AB12345678");
    ASSERT_TRUE(merged->general());
    EXPECT_EQ(merged->general()->autoAnswer(), true);
    EXPECT_EQ(merged->general()->anc(), true);            // kept from the device
    EXPECT_EQ(merged->general()->ringerVolumeBase(), 5);  // the headset part comes last
    // A key that no server record mentions survives the merge.
    EXPECT_EQ(merged->phoneNames(), (std::vector<std::string>{"A", "B"}));

    // Nothing differs, or the only difference is a key the device lacks: no update.
    auto same = settings(R"({"general":{"autoAnswer":true,"anc":true,"ringerVolumeBase":5}})");
    // The base record alone says volume 3, which differs from 5 here. That this gives no update
    // shows that the device is compared with the combined records and not with each part in turn.
    EXPECT_FALSE(mergedServerSettings(*same, record, parts, base));
    sharedmodel::DeviceConfiguration extra(base,
                                           {{"AB12345678", {"1", Json::parse(R"({"general":{"autoMute":true}})")}}});
    EXPECT_FALSE(mergedServerSettings(*current, extra, parts, base));
    // A configuration without a record for either part leaves nothing to compare.
    EXPECT_FALSE(mergedServerSettings(*current, sharedmodel::DeviceConfiguration(base, {}), parts, base));

    // A merged object that is no longer settings is not sent.
    sharedmodel::DeviceConfiguration broken(
        base, {{"AB12345678", {"1", Json::parse(R"({"general":{"autoAnswer":"yes","anc":false}})")}}});
    // The change of anc from true to false is what gets this case past the comparison, since the
    // text "yes" against a Boolean is two kinds and does not count. The text is merged all the
    // same, and the result then fails to decode.
    EXPECT_FALSE(mergedServerSettings(*current, broken, parts, base));
}

}  // namespace
}  // namespace cloudkeeper
