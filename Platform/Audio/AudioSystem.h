// The computer's audio devices: their list, names and serial numbers, the
// default output device with a change listener, and the input mute and input
// volume of a device.
//
// `PulseAudioSystem` (PulseAudioSystem.h) speaks to the sound server;
// `FakeAudioSystem` (FakeAudioSystem.h) keeps devices in memory for tests.
//
// Every call is synchronous and may be made from any thread. Listeners run on
// the system's own listener queue, one at a time, never on the thread that made
// the change known; they may call every operation of the system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::audio {

// A device's identifier; stable while the device exists.
using AudioDeviceId = std::uint32_t;

enum class AudioStatus {
    ok = 0,
    notConnected,     // no sound server could be reached
    timedOut,         // the sound server did not answer in time
    noSuchDevice,     // no device has this identifier (any more)
    noSuchProperty,   // the device lacks the property (no input, no serial number, ...)
    notSettable,      // the property exists but cannot be written
    invalidArgument,  // a value that is not a number
    operationFailed,  // the sound server refused the request
};

// A short English text for logs ("not connected", "timed out", ...).
const char* describe(AudioStatus status);

// A value or the status that kept it from being read.
template <class T>
class AudioResult {
public:
    AudioResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
    AudioResult(AudioStatus status) : status_(status == AudioStatus::ok ? AudioStatus::operationFailed : status) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    AudioStatus status() const { return ok() ? AudioStatus::ok : status_; }
    // Only when ok().
    const T& value() const { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    AudioStatus status_ = AudioStatus::ok;
};

// The properties a device may have beside its name.
enum class AudioProperty { inputMute, inputVolume };

class AudioSystem {
public:
    using Listener = std::function<void()>;
    using ListenerToken = std::uint64_t;

    virtual ~AudioSystem() = default;

    // Every device, in the system's order.
    virtual AudioResult<std::vector<AudioDeviceId>> devices() = 0;
    virtual AudioResult<std::string> deviceName(AudioDeviceId device) = 0;
    virtual AudioResult<std::string> serialNumber(AudioDeviceId device) = 0;
    // The device that plays the computer's sound now.
    virtual AudioResult<AudioDeviceId> defaultOutputDevice() = 0;

    // Whether the device has the property at all.
    virtual bool hasProperty(AudioDeviceId device, AudioProperty property) = 0;
    // Whether the device's property can be written (noSuchProperty when absent).
    virtual AudioResult<bool> isPropertySettable(AudioDeviceId device, AudioProperty property) = 0;

    virtual AudioResult<bool> inputMute(AudioDeviceId device) = 0;
    virtual AudioStatus setInputMute(AudioDeviceId device, bool muted) = 0;
    // The input volume as a scalar from 0.0 (silent) to 1.0 (full).
    virtual AudioResult<float> inputVolume(AudioDeviceId device) = 0;
    // Values outside 0.0-1.0 are clamped; a NaN is invalidArgument.
    virtual AudioStatus setInputVolume(AudioDeviceId device, float volume) = 0;

    // `listener` runs on the listener queue after every change of the default
    // output device (once per change). Once `removeListener` returns, the
    // listener is not running and will not run again (unless it is the caller).
    virtual ListenerToken addDefaultOutputDeviceListener(Listener listener) = 0;
    virtual void removeListener(ListenerToken token) = 0;
};

}  // namespace platform::audio
