// The device lists, one device, registrations, the friendly-name look-up and the
// started announcement.
#include "EarbaseTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace earbase::testing {
namespace {

using gearbase::BatteryStatusType;
using gearbase::SmartReleaseHeadsetType;

class EarbaseQueriesTest : public EarbaseFixture {
protected:
    std::pair<std::shared_ptr<gearbase::Device>, gearbase::OptionalError> deviceOf(const std::string& serial) {
        auto [device, error] = ask<std::shared_ptr<gearbase::Device>, gearbase::OptionalError>(
            [&](auto done) { earbase->device(gearbase::DeviceID::fromSerialNumber(serial), done); });
        return {device, error};
    }
    std::pair<std::vector<std::shared_ptr<gearbase::Registration>>, gearbase::OptionalError> registrationsOf(
        const std::string& serial) {
        auto [list, error] = ask<std::vector<std::shared_ptr<gearbase::Registration>>, gearbase::OptionalError>(
            [&](auto done) { earbase->registrations(gearbase::DeviceID::fromSerialNumber(serial), done); });
        return {list, error};
    }
};

TEST_F(EarbaseQueriesTest, NoBasesGiveEmptyLists) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    auto [devices, error] = list<gearbase::Device>(&Earbase::devices);
    EXPECT_TRUE(devices.empty());
    EXPECT_FALSE(error);
    auto [lite, liteError] = list<gearbase::DeviceLite>(&Earbase::devicesLite);
    EXPECT_TRUE(lite.empty());
    EXPECT_FALSE(liteError);
}

// Both lists hold every admitted base in the order of their serial numbers, with
// the records built from the bases' information.
TEST_F(EarbaseQueriesTest, ListsHoldTheAdmittedBases) {
    start();
    earbase->initialize("1.0.0.0", 300, 70000);
    simulator::BaseState wireless;
    wireless.smartReleaseDeviceType = wireless.deviceType;
    wireless.smartReleaseHeadset = 3;
    wireless.batteryCharging = true;
    wireless.batteryLevel = 70;
    const auto first = plug(wireless).serial;
    simulator::BaseState foreign;
    foreign.mmiProvider = 301;
    plug(foreign);  // filtered out
    const auto wired = plug(wiredBaseWith({{0x3C5EA140, {0x01, 0x2A, 0xFF, 0x00, 0x9B}, true},
                                           {0x3C5EA141, {0x05, 0x06, 0x07, 0x08, 0x09}, false}}),
                            wiredBase())
                           .serial;

    auto [devices, error] = list<gearbase::Device>(&Earbase::devices);
    EXPECT_FALSE(error);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->deviceId()->key(), keyOf(first));
    EXPECT_EQ(devices[0]->deviceId()->serialNumber(), first);
    EXPECT_EQ(devices[0]->modelNameFP(), "M44");
    EXPECT_EQ(devices[0]->firmwareVersionFP(), "1.1A");
    EXPECT_EQ(devices[0]->firmwareBuildDateFP(), "2024-05-17 14:30");
    EXPECT_EQ(devices[0]->smartReleaseHeadset(), SmartReleaseHeadsetType::stereo);
    EXPECT_EQ(devices[0]->batteryCharging(), true);
    EXPECT_EQ(devices[0]->batteryLevel(), BatteryStatusType::sixty);
    EXPECT_EQ(devices[0]->usbStatus()->category(), gearbase::USBStatusCategory::hidSuccess);
    EXPECT_EQ(devices[0]->usbStatus()->errorCode(), 0);
    EXPECT_FALSE(devices[0]->registrationId());  // wireless bases report no registrations

    EXPECT_EQ(devices[1]->deviceId()->key(), keyOf(wired));
    EXPECT_EQ(devices[1]->modelNameFP(), "P60");
    EXPECT_EQ(devices[1]->modelNamePP(), "M40");
    EXPECT_EQ(devices[1]->firmwareVersionPP(), "2.3");
    EXPECT_EQ(devices[1]->smartReleaseHeadset(), SmartReleaseHeadsetType::none);
    EXPECT_FALSE(devices[1]->batteryLevel());
    ASSERT_TRUE(devices[1]->registrationId());
    EXPECT_EQ(devices[1]->registrationId()->key(), "012AFF009B");

    auto [lite, liteError] = list<gearbase::DeviceLite>(&Earbase::devicesLite);
    EXPECT_FALSE(liteError);
    ASSERT_EQ(lite.size(), 2u);
    EXPECT_EQ(lite[0]->deviceId()->key(), keyOf(first));
    EXPECT_EQ(lite[0]->modelName(), "M44");
    EXPECT_EQ(lite[1]->deviceId()->key(), keyOf(wired));
    EXPECT_EQ(lite[1]->modelName(), "P60");
    EXPECT_EQ(lite[1]->usbStatus()->category(), gearbase::USBStatusCategory::hidSuccess);

    EXPECT_TRUE(logs.contains(line("Entering function: devices()"), 4));
    EXPECT_TRUE(logs.waitFor(line("Leaving function: devicesLite()")));  // after the completion
}

