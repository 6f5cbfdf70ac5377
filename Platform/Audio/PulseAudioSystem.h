// The audio system on the PulseAudio client library (also served by PipeWire's
// PulseAudio server), through a threaded main loop.
//
// A device is a sound card with its output (sink) and input (source); a sink or
// a non-monitor source that belongs to no card is a device of its own. A card's
// identifier is its server index; a card-less sink is 0x40000000 | its index and
// a card-less source 0x80000000 | its index (the server numbers cards, sinks and
// sources separately, so the plain indexes could collide). Monitor sources are
// no devices. A card uses its lowest-numbered sink and non-monitor source.
//
// A device's name is the USB "product" string of the USB device behind it (found
// in sysfs from the card's "sysfs.path" property), else its
// "device.product.name" property, else its description; this is the product
// name its HID interface reports. Its serial number is the "device.serial"
// property. Input mute and volume are its source's; the volume scalar is the
// source's loudest channel divided by the normal volume, clamped to 0.0-1.0, and
// a written scalar sets every channel.
//
// Each call connects first when there is no connection (for example after the
// server restarted) and waits at most `timeout` for each step. The server's
// change events are followed while connected, and a lost connection is retried
// every `reconnectDelay`; a default output device that changed meanwhile is
// reported once the connection is back.
//
// Calls block the calling thread; they must not be made on the client library's
// own loop thread (no caller of this class ever runs there).
#pragma once

#include "Platform/Audio/AudioSystem.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::audio {

class PulseAudioSystem final : public AudioSystem {
public:
    struct Options {
        // The server to use ("unix:/path/to/socket"); empty: the user's default.
        std::string server;
        std::string applicationName = "Korvel";
        std::chrono::milliseconds timeout = std::chrono::seconds(5);
        std::chrono::milliseconds reconnectDelay = std::chrono::seconds(1);
        std::filesystem::path sysfsRoot = "/sys";
    };

    explicit PulseAudioSystem(Options options);
    PulseAudioSystem();
    ~PulseAudioSystem() override;
    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    // True while connected to the server.
    bool isConnected();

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

    // The USB product string of the USB device at or above `sysfsPath` (a path
    // below `sysfsRoot`, as in "sysfs.path"), or none. Never leaves `sysfsRoot`.
    static std::optional<std::string> usbProductName(const std::filesystem::path& sysfsRoot,
                                                     const std::string& sysfsPath);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
