// The JSON-ready variants: the values the web page receives.
#include <gtest/gtest.h>

#include "Gearbase/GearbaseError.h"
#include "SharedModel/DeviceConfiguration.h"
#include "support/Fixture.h"

namespace gearkeepertest {
namespace {

using gearbase::DeviceID;
using gearbase::Gearbase;
using gearkeeper::Gearkeeper;
using Json = nlohmann::json;

// Checks the JSON that the controller hands to a page, by running its request variants against a
// recording data source. A test makes a request on the main queue, finds the recorded call by its
// index, answers it with a typed completion, and drains the main queue to receive the JSON.
// Variants that need two requests are answered in two steps with a drain between, since the second
// request is made by the first reply. Controllers without a data source are called directly, as
// they answer before the call returns.
std::shared_ptr<DeviceID> dev() { return DeviceID::fromSerialNumber(std::string("AB12345678")); }

// Fields left absent here are the ones the tests expect to be missing from the JSON, so filling
// one in can break RecordsAndListsInTheirJSONFormsWithoutAbsentFields.
std::shared_ptr<gearbase::Device> deviceRecord() {
    return std::make_shared<gearbase::Device>(
        dev(), nullptr, "Base", std::nullopt, std::nullopt, "1.0", std::nullopt, "2024", std::nullopt,
        gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

// Expected both when there is no data source and no payload has been set, and when a request fails
// with an error that carries no payload of its own.
const Json kDefaultPayload =
    Json{{"apiErrorType", "ERROR_UNKNOWN"}, {"apiErrorMessage", ""}, {"messageParams", Json::array()}};

using Invoke = std::function<void(Gearkeeper&, Gearkeeper::JSONCompletion)>;

// One entry per variant, with a name that shows up in a failure message; startFirmwareUpdateFor
// appears twice, for its bookmark and its URL form. A new variant needs an entry here and a new
// total in the test that checks for 30.
std::vector<std::pair<std::string, Invoke>> variants() {
    using C = Gearkeeper::JSONCompletion;
    return {
        {"devices", [](Gearkeeper& k, C c) { k.devices(c); }},
        {"devicesLite", [](Gearkeeper& k, C c) { k.devicesLite(c); }},
        {"device", [](Gearkeeper& k, C c) { k.device(dev(), c); }},
        {"settings", [](Gearkeeper& k, C c) { k.settings(dev(), c); }},
        {"updateSettings",
         [](Gearkeeper& k, C c) {
             // Settings without any content are enough, as the tests that walk this table have no
             // data source to send them to.
             k.updateSettings(
                 dev(),
                 std::make_shared<gearbase::DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt), c);
         }},
        {"clearRegistrationsFor", [](Gearkeeper& k, C c) { k.clearRegistrationsFor(dev(), c); }},
        {"factoryResetFor", [](Gearkeeper& k, C c) { k.factoryResetFor(dev(), c); }},
        {"restartFor", [](Gearkeeper& k, C c) { k.restartFor(dev(), c); }},
        {"verifyFirmwareFileAtBookmark", [](Gearkeeper& k, C c) { k.verifyFirmwareFileAtBookmark({1}, {2}, c); }},
        {"verifyFirmwareFile", [](Gearkeeper& k, C c) { k.verifyFirmwareFile("/a", "/b", c); }},
        {"startFirmwareUpdateFor bookmark",
         [](Gearkeeper& k, C c) { k.startFirmwareUpdateFor(dev(), gearbase::Bytes{1}, c); }},
        {"startFirmwareUpdateFor URL",
         [](Gearkeeper& k, C c) { k.startFirmwareUpdateFor(dev(), gearbase::FileURL("/a"), c); }},
        {"stopFirmwareUpdateFor", [](Gearkeeper& k, C c) { k.stopFirmwareUpdateFor(dev(), c); }},
        {"completeFirmwareUpdateFor", [](Gearkeeper& k, C c) { k.completeFirmwareUpdateFor(dev(), c); }},
        {"firmwareInfoFor", [](Gearkeeper& k, C c) { k.firmwareInfoFor("/a", c); }},
        {"phoneNames", [](Gearkeeper& k, C c) { k.phoneNames(c); }},
        {"getDeviceIdFromFriendlyName", [](Gearkeeper& k, C c) { k.getDeviceIdFromFriendlyName("Base", c); }},
        {"voicePromptLanguages", [](Gearkeeper& k, C c) { k.voicePromptLanguages(dev(), c); }},
        {"ringOnFor", [](Gearkeeper& k, C c) { k.ringOnFor(dev(), 1, c); }},
        {"ringOffFor", [](Gearkeeper& k, C c) { k.ringOffFor(dev(), 1, c); }},
        {"hookOnFor", [](Gearkeeper& k, C c) { k.hookOnFor(dev(), 1, c); }},
        {"hookOffFor", [](Gearkeeper& k, C c) { k.hookOffFor(dev(), 1, c); }},
        {"muteOnFor", [](Gearkeeper& k, C c) { k.muteOnFor(dev(), 1, c); }},
        {"muteOffFor", [](Gearkeeper& k, C c) { k.muteOffFor(dev(), 1, c); }},
        {"holdFor", [](Gearkeeper& k, C c) { k.holdFor(dev(), 1, c); }},
        {"unholdFor", [](Gearkeeper& k, C c) { k.unholdFor(dev(), 1, c); }},
        {"musicOnFor", [](Gearkeeper& k, C c) { k.musicOnFor(dev(), c); }},
        {"musicPausedFor", [](Gearkeeper& k, C c) { k.musicPausedFor(dev(), c); }},
        {"musicOffFor", [](Gearkeeper& k, C c) { k.musicOffFor(dev(), c); }},
        {"registrations", [](Gearkeeper& k, C c) { k.registrations(dev(), c); }},
    };
}

// Adds the round trip shared by the tests with a data source: request, recorded call, answer,
// JSON.
class GearkeeperJSONTest : public GearkeeperFixture {
protected:
    // Runs `invoke` on the main queue and answers its request(s) with `answer`.
    Json run(const Invoke& invoke, const std::function<void(RecordingGearbase&, std::size_t)>& answer) {
        // Stays a JSON null if the completion does not run; the check on `called` reports that
        // case, and the check inside the completion reports a second call.
        Json got;
        bool called = false;
        // The calls recorded so far give the index of the next one. If an earlier run made two
        // requests, this is 2, and the answer goes to call 2 rather than to an old one.
        const auto first = source_->count();
        onMain([&] {
            invoke(*keeper_, [&](Json j) {
                EXPECT_FALSE(called);
                called = true;
                got = std::move(j);
            });
        });
        // Runs on the test thread once the request has been recorded. The reply reaches the caller
        // through the main queue, hence the drain before `called` is read.
        answer(*source_, first);
        drainMain();
        EXPECT_TRUE(called);
        return got;
    }
};

TEST_F(GearkeeperJSONTest, WithoutDataSourceEveryVariantGivesTheDefaultPayloadBeforeItReturns) {
    auto lonely = makeKeeper();
    for (const auto& [name, invoke] : variants()) {
        Json got;
        // Capturing a loop local by reference works because the completion runs before the call
        // returns. A variant that answered later would leave `got` null and fail the comparison.
        invoke(*lonely, [&](Json j) { got = std::move(j); });
        EXPECT_EQ(got, kDefaultPayload) << name;
    }
    // Catches an entry lost from the table, which the loop alone would pass over.
    EXPECT_EQ(variants().size(), 30u);
}

TEST_F(GearkeeperJSONTest, WithoutDataSourceEveryVariantGivesThePayloadItsOwnerSet) {
    auto lonely = makeKeeper();
    // Replaces the default for the whole controller, so the same table of variants must now give
    // this payload.
    lonely->setUnavailablePayload(gearbase::helperNotRunningPayload());
    const Json expected{{"apiErrorType", "ERROR_HELPER_NOT_RUNNING"},
                        {"apiErrorMessage", "the helper is not running"},
                        {"messageParams", Json::array()}};
    for (const auto& [name, invoke] : variants()) {
        Json got;
        invoke(*lonely, [&](Json j) { got = std::move(j); });
        EXPECT_EQ(got, expected) << name;
    }
}

TEST_F(GearkeeperJSONTest, DoneRepliesGiveSuccessOrTheErrorsPayload) {
    auto restart = [](Gearkeeper& k, Gearkeeper::JSONCompletion c) { k.restartFor(dev(), c); };
    // An absent error stands for success and becomes the plain string "Success", not an object.
    // The word `template` is needed because the type of `s` depends on the generic lambda.
    EXPECT_EQ(run(restart, [](auto& s, auto i) { s.template answer<Gearbase::ErrorCompletion>(i, std::nullopt); }),
              Json("Success"));
    // The payload's code, text and parameters pass through unchanged; the code deviceNotFound
    // becomes "ERROR_DEVICE_NOT_FOUND".
    const auto error = gearbase::withPayload(gearbase::GearbaseError::deviceNotFound, "no such device", {"AB12345678"});
    EXPECT_EQ(run(restart, [&](auto& s, auto i) { s.template answer<Gearbase::ErrorCompletion>(i, error); }),
              (Json{{"apiErrorType", "ERROR_DEVICE_NOT_FOUND"},
                    {"apiErrorMessage", "no such device"},
                    {"messageParams", {"AB12345678"}}}));
}

TEST_F(GearkeeperJSONTest, RecordsAndListsInTheirJSONFormsWithoutAbsentFields) {
    auto device =
        run([](Gearkeeper& k, auto c) { k.device(dev(), c); },
            [](auto& s, auto i) { s.template answer<Gearbase::DeviceCompletion>(i, deviceRecord(), std::nullopt); });
    EXPECT_EQ(device["deviceId"]["key"], "AB12345678");
    EXPECT_EQ(device["modelNameFP"], "Base");
    // Absent optional fields are left out instead of being written as null, so a reader of the
    // JSON can test for the key.
    EXPECT_FALSE(device.contains("modelNamePP"));
    EXPECT_FALSE(device.contains("registrationId"));
    EXPECT_FALSE(device.contains("batteryLevel"));

    auto registrations = run([](Gearkeeper& k, auto c) { k.registrations(dev(), c); },
                             [](auto& s, auto i) {
                                 s.template answer<Gearbase::RegistrationsCompletion>(
                                     i,
                                     std::vector{std::make_shared<gearbase::Registration>(
                                         "Headset", DeviceID::fromKey(std::string("0123456789")), true)},
                                     std::nullopt);
                             });
    ASSERT_TRUE(registrations.is_array());
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]["modelNamePP"], "Headset");
    EXPECT_EQ(registrations[0]["isConnected"], true);

