/*
 * Exercises the in-memory audio system in two tests. The first fills it with three devices that
 * differ in controls and failures, then checks listing, lookups, writes and the write counter. The
 * second changes the default output device and waits for the listener, which runs on another
 * thread.
 */
#include "Platform/Audio/FakeAudioSystem.h"
#include "Platform/TestSupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pa = platform::audio;
namespace pt = platform::testsupport;

namespace {

TEST(FakeAudioSystem, KeepsDevicesInOrderWithTheirControlsAndFailures) {
    pa::FakeAudioSystem audio;
    EXPECT_TRUE(audio.devices()->empty());
    pa::FakeAudioDevice speakers;
    speakers.id = 7;
    speakers.name = "Speakers";
    // With both controls off, every input query or write on device 7 below must answer
    // noSuchProperty.
    speakers.hasInputMute = speakers.hasInputVolume = false;
    pa::FakeAudioDevice headset;
    headset.id = 3;
    headset.name = "Headset";
    headset.serialNumber = "SN1";
    headset.inputVolume = 0.65F;
    pa::FakeAudioDevice broken;
    broken.id = 5;
    broken.nameFailure = pa::AudioStatus::operationFailed;
    for (const auto& d : {speakers, headset, broken}) audio.addDevice(d);
    // The ids are in no sorted order, so 7, 3, 5 can only come from insertion order; sorting would
    // give 3, 5, 7.
    EXPECT_EQ(*audio.devices(), (std::vector<pa::AudioDeviceId>{7, 3, 5}));
    EXPECT_EQ(*audio.deviceName(3), "Headset");
    EXPECT_EQ(audio.deviceName(5).status(), pa::AudioStatus::operationFailed);
    EXPECT_EQ(audio.serialNumber(7).status(), pa::AudioStatus::noSuchProperty);
    EXPECT_EQ(audio.isPropertySettable(7, pa::AudioProperty::inputVolume).status(), pa::AudioStatus::noSuchProperty);
    EXPECT_EQ(audio.setInputMute(7, true), pa::AudioStatus::noSuchProperty);

    EXPECT_EQ(*audio.inputVolume(3), 0.65F);
    EXPECT_EQ(audio.setInputMute(3, true), pa::AudioStatus::ok);
    // A volume below range is clamped rather than refused: -1.0 reports ok and is stored as 0.0.
    EXPECT_EQ(audio.setInputVolume(3, -1.0F), pa::AudioStatus::ok);
    EXPECT_TRUE(audio.device(3)->inputMuted);
    EXPECT_EQ(audio.device(3)->inputVolume, 0.0F);
    // Only the two accepted writes to device 3 count; the mute refused on device 7 does not.
    EXPECT_EQ(audio.writeCount(), 2);

    audio.setDeviceListFailure(pa::AudioStatus::timedOut);
    EXPECT_EQ(audio.devices().status(), pa::AudioStatus::timedOut);
    EXPECT_EQ(audio.defaultOutputDevice().status(), pa::AudioStatus::noSuchDevice);
}

TEST(FakeAudioSystem, ListenersRunOnTheirQueueOncePerChange) {
    pa::FakeAudioSystem audio;
    std::atomic<int> calls{0};
    // Atomic because the listener writes these from another thread while the test polls them.
    std::atomic<bool> onCallerThread{false};
    const auto caller = std::this_thread::get_id();
    audio.addDefaultOutputDeviceListener([&] {
        if (std::this_thread::get_id() == caller) onCallerThread = true;
        ++calls;
    });
    audio.setDefaultOutputDevice(3);
    audio.setDefaultOutputDevice(3);  // no change
    ASSERT_TRUE(pt::waitUntil([&] { return calls == 1; }));
    // Clearing the default is a change too, so the listener runs a second time.
    audio.setDefaultOutputDevice(std::nullopt);
    ASSERT_TRUE(pt::waitUntil([&] { return calls == 2; }));
    EXPECT_FALSE(onCallerThread);
    EXPECT_EQ(audio.defaultOutputDevice().status(), pa::AudioStatus::noSuchDevice);
}

}  // namespace