// Registrations come in the base's order, connected or not; the registration
// identifier is only the first registration's, when that one is connected.
TEST_F(EarbaseQueriesTest, RegistrationsAndTheRegistrationIdentifier) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto firstConnected = plug(wiredBaseWith({{0x3C5EA140, {1, 2, 3, 4, 5}, true}}), wiredBase()).serial;
    const auto laterConnected =
        plug(wiredBaseWith({{0x3C5EA141, {1, 1, 1, 1, 1}, false}, {0x12345678, {2, 2, 2, 2, 2}, true}}), wiredBase())
            .serial;
    const auto none = plug(wiredBaseWith({}), wiredBase()).serial;

    auto [list, error] = registrationsOf(laterConnected);
    EXPECT_FALSE(error);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->modelNamePP(), "M41");
    EXPECT_EQ(list[0]->ipui()->key(), "0101010101");
    EXPECT_FALSE(list[0]->isConnected());
    EXPECT_EQ(list[1]->modelNamePP(), "");  // an unknown product
    EXPECT_EQ(list[1]->ipui()->key(), "0202020202");
    EXPECT_TRUE(list[1]->isConnected());
    EXPECT_TRUE(registrationsOf(none).first.empty());

    auto [device, deviceError] = deviceOf(firstConnected);
    ASSERT_TRUE(device) << typeOf(deviceError);
    ASSERT_TRUE(device->registrationId());
    EXPECT_EQ(device->registrationId()->key(), "0102030405");
    EXPECT_FALSE(deviceOf(laterConnected).first->registrationId());
    EXPECT_FALSE(deviceOf(none).first->registrationId());

    EXPECT_TRUE(logs.contains(
        line("Entering function: registrations(for:completion:), device ID = " + keyOf(laterConnected)), 5));
    EXPECT_TRUE(logs.contains(line("Leaving function: registrations(for:completion:)"), 5));
    EXPECT_TRUE(logs.contains(line("Entering function: device(), device ID = " + keyOf(firstConnected)), 4));
    EXPECT_TRUE(logs.contains(line("Leaving function: device()"), 4));
}

// A base that does not answer: the registrations fail with the mapped status and
// its line, the device with the information read's status (it was the bare "not
// found" of the provider filter, and the page took the base for unplugged).
TEST_F(EarbaseQueriesTest, ASilentBaseFailsWithTheMappedStatus) {
    // The failure waits the reply time once; the reads of the plug-in, answered,
    // must stay within it too (on two busy cores they have passed 2 s).
    start(shortOptions());
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug(wiredBaseWith({{0x3C5EA140, {1, 2, 3, 4, 5}, true}}), wiredBase()).serial;
    base().setSilent(true);

    auto [list, error] = registrationsOf(serial);
    EXPECT_TRUE(list.empty());
    const auto failedLine =
        "ERROR: getRegistrationsList() failed for device ID " + keyOf(serial) + ", status = USB_CFG_API_STATUS_TIMEOUT";
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_NOT_RESPONDING");
    EXPECT_EQ(messageOf(error), failedLine);
    EXPECT_TRUE(logs.contains(line(failedLine), 1));
    EXPECT_TRUE(logs.contains(line("developerMessage=" + failedLine +
                                   ", statusCode=USB_CFG_API_STATUS_TIMEOUT, settingId=USB_CFG_API_SETTINGS_API_NO_"
                                   "SETTINGS, settingValue=-1"),
                              4));

    // The device information read times out: the base does not answer, and is not
    // taken for one that fails the provider filter.
    auto [device, deviceError] = deviceOf(serial);
    EXPECT_FALSE(device);
    EXPECT_EQ(typeOf(deviceError), "ERROR_DEVICE_NOT_RESPONDING");
    EXPECT_EQ(messageOf(deviceError), "getHeadsetDeviceInfo returned USB_CFG_API_STATUS_TIMEOUT");
}

