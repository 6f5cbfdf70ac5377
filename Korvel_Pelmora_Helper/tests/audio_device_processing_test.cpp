// The computer's input follows a headset's mute requests: the in-memory audio
// system, a data source double resolving names, settings in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Platform/Audio/FakeAudioSystem.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Logging/Logging.h"
#include "Platform/TestSupport/LogTap.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Korvel_Pelmora_Helper/AudioDeviceProcessing.h"
#include "Soundkeeper/Soundkeeper.h"
#include "Soundkeeper/tests/support/RecordingDevices.h"

namespace {

using gearbase::DeviceID;
using gearbase::DeviceUpdateStatusCommandType;
using gearbase::DeviceUpdateStatusMessage;
using platform::audio::AudioStatus;
using platform::audio::FakeAudioDevice;
using platform::audio::FakeAudioSystem;
using soundkeeper::Soundkeeper;
namespace dispatch = platform::dispatch;

constexpr Soundkeeper::AudioObjectID kHeadsetA = 1, kHeadsetB = 2, kSpeakers = 3;

// The main queue runs on a thread of its own here, and the test thread enters it through sync().
// Each request is therefore finished before the assertions read the devices.
class AudioDeviceProcessingTest : public ::testing::Test {
protected:
    AudioDeviceProcessingTest() {
        // Must be running before the first sync() to the main queue, which would otherwise wait
        // for a thread that never serves it.
        mainThread = std::thread([] { dispatch::runMain(); });
        // The audio system is set through a static call and so is shared beyond this fixture; the
        // destructor clears it again for the next test.
        Soundkeeper::setAudioSystem(audio);
        add(kHeadsetA, "Headset A", 0.65F);
        add(kHeadsetB, "Headset B", 0.4F);
        add(kSpeakers, "Speakers", 0.8F);
        // Only the headsets get a serial number. The speakers' name resolves to none, so no
        // request can match them.
        devices->addDevice("Headset A", "AAAAAAAAAA");
        devices->addDevice("Headset B", "BBBBBBBBBB");
    }
    ~AudioDeviceProcessingTest() override {
        Soundkeeper::setAudioSystem(nullptr);
        // Lets work already queued finish before the main loop is stopped. The join must follow,
        // since destroying a joinable std::thread ends the process, and the members must outlive
        // that thread's work.
        dispatch::mainQueue()->sync([] {});
        dispatch::stopMain();
        mainThread.join();
    }

    void add(Soundkeeper::AudioObjectID id, const char* name, float volume) {
        FakeAudioDevice d;
        d.id = id;
        d.name = name;
        d.inputVolume = volume;
        audio->addDevice(d);
    }
    // Handles one request from `key`'s headset on the main queue and waits until
    // every reply has been handled there.
    void request(const char* key, DeviceUpdateStatusCommandType command) {
        DeviceUpdateStatusMessage message(DeviceID::fromSerialNumber(std::string(key)), command);
        dispatch::mainQueue()->sync(
            [&] { pelmorahelper::performAudioDeviceProcessingIfNeeded(message, devices, defaults); });
        // Replies queued during the first block stand ahead of this empty one, so its return means
        // they have run.
        dispatch::mainQueue()->sync([] {});
    }
    std::optional<double> stored(const char* key) {
        // The parsed ID is dereferenced unchecked, so `key` must be a valid serial number.
        return defaults.inputVolume(*DeviceID::fromSerialNumber(std::string(key)));
    }
    std::string log() { return lines.text(); }

