/*
 * Answers the AudioSystem calls from a vector of device records that tests fill and change, under
 * one mutex. Property reads and writes find the device, then check that it has the property, then
 * return a failure set by the test, before they touch the stored value. A change of the default
 * output is announced through a ListenerSet after the mutex is released.
 */
#include "Platform/Audio/FakeAudioSystem.h"

#include <algorithm>
#include <cmath>

namespace platform::audio {

FakeAudioSystem::FakeAudioSystem() : listeners_("FakeAudioSystem.listeners") {}
// listeners_ is the last member and so is destroyed first: a listener still running can finish
// while the mutex and the devices exist.
FakeAudioSystem::~FakeAudioSystem() = default;

// Call with mutex_ held. The pointer leads into the vector, so it is good only until a device is
// added or removed; null means an unknown id.
FakeAudioDevice* FakeAudioSystem::find(AudioDeviceId id) {
    auto it = std::find_if(devices_.begin(), devices_.end(), [id](const auto& d) { return d.id == id; });
    return it == devices_.end() ? nullptr : &*it;
}

void FakeAudioSystem::addDevice(FakeAudioDevice device) {
    std::lock_guard lock(mutex_);
    // Replacing overwrites the whole record, its injected failures included, and keeps the
    // device's place in the list.
    if (auto* existing = find(device.id)) {
        *existing = std::move(device);
    } else {
        devices_.push_back(std::move(device));
    }
}

// The default output is stored apart from the list, so it stays set and no listener is told, even
// when it names this device.
void FakeAudioSystem::removeDevice(AudioDeviceId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [id](const auto& d) { return d.id == id; });
}

std::optional<FakeAudioDevice> FakeAudioSystem::device(AudioDeviceId id) const {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [id](const auto& d) { return d.id == id; });
    if (it == devices_.end()) return std::nullopt;
    return *it;
}

void FakeAudioSystem::setDefaultOutputDevice(std::optional<AudioDeviceId> id) {
    {
        std::lock_guard lock(mutex_);
        // Setting the same id again queues no call: going from none to 5, 5 and 7 tells the
        // listeners twice.
        if (defaultOutput_ == id) return;
        defaultOutput_ = id;
    }
    listeners_.notify();
}

void FakeAudioSystem::setDeviceListFailure(std::optional<AudioStatus> failure) {
    std::lock_guard lock(mutex_);
    deviceListFailure_ = failure;
}

void FakeAudioSystem::setDefaultOutputFailure(std::optional<AudioStatus> failure) {
    std::lock_guard lock(mutex_);
    defaultOutputFailure_ = failure;
}

int FakeAudioSystem::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

AudioResult<std::vector<AudioDeviceId>> FakeAudioSystem::devices() {
    std::lock_guard lock(mutex_);
    // A failure set to ok is reported as operationFailed, because AudioResult allows no ok without
    // a value.
    if (deviceListFailure_) return *deviceListFailure_;
    std::vector<AudioDeviceId> ids;
    for (const auto& d : devices_) ids.push_back(d.id);
    return ids;
}

AudioResult<std::string> FakeAudioSystem::deviceName(AudioDeviceId id) {
    std::lock_guard lock(mutex_);
    auto* d = find(id);
    if (!d) return AudioStatus::noSuchDevice;
    if (d->nameFailure) return *d->nameFailure;
    return d->name;
}

AudioResult<std::string> FakeAudioSystem::serialNumber(AudioDeviceId id) {
    std::lock_guard lock(mutex_);
    auto* d = find(id);
    if (!d) return AudioStatus::noSuchDevice;
    if (!d->serialNumber) return AudioStatus::noSuchProperty;
    return *d->serialNumber;
}

AudioResult<AudioDeviceId> FakeAudioSystem::defaultOutputDevice() {
    std::lock_guard lock(mutex_);
    if (defaultOutputFailure_) return *defaultOutputFailure_;
    if (!defaultOutput_) return AudioStatus::noSuchDevice;
    return *defaultOutput_;
}

// An unknown device counts as lacking the property; isPropertySettable reports noSuchDevice
// instead.
bool FakeAudioSystem::hasProperty(AudioDeviceId id, AudioProperty property) {
    std::lock_guard lock(mutex_);
    auto* d = find(id);
    if (!d) return false;
    return property == AudioProperty::inputMute ? d->hasInputMute : d->hasInputVolume;
}

AudioResult<bool> FakeAudioSystem::isPropertySettable(AudioDeviceId id, AudioProperty property) {
    std::lock_guard lock(mutex_);
    auto* d = find(id);
    if (!d) return AudioStatus::noSuchDevice;
    if (property == AudioProperty::inputMute) {
        if (!d->hasInputMute) return AudioStatus::noSuchProperty;
        return d->inputMuteSettable;
    }
    if (!d->hasInputVolume) return AudioStatus::noSuchProperty;
    return d->inputVolumeSettable;
}

AudioResult<bool> FakeAudioSystem::inputMute(AudioDeviceId id) {
    std::lock_guard lock(mutex_);
    auto* d = find(id);
    if (!d) return AudioStatus::noSuchDevice;
    if (!d->hasInputMute) return AudioStatus::noSuchProperty;
    if (d->inputMuteReadFailure) return *d->inputMuteReadFailure;
    return d->inputMuted;
}

AudioStatus FakeAudioSystem::setInputMute(AudioDeviceId id, bool muted) {
    std::lock_guard lock(mutex_);
    auto* d = find(id);
    if (!d) return AudioStatus::noSuchDevice;
    if (!d->hasInputMute) return AudioStatus::noSuchProperty;
    if (!d->inputMuteSettable) return AudioStatus::notSettable;
    // An injected failure returns before the value and the count change.
    if (d->inputMuteWriteFailure) return *d->inputMuteWriteFailure;
    d->inputMuted = muted;
    // A write that stores the value already present counts too.
    ++writes_;
    return AudioStatus::ok;
}

AudioResult<float> FakeAudioSystem::inputVolume(AudioDeviceId id) {
    std::lock_guard lock(mutex_);
    auto* d = find(id);
    if (!d) return AudioStatus::noSuchDevice;
    if (!d->hasInputVolume) return AudioStatus::noSuchProperty;
    if (d->inputVolumeReadFailure) return *d->inputVolumeReadFailure;
    return d->inputVolume;
}

AudioStatus FakeAudioSystem::setInputVolume(AudioDeviceId id, float volume) {
    // Checked first, so NaN gives invalidArgument even for an unknown device. std::clamp would let
    // it through, as comparisons with NaN are false.
    if (std::isnan(volume)) return AudioStatus::invalidArgument;
    std::lock_guard lock(mutex_);
    auto* d = find(id);
    if (!d) return AudioStatus::noSuchDevice;
    if (!d->hasInputVolume) return AudioStatus::noSuchProperty;
    if (!d->inputVolumeSettable) return AudioStatus::notSettable;
    if (d->inputVolumeWriteFailure) return *d->inputVolumeWriteFailure;
    // 1.5 is stored as 1.0 and -0.2 as 0.0, both as successful writes.
    d->inputVolume = std::clamp(volume, 0.0F, 1.0F);
    ++writes_;
    return AudioStatus::ok;
}

AudioSystem::ListenerToken FakeAudioSystem::addDefaultOutputDeviceListener(Listener listener) {
    return listeners_.add(std::move(listener));
}

void FakeAudioSystem::removeListener(ListenerToken token) { listeners_.remove(token); }

}  // namespace platform::audio
