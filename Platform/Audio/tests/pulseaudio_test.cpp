#include "Platform/Audio/PulseAudioSystem.h"
#include "Platform/TestSupport/PrivateDaemons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace pa = platform::audio;
namespace pt = platform::testsupport;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsbSysfsPath = "/devices/pci0000:00/usb1/1-4/1-4:1.0/sound/card3";

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sound server with four card-less devices: two plain sinks, a sink whose
// sysfs path leads to a USB device of a fake sysfs tree, and an input.
class PulseAudioSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        sysfs_ = std::make_unique<pt::TempDirectory>("korvel-sysfs");
        writeFile(sysfs_->path() / "devices/pci0000:00/usb1/1-4/idVendor", "1a2b\n");
        writeFile(sysfs_->path() / "devices/pci0000:00/usb1/1-4/product", "Korvel USB Base\n");
        fs::create_directories(sysfs_->path() / fs::path(kUsbSysfsPath).relative_path());

        std::string why;
        server_ = pt::PrivatePulseAudio::start(
            {
                "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "module-null-sink sink_name=headset "
                "sink_properties='device.product.name=\"Korvel Test Headset\" device.serial=HS-0001'",
                std::string("module-null-sink sink_name=usb sink_properties='sysfs.path=") + kUsbSysfsPath +
                    " device.product.name=Fallback'",
                // The null source takes no properties; a source remapped from a
                // null sink's monitor does, and is no monitor itself.
                "module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed",
                "module-remap-source source_name=mic master=micfeed.monitor "
                "source_properties='device.product.name=\"Korvel Test Mic\" device.serial=MIC-42'",
            },
            &why);
        if (!server_) GTEST_SKIP() << why;
        pa::PulseAudioSystem::Options options;
        options.server = server_->server();
        options.sysfsRoot = sysfs_->path();
        options.timeout = std::chrono::seconds(20);
        audio_ = std::make_unique<pa::PulseAudioSystem>(options);
        ASSERT_TRUE(audio_->isConnected()) << server_->log();
    }

    // The device whose name is `name`.
    pa::AudioDeviceId deviceNamed(const std::string& name) {
        auto ids = audio_->devices();
        EXPECT_TRUE(ids.ok());
        if (!ids) return 0;
        for (auto id : *ids) {
            auto n = audio_->deviceName(id);
            if (n && *n == name) return id;
        }
        ADD_FAILURE() << "no device named " << name;
        return 0;
    }

    std::unique_ptr<pt::TempDirectory> sysfs_;
    std::unique_ptr<pt::PrivatePulseAudio> server_;
    std::unique_ptr<pa::PulseAudioSystem> audio_;
};

