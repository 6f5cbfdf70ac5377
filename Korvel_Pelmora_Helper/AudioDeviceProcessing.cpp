/*
 * Finds the audio devices that belong to a headset by asking for the device id behind each audio
 * device's name, then mutes or unmutes their inputs. The lookups answer through callbacks, so the
 * entry function may return before anything is muted. Each matching reply queues its own `treat`
 * call, which does the work and contains its failures.
 */
#include "Korvel_Pelmora_Helper/AudioDeviceProcessing.h"

#include "Platform/Dispatch/Dispatch.h"
#include "SharedModel/Logger.h"
#include "Soundkeeper/Soundkeeper.h"

namespace pelmorahelper {

using gearbase::DeviceUpdateStatusCommandType;
using soundkeeper::Soundkeeper;

namespace {

void treat(Soundkeeper::AudioObjectID audioDevice, DeviceUpdateStatusCommandType command,
           const gearbase::DeviceID& headset, sharedmodel::GroupDefaults& defaults) {
    try {
        if (command == DeviceUpdateStatusCommandType::muteOff) {
            const auto stored = defaults.inputVolume(headset);
            // With the input at 0.8, a mute stores 0.8, a repeated mute returns early, and the
            // unmute sets 0.8 again. The stored value is not cleared by the unmute.
            Soundkeeper::unmuteInput(audioDevice, stored ? static_cast<float>(*stored) : kDefaultRestoreInputVolume);
        } else {
            // A second mute would store the 0.0 of the first one and lose the level
            // an unmute is to restore.
            if (Soundkeeper::isInputMuted(audioDevice)) return;
            const float before = Soundkeeper::muteInput(audioDevice);
            // Reached only if the mute did not throw, so a failed mute leaves the earlier stored
            // volume in place.
            defaults.setInputVolume(before, headset);
        }
    } catch (const Soundkeeper::AudioDeviceFailure& failure) {
        sharedmodel::Log(std::string("`performAudioDeviceProcessingIfNeeded` error ") + failure.what(),
                         sharedmodel::LogsScope{0}, sharedmodel::logs::info);
    }
}

}  // namespace

void performAudioDeviceProcessingIfNeeded(const gearbase::DeviceUpdateStatusMessage& message,
                                          const std::shared_ptr<gearbase::Gearbase>& devices,
                                          sharedmodel::GroupDefaults& defaults) {
    const auto command = message.hsCommand();
    if (command != DeviceUpdateStatusCommandType::muteOn && command != DeviceUpdateStatusCommandType::muteOff) return;
    if (!devices || !message.deviceId()) return;
    std::vector<std::pair<Soundkeeper::AudioObjectID, std::string>> audioDevices;
    try {
        audioDevices = Soundkeeper::audioDevicesAndNames();
    } catch (const Soundkeeper::AudioDeviceFailure&) {
        return;
    }
    const auto headset = message.deviceId();
    for (const auto& [audioDevice, name] : audioDevices) {
        // The reply can outlive this loop, so the audio device, command and headset are captured
        // by value. `defaults` is captured by reference and must outlive every reply and the work
        // it queues.
        devices->getDeviceIdFromFriendlyName(
            name, [audioDevice = audioDevice, command, headset, &defaults](std::shared_ptr<gearbase::DeviceID> id,
                                                                           gearbase::OptionalError) {
                // Only the audio devices of the headset that asked.
                if (!id || id->key() != headset->key()) return;
                // The main queue runs blocks one at a time, so the muted test and the mute that
                // follows it cannot interleave with another `treat`.
                platform::dispatch::mainQueue()->async(
                    [audioDevice, command, headset, &defaults] { treat(audioDevice, command, *headset, defaults); });
            });
    }
}

}  // namespace pelmorahelper