    auto lite = run([](Gearkeeper& k, auto c) { k.devicesLite(c); },
                    [](auto& s, auto i) {
                        s.template answer<Gearbase::DevicesLiteCompletion>(
                            i, std::vector<std::shared_ptr<gearbase::DeviceLite>>{}, std::nullopt);
                    });
    // An empty list stays an empty array; it turns into neither null nor "Success".
    EXPECT_EQ(lite, Json::array());

    EXPECT_EQ(run([](Gearkeeper& k, auto c) { k.phoneNames(c); },
                  [](auto& s, auto i) {
                      s.template answer<Gearbase::TextsCompletion>(i, std::vector<std::string>{"Phone A", "Phone B"},
                                                                   std::nullopt);
                  }),
              (Json{"Phone A", "Phone B"}));
    EXPECT_EQ(
        run([](Gearkeeper& k, auto c) { k.voicePromptLanguages(dev(), c); },
            [](auto& s, auto i) {
                s.template answer<Gearbase::IntegersCompletion>(i, std::vector<std::int64_t>{1033, 1031}, std::nullopt);
            }),
        (Json{1033, 1031}));
    // The id becomes an object with both forms, and for this key the serial number has the same
    // text.
    EXPECT_EQ(run([](Gearkeeper& k, auto c) { k.getDeviceIdFromFriendlyName("Base", c); },
                  [](auto& s, auto i) {
                      s.template answer<Gearbase::DeviceIDCompletion>(i, DeviceID::fromKey(std::string("1234567890")),
                                                                      std::nullopt);
                  }),
              (Json{{"key", "1234567890"}, {"serialNumber", "1234567890"}}));
}

TEST_F(GearkeeperJSONTest, SettingsAreTheDeviceThenTheSettingsWithListsAndServerConfiguration) {
    // Stored under the key of the device that the reply names. Of the stored pair, the JSON part
    // comes back under "configFromServer"; the text "sum" does not appear in the result.
    sharedmodel::setConfiguration(
        *deviceRecord(),
        sharedmodel::DeviceConfiguration(dev(), {{"AB12345678", {"sum", Json{{"general", {{"anc", true}}}}}}}),
        *defaults_);
    auto settings = std::make_shared<gearbase::DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    auto json =
        run([](Gearkeeper& k, auto c) { k.settings(dev(), c); },
            [&](auto& s, auto i) {
                // Call i asks for the device and call i + 1 for the settings with their lists.
                // Without the drain the second call would not be recorded yet, and answering it
                // would reach past the end of the list.
                s.template answer<Gearbase::DeviceCompletion>(i, deviceRecord(), std::nullopt);
                drainMain();  // the first reply makes the second request
                ASSERT_EQ(s.count(), i + 2);
                EXPECT_EQ(s.call(i + 1).selector, "settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:");
                EXPECT_EQ(s.call(i + 1).deviceKey, "AB12345678");
                s.template answer<Gearbase::SettingsAndListsCompletion>(
                    i + 1, settings, std::vector<std::int64_t>{1033}, std::nullopt, std::nullopt);
            });
    // The empty settings add no fields, and the absent phone names leave no key, so just the
    // languages and the stored configuration remain.
    EXPECT_EQ(json, (Json{{"voicePromptLanguages", {1033}}, {"configFromServer", {{"general", {{"anc", true}}}}}}));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"[scope 0] `device`", "[scope 0] `settings`"}));
}

