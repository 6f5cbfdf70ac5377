// The audio device operations on the in-memory audio system. (The PulseAudio
// backend below them is tested against a real sound server in Platform/Audio.)
#include <gtest/gtest.h>

#include <functional>

#include "Platform/Audio/FakeAudioSystem.h"
#include "Soundkeeper/Soundkeeper.h"

namespace {

using platform::audio::AudioStatus;
using platform::audio::FakeAudioDevice;
using platform::audio::FakeAudioSystem;
using soundkeeper::Soundkeeper;
using E = Soundkeeper::AudioDeviceError;

// Drives Soundkeeper's static audio calls against an in-memory system. A test fills the fake with
// devices, calls Soundkeeper, then checks what came back and, for muting, what was left in the
// fake device. The audio system is installed through a static call, so it is state shared by the
// whole program and each fixture has to put its own in and take it out again. Failures arrive as
// exceptions, which errorOf turns into enum values that can be compared.
class AudioDevicesTest : public ::testing::Test {
protected:
    // The member initializer of audio runs before this body, so the fake already exists when it is
    // installed.
    AudioDevicesTest() { Soundkeeper::setAudioSystem(audio); }
    // Without this reset the fake and its devices would stay installed after the test that made
    // them.
    ~AudioDevicesTest() override { Soundkeeper::setAudioSystem(nullptr); }

    // Fields not set here keep the defaults of FakeAudioDevice. Tests that need a fault change the
    // returned value before adding it.
    static FakeAudioDevice device(Soundkeeper::AudioObjectID id, std::string name, float volume = 0.65F) {
        FakeAudioDevice d;
        d.id = id;
        d.name = std::move(name);
        d.inputVolume = volume;
        return d;
    }