TEST_F(PulseAudioSystemTest, ListsDevicesWithTheirNamesAndSerialNumbers) {
    auto ids = audio_->devices();
    ASSERT_TRUE(ids.ok()) << pa::describe(ids.status());
    std::vector<std::string> names;
    for (auto id : *ids) {
        auto name = audio_->deviceName(id);
        ASSERT_TRUE(name.ok());
        names.push_back(*name);
    }
    // Sinks first, then the input; the sinks' monitors are no devices. The USB
    // product string wins over the product property.
    EXPECT_EQ(names, (std::vector<std::string>{"Speakers", "Korvel Test Headset", "Korvel USB Base", "MicFeed",
                                               "Korvel Test Mic"}));
    // Card-less sinks and sources carry their kind in the identifier, so they
    // cannot collide although the server numbers both from 0.
    EXPECT_EQ((*ids)[0] & 0xC000'0000U, 0x4000'0000U);
    EXPECT_EQ((*ids)[4] & 0xC000'0000U, 0x8000'0000U);

    auto serial = audio_->serialNumber(deviceNamed("Korvel Test Headset"));
    ASSERT_TRUE(serial.ok());
    EXPECT_EQ(*serial, "HS-0001");
    serial = audio_->serialNumber(deviceNamed("Korvel Test Mic"));
    ASSERT_TRUE(serial.ok());
    EXPECT_EQ(*serial, "MIC-42");
    EXPECT_EQ(audio_->serialNumber(deviceNamed("Speakers")).status(), pa::AudioStatus::noSuchProperty);
    EXPECT_EQ(audio_->deviceName(0x4000'7777U).status(), pa::AudioStatus::noSuchDevice);
}

TEST_F(PulseAudioSystemTest, MuteThenUnmuteRestoresTheInputVolume) {
    const auto mic = deviceNamed("Korvel Test Mic");
    ASSERT_TRUE(audio_->hasProperty(mic, pa::AudioProperty::inputMute));
    ASSERT_TRUE(audio_->hasProperty(mic, pa::AudioProperty::inputVolume));
    ASSERT_TRUE(*audio_->isPropertySettable(mic, pa::AudioProperty::inputVolume));
    ASSERT_EQ(audio_->setInputVolume(mic, 0.65F), pa::AudioStatus::ok);
    ASSERT_TRUE(server_->control({"set-source-mute", "mic", "0"}));

    // Mute: remember the volume, set the mute flag, turn the volume down.
    const auto before = audio_->inputVolume(mic);
    ASSERT_TRUE(before.ok());
    EXPECT_NEAR(*before, 0.65F, 1.0F / 65536);
    ASSERT_EQ(audio_->setInputMute(mic, true), pa::AudioStatus::ok);
    ASSERT_EQ(audio_->setInputVolume(mic, 0.0F), pa::AudioStatus::ok);
    EXPECT_TRUE(*audio_->inputMute(mic));
    EXPECT_EQ(*audio_->inputVolume(mic), 0.0F);

    // Unmute with the remembered volume.
    ASSERT_EQ(audio_->setInputMute(mic, false), pa::AudioStatus::ok);
    ASSERT_EQ(audio_->setInputVolume(mic, *before), pa::AudioStatus::ok);
    EXPECT_FALSE(*audio_->inputMute(mic));
    EXPECT_EQ(*audio_->inputVolume(mic), *before);

    // Above full scale is clamped.
    ASSERT_EQ(audio_->setInputVolume(mic, 1.7F), pa::AudioStatus::ok);
    EXPECT_EQ(*audio_->inputVolume(mic), 1.0F);
    EXPECT_EQ(audio_->setInputVolume(mic, std::nanf("")), pa::AudioStatus::invalidArgument);
}

TEST_F(PulseAudioSystemTest, AnOutputOnlyDeviceHasNoInputControls) {
    const auto speakers = deviceNamed("Speakers");
    EXPECT_FALSE(audio_->hasProperty(speakers, pa::AudioProperty::inputMute));
    EXPECT_FALSE(audio_->hasProperty(speakers, pa::AudioProperty::inputVolume));
    EXPECT_EQ(audio_->isPropertySettable(speakers, pa::AudioProperty::inputMute).status(),
              pa::AudioStatus::noSuchProperty);
    EXPECT_EQ(audio_->setInputMute(speakers, true), pa::AudioStatus::noSuchProperty);
    EXPECT_EQ(audio_->inputVolume(speakers).status(), pa::AudioStatus::noSuchProperty);
}

TEST_F(PulseAudioSystemTest, ADefaultSinkChangeReachesTheListenerOnce) {
    const auto speakers = deviceNamed("Speakers");
    const auto headset = deviceNamed("Korvel Test Headset");
    ASSERT_EQ(*audio_->defaultOutputDevice(), speakers);  // the first sink loaded

    std::mutex mutex;
    std::vector<pa::AudioDeviceId> seen;  // the default output device at each call
    int removedCalls = 0;
    auto removed = audio_->addDefaultOutputDeviceListener([&] {
        std::lock_guard lock(mutex);
        ++removedCalls;
    });
    audio_->addDefaultOutputDeviceListener([&] {
        auto device = audio_->defaultOutputDevice();  // callable from the listener
        std::lock_guard lock(mutex);
        seen.push_back(device ? *device : 0);
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };

    ASSERT_TRUE(server_->control({"set-default-sink", "headset"}));
    ASSERT_TRUE(pt::waitUntil([&] { return count() >= 1; }));
    audio_->removeListener(removed);

    // A change of the default source and a second sink change: the second is
    // the only other call. Events arrive in order, so a repeat of the first
    // change would show before it.
    ASSERT_TRUE(server_->control({"set-default-source", "mic"}));
    ASSERT_TRUE(server_->control({"set-default-sink", "speakers"}));
    ASSERT_TRUE(pt::waitUntil([&] { return count() >= 2; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<pa::AudioDeviceId>{headset, speakers}));
    EXPECT_EQ(removedCalls, 1);
}

TEST_F(PulseAudioSystemTest, ComesBackAfterTheServerRestartedAndFollowsItsChangesAgain) {
    const auto headset = deviceNamed("Korvel Test Headset");
    std::mutex mutex;
    std::vector<pa::AudioDeviceId> seen;
    audio_->addDefaultOutputDeviceListener([&] {
        auto device = audio_->defaultOutputDevice();
        std::lock_guard lock(mutex);
        seen.push_back(device ? *device : 0);
    });

    server_->restart();
    // The first call after the loss connects again.
    ASSERT_TRUE(pt::waitUntil([&] { return audio_->devices().ok(); })) << server_->log();
    EXPECT_EQ(deviceNamed("Korvel Test Headset"), headset);

    // The new connection follows the server's changes; the restart itself kept
    // the default sink and so reported nothing.
    ASSERT_TRUE(server_->control({"set-default-sink", "headset"}));
    ASSERT_TRUE(pt::waitUntil([&] {
        std::lock_guard lock(mutex);
        return !seen.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, std::vector<pa::AudioDeviceId>{headset});
}

TEST(PulseAudioSystem, WithoutAServerEveryCallFailsAsNotConnected) {
    pt::TempDirectory dir;
    pa::PulseAudioSystem::Options options;
    options.server = "unix:" + (dir.path() / "no-server").string();
    pa::PulseAudioSystem audio(options);
    EXPECT_FALSE(audio.isConnected());
    EXPECT_EQ(audio.devices().status(), pa::AudioStatus::notConnected);
    EXPECT_EQ(audio.defaultOutputDevice().status(), pa::AudioStatus::notConnected);
    EXPECT_EQ(audio.setInputMute(1, true), pa::AudioStatus::notConnected);
}

TEST(PulseAudioSystem, UsbProductNameIsFoundAboveTheSysfsPathAndNeverOutsideTheRoot) {
    pt::TempDirectory root;
    writeFile(root.path() / "devices/usb2/2-1/idVendor", "1a2b\n");
    writeFile(root.path() / "devices/usb2/2-1/product", "Base Station\n");
    writeFile(root.path() / "devices/pci/sound/card0/product", "not a USB device\n");
    struct Case {
        std::string path;
        std::optional<std::string> product;
    } cases[] = {
        {"/devices/usb2/2-1/2-1:1.0/sound/card1", "Base Station"},
        {"/devices/usb2/2-1", "Base Station"},
        {"/devices/pci/sound/card0", std::nullopt},
        {"/devices/usb2/2-1/../../../..", std::nullopt},
        {"../..", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pa::PulseAudioSystem::usbProductName(root.path(), c.path), c.product) << c.path;
    }
}

}  // namespace