// A device list still scanning when its data source is let go runs on until its
// scan ends, which can be after the process has begun to end: what the scan uses
// must outlive the static objects of the process. Shown in a process of its own,
// whose first exit handler (so the last to run) waits for the scan.
TEST_F(EarbaseQueriesTest, AScanOutlivingItsDataSourceAndTheProcessTouchesNothingDestroyed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Made before anything of the headset layer, so every static object
            // of it is destroyed before this handler runs.
            static auto* released = new std::weak_ptr<Earbase>;
            static std::atomic<bool> answered{false};
            std::atexit([] {
                const auto end = std::chrono::steady_clock::now() + 30s;
                while ((!answered || !released->expired()) && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(10ms);
            });
            auto options = shortOptions();
            options.scanTimeout = 300ms;
            start(options);
            plug();
            base().setSilent(true);  // the scan waits for the whole scan time
            earbase->devicesLite([](auto, auto) { answered = true; });
            *released = earbase;
            earbase.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EarbaseQueriesTest, ADeviceThatFailsTheFilterIsNotFound) {
    start();
    earbase->initialize("1.0.0.0", 300, 70000);
    simulator::BaseState oneNumber;
    oneNumber.systemProvider.reset();
    const auto serial = plug(oneNumber).serial;
    auto [device, error] = deviceOf(serial);
    EXPECT_FALSE(device);
    ASSERT_TRUE(error);
    // The bare case: no payload.
    EXPECT_TRUE(platform::archive::errorIs(*error, gearbase::GearbaseError::deviceNotFound));
    EXPECT_TRUE(error->userInfo.empty());
    EXPECT_TRUE(list<gearbase::DeviceLite>(&Earbase::devicesLite).first.empty());

    // An unknown base: not found, with the payload.
    auto [unknown, unknownError] = deviceOf("NOSUCHBASE000001");
    EXPECT_EQ(typeOf(unknownError), "ERROR_DEVICE_NOT_FOUND");
    EXPECT_EQ(messageOf(unknownError), "ERROR: Device with serial key NOSUCHBASE was not found!");
}

// A base the monitor lists without a context is listed, has no registration
// identifier, and is not found by the requests for one device.
TEST_F(EarbaseQueriesTest, ABaseWithoutContextIsListedButNotFound) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug(wiredBaseWith({{0x3C5EA140, {1, 2, 3, 4, 5}, true}}), wiredBase()).serial;
    onClientQueue([&] { earbase->hidDeviceRemovedCallback(serial); });  // the context goes, the base stays

    auto [devices, error] = list<gearbase::Device>(&Earbase::devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_FALSE(devices[0]->registrationId());
    EXPECT_EQ(typeOf(deviceOf(serial).second), "ERROR_DEVICE_NOT_FOUND");
    auto [registrations, registrationsError] = registrationsOf(serial);
    EXPECT_TRUE(registrations.empty());
    EXPECT_EQ(typeOf(registrationsError), "ERROR_DEVICE_NOT_FOUND");
}

TEST_F(EarbaseQueriesTest, FriendlyNamesFindAnyListedBase) {
    start();
    earbase->initialize("1.0.0.0", 10, 20);
    simulator::BaseOptions named;
    named.identity.product = "Desk Base One";
    const auto serial = plug({}, named).serial;  // filtered out, still found
    auto find = [&](const std::string& name) {
        return ask<std::shared_ptr<gearbase::DeviceID>, gearbase::OptionalError>(
            [&](auto done) { earbase->getDeviceIdFromFriendlyName(name, done); });
    };
    auto [id, error] = find("Desk Base One");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->key(), keyOf(serial));
    EXPECT_FALSE(error);
    auto [none, noneError] = find("Desk Base Two");
    EXPECT_FALSE(none);
    EXPECT_FALSE(noneError);
    EXPECT_TRUE(logs.contains(
        line("Entering function: getDeviceIdFromFriendlyName(from:completion:), friendly name = Desk Base Two"), 5));
    EXPECT_TRUE(logs.contains(line("Leaving function: getDeviceIdFromFriendlyName(from:completion:)"), 5));

    // During an update too.
    const auto& fwu = earlink::HsFirmwareUpdate::shared();
    ASSERT_TRUE(fwu->selectDevice(serial));
    fwu->setFwuEnabled(true);
    EXPECT_TRUE(std::get<0>(find("Desk Base One")));
}

TEST_F(EarbaseQueriesTest, TheStartedAnnouncementGoesToTheBase) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug().serial;
    const std::size_t before = configIndications(USB_CFG_API_CMD_PC_TOOL_STARTED).size();
    auto [error] = ask<gearbase::OptionalError>(
        [&](auto done) { earbase->informHsPelmoraStarted(gearbase::DeviceID::fromSerialNumber(serial), done); });
    EXPECT_FALSE(error);
    EXPECT_TRUE(waitForConfigIndications(USB_CFG_API_CMD_PC_TOOL_STARTED, before + 1));

    auto [unknown] = ask<gearbase::OptionalError>(
        [&](auto done) { earbase->informHsPelmoraStarted(gearbase::DeviceID::fromKey("ABCDEFGHIJ"), done); });
    EXPECT_EQ(typeOf(unknown), "ERROR_DEVICE_NOT_FOUND");
    EXPECT_EQ(messageOf(unknown), "ERROR: Device with serial key ABCDEFGHIJ was not found!");
}

// The requests whose implementation has not landed answer at once.
TEST_F(EarbaseQueriesTest, SettingsOfAnUnknownDeviceAreNotFound) {
    start();
    auto [settings, error] = ask<std::shared_ptr<gearbase::DeviceSettings>, gearbase::OptionalError>(
        [&](auto done) { earbase->settings(gearbase::DeviceID::fromKey("ABCDEFGHIJ"), done); });
    EXPECT_FALSE(settings);
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_NOT_FOUND");
    EXPECT_EQ(messageOf(error), "ERROR: Device with serial key ABCDEFGHIJ was not found!");
}

}  // namespace
}  // namespace earbase::testing