TEST_F(GearkeeperJSONTest, SettingsWithoutDeviceRecordOrStoredConfiguration) {
    auto settings = std::make_shared<gearbase::DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    auto answerWith = [&](std::shared_ptr<gearbase::Device> device) {
        // The device is captured by value because the returned lambda runs after answerWith has
        // ended; the settings belong to the test body and may be held by reference.
        return [&, device](RecordingGearbase& s, std::size_t i) {
            s.answer<Gearbase::DeviceCompletion>(i, device, std::nullopt);
            drainMain();
            s.answer<Gearbase::SettingsAndListsCompletion>(i + 1, settings, std::nullopt,
                                                           std::vector<std::string>{"Phone A"}, std::nullopt);
        };
    };
    auto invoke = [](Gearkeeper& k, auto c) { k.settings(dev(), c); };
    // A known device without a stored configuration gives an empty object, while a reply without a
    // device leaves "configFromServer" out. The first run uses calls 0 and 1, the second calls 2
    // and 3.
    EXPECT_EQ(run(invoke, answerWith(deviceRecord())),
              (Json{{"phoneNames", {"Phone A"}}, {"configFromServer", Json::object()}}));
    EXPECT_EQ(run(invoke, answerWith(nullptr)), (Json{{"phoneNames", {"Phone A"}}}));
}