    std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
    std::shared_ptr<soundkeepertest::RecordingDevices> devices = std::make_shared<soundkeepertest::RecordingDevices>();
    sharedmodel::GroupDefaults defaults{std::make_shared<platform::defaults::MemoryStore>()};
    platform::testsupport::LogText lines;
    std::thread mainThread;
};

TEST_F(AudioDeviceProcessingTest, AMuteFromOneHeadsetTouchesOnlyItsOwnAudioDevice) {
    request("AAAAAAAAAA", DeviceUpdateStatusCommandType::muteOn);
    EXPECT_TRUE(audio->device(kHeadsetA)->inputMuted);
    EXPECT_FLOAT_EQ(audio->device(kHeadsetA)->inputVolume, 0.0F);
    EXPECT_FALSE(audio->device(kHeadsetB)->inputMuted);
    EXPECT_FLOAT_EQ(audio->device(kHeadsetB)->inputVolume, 0.4F);
    EXPECT_FALSE(audio->device(kSpeakers)->inputMuted);
    ASSERT_TRUE(stored("AAAAAAAAAA"));
    // The volume is kept as a double but was a float, so it is narrowed again before comparing.
    EXPECT_FLOAT_EQ(static_cast<float>(*stored("AAAAAAAAAA")), 0.65F);
    EXPECT_FALSE(stored("BBBBBBBBBB"));
    // Every audio device's name is looked up, the speakers' included; the match with the
    // requesting headset is made afterwards.
    EXPECT_EQ(devices->lookups(), (std::vector<std::string>{"Headset A", "Headset B", "Speakers"}));
}

TEST_F(AudioDeviceProcessingTest, MuteMuteUnmuteRestoresTheLevelFromBeforeTheFirstMute) {
    request("AAAAAAAAAA", DeviceUpdateStatusCommandType::muteOn);
    request("AAAAAAAAAA", DeviceUpdateStatusCommandType::muteOn);
    // At the second mute the volume is already 0. Storing it again would replace 0.65 with 0, and
    // the unmute below would bring back silence.
    EXPECT_FLOAT_EQ(static_cast<float>(*stored("AAAAAAAAAA")), 0.65F);
    request("AAAAAAAAAA", DeviceUpdateStatusCommandType::muteOff);
    EXPECT_FALSE(audio->device(kHeadsetA)->inputMuted);
    EXPECT_FLOAT_EQ(audio->device(kHeadsetA)->inputVolume, 0.65F);
    EXPECT_FLOAT_EQ(static_cast<float>(*stored("AAAAAAAAAA")), 0.65F);  // kept
}

TEST_F(AudioDeviceProcessingTest, AnUnmuteWithoutAStoredVolumeRestoresHalfVolume) {
    // The fake hands out the device's state, so a test copies it, edits the copy and adds it again
    // under the same ID. Muting this way bypasses the request, which leaves no volume stored.
    auto d = *audio->device(kHeadsetB);
    d.inputMuted = true;
    d.inputVolume = 0.0F;
    audio->addDevice(d);
    request("BBBBBBBBBB", DeviceUpdateStatusCommandType::muteOff);
    EXPECT_FALSE(audio->device(kHeadsetB)->inputMuted);
    EXPECT_FLOAT_EQ(audio->device(kHeadsetB)->inputVolume, 0.5F);
    // The 0.5 is only a fallback and is not written to the settings.
    EXPECT_FALSE(stored("BBBBBBBBBB"));
}

TEST_F(AudioDeviceProcessingTest, OtherCommandsNoDevicesAndUnknownHeadsetsDoNothing) {
    // A value that is neither muteOn nor muteOff. The command is checked before any device is
    // looked up, hence the empty list.
    request("AAAAAAAAAA", static_cast<DeviceUpdateStatusCommandType>(2));
    EXPECT_TRUE(devices->lookups().empty());
    request("CCCCCCCCCC", DeviceUpdateStatusCommandType::muteOn);  // no audio device of its own
    EXPECT_EQ(devices->lookups().size(), 3u);
    audio->setDeviceListFailure(AudioStatus::notConnected);
    request("AAAAAAAAAA", DeviceUpdateStatusCommandType::muteOn);
    // Still the three lookups of the previous request: without a device list there is nothing to
    // resolve.
    EXPECT_EQ(devices->lookups().size(), 3u);
    for (auto id : {kHeadsetA, kHeadsetB, kSpeakers}) EXPECT_FALSE(audio->device(id)->inputMuted) << id;
    EXPECT_EQ(audio->writeCount(), 0);
    EXPECT_FALSE(stored("AAAAAAAAAA"));
    // None of these cases counts as an error, not even the failed device list, so nothing is
    // logged under this name.
    EXPECT_EQ(log().find("performAudioDeviceProcessingIfNeeded"), std::string::npos) << log();
}

TEST_F(AudioDeviceProcessingTest, AFailedMuteLogsItsErrorAndStoresNothing) {
    auto d = *audio->device(kHeadsetA);
    d.inputMuteWriteFailure = AudioStatus::operationFailed;
    audio->addDevice(d);
    request("AAAAAAAAAA", DeviceUpdateStatusCommandType::muteOn);
    // The volume is stored only once the mute has succeeded. Storing it earlier would leave a
    // value behind for a mute that never happened.
    EXPECT_FALSE(stored("AAAAAAAAAA"));
    EXPECT_NE(log().find("[scope 0] `performAudioDeviceProcessingIfNeeded` error unableToMuteUnmuteDeviceInput"),
              std::string::npos)
        << log();

    // The write failure is removed so that only the read can fail. `d` was copied before the first
    // request, so adding it again also restores the unmuted state.
    d.inputMuteWriteFailure.reset();
    d.inputMuteReadFailure = AudioStatus::timedOut;
    audio->addDevice(d);
    request("AAAAAAAAAA", DeviceUpdateStatusCommandType::muteOn);
    // The log still holds the first request's error, so the search names the read error, which
    // differs from it.
    EXPECT_NE(log().find("`performAudioDeviceProcessingIfNeeded` error unableToGetMuteUnmuteDeviceInput"),
              std::string::npos)
        << log();
    // The mute state is read before it is written, so a failed read ends the request with the
    // device unchanged.
    EXPECT_FALSE(audio->device(kHeadsetA)->inputMuted);
}

}  // namespace
