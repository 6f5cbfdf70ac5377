// An audio system kept in memory, for tests of the layers above: devices are
// added, changed and removed by the test, and each operation can be made to
// fail. Listeners run on the fake's own listener queue, as with the real one.
#pragma once

#include "Platform/Audio/AudioSystem.h"
#include "Platform/Audio/ListenerSet.h"

#include <map>
#include <mutex>

namespace platform::audio {

struct FakeAudioDevice {
    AudioDeviceId id = 0;
    std::string name;
    std::optional<std::string> serialNumber;  // none: the device has none
    bool hasInputMute = true;
    bool inputMuteSettable = true;
    bool hasInputVolume = true;
    bool inputVolumeSettable = true;
    bool inputMuted = false;
    float inputVolume = 1.0F;
    // Failures of single operations (the status they fail with).
    std::optional<AudioStatus> nameFailure;
    std::optional<AudioStatus> inputMuteReadFailure;
    std::optional<AudioStatus> inputMuteWriteFailure;
    std::optional<AudioStatus> inputVolumeReadFailure;
    std::optional<AudioStatus> inputVolumeWriteFailure;
};

class FakeAudioSystem final : public AudioSystem {
public:
    FakeAudioSystem();
    ~FakeAudioSystem() override;

    // Adds or replaces (by id) a device, at the end of the list when new.
    void addDevice(FakeAudioDevice device);
    void removeDevice(AudioDeviceId id);
    // The device as it is now, or none.
    std::optional<FakeAudioDevice> device(AudioDeviceId id) const;
    // Changes the default output device (none: there is none) and, when it
    // differs from the previous one, tells the listeners.
    void setDefaultOutputDevice(std::optional<AudioDeviceId> id);
    void setDeviceListFailure(std::optional<AudioStatus> failure);
    void setDefaultOutputFailure(std::optional<AudioStatus> failure);
    // Counts of the writes made so far (mute and volume).
    int writeCount() const;

    AudioResult<std::vector<AudioDeviceId>> devices() override;
    AudioResult<std::string> deviceName(AudioDeviceId device) override;
    AudioResult<std::string> serialNumber(AudioDeviceId device) override;
    AudioResult<AudioDeviceId> defaultOutputDevice() override;
    bool hasProperty(AudioDeviceId device, AudioProperty property) override;
    AudioResult<bool> isPropertySettable(AudioDeviceId device, AudioProperty property) override;
    AudioResult<bool> inputMute(AudioDeviceId device) override;
    AudioStatus setInputMute(AudioDeviceId device, bool muted) override;
    AudioResult<float> inputVolume(AudioDeviceId device) override;
    AudioStatus setInputVolume(AudioDeviceId device, float volume) override;
    ListenerToken addDefaultOutputDeviceListener(Listener listener) override;
    void removeListener(ListenerToken token) override;

private:
    FakeAudioDevice* find(AudioDeviceId id);

    mutable std::mutex mutex_;
    std::vector<FakeAudioDevice> devices_;
    std::optional<AudioDeviceId> defaultOutput_;
    std::optional<AudioStatus> deviceListFailure_;
    std::optional<AudioStatus> defaultOutputFailure_;
    int writes_ = 0;
    ListenerSet listeners_;
};

}  // namespace platform::audio