TEST_F(GearkeeperJSONTest, SettingsStopAtAFailedDeviceRequest) {
    const auto error = gearbase::withPayload(gearbase::GearbaseError::deviceNotFound, "gone", {});
    auto json = run([](Gearkeeper& k, auto c) { k.settings(dev(), c); },
                    [&](auto& s, auto i) { s.template answer<Gearbase::DeviceCompletion>(i, nullptr, error); });
    EXPECT_EQ(json["apiErrorType"], "ERROR_DEVICE_NOT_FOUND");
    drainMain();
    // Even after another drain there is just the device request: its error ends the chain, and the
    // settings are not asked for.
    EXPECT_EQ(source_->count(), 1u);
}

TEST_F(GearkeeperJSONTest, UpdateSettingsNamesTheFirstArgumentsDevice) {
    auto settings = std::make_shared<gearbase::DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    // The settings start out naming another device, so the test can tell which of the two ids
    // wins. The first argument does, and it is written into the caller's own object, as the check
    // after the run shows.
    settings->setDeviceId(DeviceID::fromSerialNumber(std::string("ZZ00000000")));
    auto json = run([&](Gearkeeper& k, auto c) { k.updateSettings(dev(), settings, c); },
                    [&](auto& s, auto i) {
                        EXPECT_EQ(s.call(i).settings->deviceId()->key(), "AB12345678");
                        // Sends the recorded settings back as the reply, so the final JSON shows
                        // the id that was put into the request.
                        s.template answer<Gearbase::SettingsCompletion>(i, s.call(i).settings, std::nullopt);
                    });
    EXPECT_EQ(settings->deviceId()->key(), "AB12345678");
    EXPECT_EQ(json, (Json{{"deviceId", {{"key", "AB12345678"}, {"serialNumber", "AB12345678"}}}}));
}

TEST_F(GearkeeperJSONTest, AConnectionErrorDuringAVariantGivesItsPayload) {
    Json got;
    onMain([&] { keeper_->devices([&](Json j) { got = std::move(j); }); });
    // Fails the request left pending by the block before. The result is read without a drain, so
    // the completion has to run within this call; the bare connection error has no payload, which
    // gives the default one.
    onMain([&] { keeper_->resetAllHandlers(platform::archive::ErrorObject("Platform.Xpc.ConnectionError", 1)); });
    EXPECT_EQ(got, kDefaultPayload);
}

}  // namespace
}  // namespace gearkeepertest