    std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
};

// The error an operation throws, or none.
std::optional<E> errorOf(const std::function<void()>& operation) {
    // Only AudioDeviceFailure becomes a value; any other exception passes through and fails the
    // test. An operation that does not throw gives nullopt, which equals no error case, so the
    // comparison fails then too.
    try {
        operation();
    } catch (const Soundkeeper::AudioDeviceFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

TEST_F(AudioDevicesTest, ASystemWithoutDevicesGivesEmptyLists) {
    EXPECT_TRUE(Soundkeeper::audioDevices().empty());
    EXPECT_TRUE(Soundkeeper::audioDeviceNames().empty());
    EXPECT_TRUE(Soundkeeper::audioDevicesAndNames().empty());
}

TEST_F(AudioDevicesTest, ListsDevicesNamesAndSerialNumbersInTheSystemsOrder) {
    // Id 7 goes in before id 3, so a result sorted by id could not pass for one in insertion
    // order.
    audio->addDevice(device(7, "Headset A"));
    auto speakers = device(3, "Speakers");
    speakers.serialNumber = "SPK-1";
    audio->addDevice(speakers);
    audio->setDefaultOutputDevice(3);
    EXPECT_EQ(Soundkeeper::audioDevices(), (std::vector<Soundkeeper::AudioObjectID>{7, 3}));
    EXPECT_EQ(Soundkeeper::audioDeviceNames(), (std::vector<std::string>{"Headset A", "Speakers"}));
    EXPECT_EQ(Soundkeeper::audioDevicesAndNames(),
              (std::vector<std::pair<Soundkeeper::AudioObjectID, std::string>>{{7, "Headset A"}, {3, "Speakers"}}));
    EXPECT_EQ(Soundkeeper::audioDeviceSerial(3), "SPK-1");
    EXPECT_EQ(Soundkeeper::defaultOutputDevice(), 3u);
}

TEST_F(AudioDevicesTest, OneUnreadableNameInTheMiddleFailsTheWholeList) {
    audio->addDevice(device(1, "First"));
    auto broken = device(2, "Broken");
    // The fault sits between two good devices, so a list that skips the bad entry or stops early
    // with a partial result would be noticed.
    broken.nameFailure = AudioStatus::operationFailed;
    audio->addDevice(broken);
    audio->addDevice(device(3, "Third"));
    EXPECT_EQ(errorOf([] { Soundkeeper::audioDevicesAndNames(); }), E::unableToGetDeviceName);
    EXPECT_EQ(errorOf([] { Soundkeeper::audioDeviceNames(); }), E::unableToGetDeviceName);
    // Listing ids does not depend on the names, so all three devices are still there.
    EXPECT_EQ(Soundkeeper::audioDevices().size(), 3u);
}

TEST_F(AudioDevicesTest, MuteThenUnmuteHandsBackAndRestoresTheVolume) {
    audio->addDevice(device(5, "Headset A", 0.65F));
    // Muting returns the volume it found, 0.65, and then both sets the mute flag and takes the
    // volume to 0. The caller has to keep the returned value to restore it later.
    EXPECT_FLOAT_EQ(Soundkeeper::muteInput(5), 0.65F);
    EXPECT_TRUE(audio->device(5)->inputMuted);
    EXPECT_FLOAT_EQ(audio->device(5)->inputVolume, 0.0F);
    // The return value is again the volume found, now 0 from the mute, while the argument 0.65
    // becomes the new volume.
    EXPECT_FLOAT_EQ(Soundkeeper::unmuteInput(5, 0.65F), 0.0F);
    EXPECT_FALSE(audio->device(5)->inputMuted);
    EXPECT_FLOAT_EQ(audio->device(5)->inputVolume, 0.65F);
}

TEST_F(AudioDevicesTest, EachFailureHasItsCaseAndChangesOnlyWhatCameBeforeIt) {
    // Each row breaks one thing on an otherwise good device. Together they pin the order inside
    // muteInput: check that volume and mute can be controlled, read the volume, write the mute
    // flag, write the volume. That is why only the last row, where the volume write fails, leaves
    // the flag set.
    struct Case {
        const char* what;
        std::function<void(FakeAudioDevice&)> spoil;
        E error;
        bool mutedAfterMute;  // the mute flag after a failed mute
        float volumeAfter;    // the volume after a failed mute
    } cases[] = {
        {"no input volume", [](FakeAudioDevice& d) { d.hasInputVolume = false; }, E::canNotControlProperty, false,
         0.65F},
        {"input volume not settable", [](FakeAudioDevice& d) { d.inputVolumeSettable = false; },
         E::canNotControlProperty, false, 0.65F},
        {"no input mute", [](FakeAudioDevice& d) { d.hasInputMute = false; }, E::canNotControlProperty, false, 0.65F},
        {"input mute not settable", [](FakeAudioDevice& d) { d.inputMuteSettable = false; }, E::canNotControlProperty,
         false, 0.65F},
        {"volume unreadable", [](FakeAudioDevice& d) { d.inputVolumeReadFailure = AudioStatus::operationFailed; },
         E::unableToGetInputVolume, false, 0.65F},
        {"mute unwritable", [](FakeAudioDevice& d) { d.inputMuteWriteFailure = AudioStatus::operationFailed; },
         E::unableToMuteUnmuteDeviceInput, false, 0.65F},
        {"volume unwritable", [](FakeAudioDevice& d) { d.inputVolumeWriteFailure = AudioStatus::operationFailed; },
         E::unableToSetInputVolume, true, 0.65F},
    };
    for (const auto& c : cases) {
        auto d = device(9, "Headset", 0.65F);
        c.spoil(d);
        // Every round adds a device under id 9 again; the checks below rely on the newly spoiled
        // one being found.
        audio->addDevice(d);
        // Counted after the device is added, so a difference can only come from the mute.
        const int writes = audio->writeCount();
        EXPECT_EQ(errorOf([] { Soundkeeper::muteInput(9); }), c.error) << c.what;
        EXPECT_EQ(audio->device(9)->inputMuted, c.mutedAfterMute) << c.what;
        EXPECT_FLOAT_EQ(audio->device(9)->inputVolume, c.volumeAfter) << c.what;
        // A device that can not be controlled must be turned down before any write is tried. The
        // other rows are not held to this, as the last one does write the flag.
        if (c.error == E::canNotControlProperty) {
            EXPECT_EQ(audio->writeCount(), writes) << c.what;
        }
        // The fault is still in place, so unmuting must end in the same case as muting did.
        EXPECT_EQ(errorOf([] { Soundkeeper::unmuteInput(9, 0.3F); }), c.error) << c.what;
    }
}

TEST_F(AudioDevicesTest, ReadFailuresOfTheSystemHaveTheirCases) {
    audio->addDevice(device(1, "Headset"));
    // A missing serial number is reported with the same case as an unreadable name.
    EXPECT_EQ(errorOf([] { Soundkeeper::audioDeviceSerial(1); }), E::unableToGetDeviceName);  // has none
    EXPECT_EQ(errorOf([] { Soundkeeper::audioDeviceName(42); }), E::unableToGetDeviceName);
    EXPECT_EQ(errorOf([] { Soundkeeper::defaultOutputDevice(); }), E::unableToGetDevice);  // none set
    // Set last because it breaks the listing itself. The combined list then fails with the error
    // of the list, not that of a name.
    audio->setDeviceListFailure(AudioStatus::timedOut);
    EXPECT_EQ(errorOf([] { Soundkeeper::audioDevices(); }), E::unableToGetDevices);
    EXPECT_EQ(errorOf([] { Soundkeeper::audioDevicesAndNames(); }), E::unableToGetDevices);
}

TEST(AudioDeviceError, ItsTextIsTheCaseName) {
    EXPECT_STREQ(Soundkeeper::AudioDeviceFailure(E::canNotControlProperty).what(), "canNotControlProperty");
    EXPECT_STREQ(Soundkeeper::name(E::unableToGetDevice), "unableToGetDevice");
    // Pins the number behind the case, so adding or reordering cases ahead of it shows up here.
    EXPECT_EQ(static_cast<int>(E::canNotControlProperty), 7);
}

}  // namespace
