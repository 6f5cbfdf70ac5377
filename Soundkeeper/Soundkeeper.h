// The audio state controller of the helper agent.
//
// Static operations: the computer's audio devices, their names and serial
// numbers, the default output device, and muting and unmuting a device's input
// with its input volume. They are synchronous, keep no state, may be called from
// any thread, and report failures by throwing `AudioDeviceFailure` with one
// `AudioDeviceError`. They go to the process's audio system (PulseAudio unless
// `setAudioSystem` gave another).
//
// Music state: the shared instance keeps the headset behind the default output
// device told whether music plays. It asks the media player state service at
// start and after every change of the default output device, takes the changes
// the service pushes, finds the headset by the output device's name through the
// devices' data source (`Gearbase`), and sends music on, paused or off. Its state
// lives on the main queue; it is made there.
//
// Its links to the service are kept up: when the service ends a connection (it
// refused or closed the link) or cannot be reached or started, the controller
// makes a new connection (or a new link of the one it has) after a back-off,
// doubling up to the longest wait, until the service answers. Each try sends
// `initialize` and asks that service for the state, which goes to the headset
// once it answers; its pushes then come again.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Audio/AudioSystem.h"
#include "Platform/Xpc/Backoff.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/AudioState.h"

namespace soundkeeper {

class Soundkeeper : public std::enable_shared_from_this<Soundkeeper> {
public:
    using AudioObjectID = platform::audio::AudioDeviceId;

    enum class AudioDeviceError {
        unableToGetDevice = 0,
        unableToGetDeviceName,
        unableToGetDevices,
        unableToMuteUnmuteDeviceInput,
        unableToSetInputVolume,
        unableToGetMuteUnmuteDeviceInput,
        unableToGetInputVolume,
        canNotControlProperty,
    };
    // The case's name, "unableToGetDevice" and so on.
    static const char* name(AudioDeviceError error);

    class AudioDeviceFailure : public std::exception {
    public:
        explicit AudioDeviceFailure(AudioDeviceError error) : error_(error) {}
        AudioDeviceError error() const { return error_; }
        const char* what() const noexcept override { return name(error_); }

    private:
        AudioDeviceError error_;
    };

    // ---- static operations -------------------------------------------------------

    // The audio system the operations use; a null pointer restores the default.
    static void setAudioSystem(std::shared_ptr<platform::audio::AudioSystem> system);
    static std::shared_ptr<platform::audio::AudioSystem> audioSystem();

    // unableToGetDevices.
    static std::vector<AudioObjectID> audioDevices();
    // unableToGetDevices, unableToGetDeviceName (the first name that fails ends it).
    static std::vector<std::string> audioDeviceNames();
    static std::vector<std::pair<AudioObjectID, std::string>> audioDevicesAndNames();
    // unableToGetDeviceName.
    static std::string audioDeviceName(AudioObjectID device);
    static std::string audioDeviceSerial(AudioObjectID device);
    // Whether the input is muted: canNotControlProperty when it has no mute,
    // unableToGetMuteUnmuteDeviceInput when it cannot be read.
    static bool isInputMuted(AudioObjectID device);
    // Mutes the input and sets its volume to 0.0; returns the volume before.
    // canNotControlProperty (nothing touched), unableToGetInputVolume,
    // unableToMuteUnmuteDeviceInput, unableToSetInputVolume (mute already changed).
    static float muteInput(AudioObjectID device);
    // Unmutes the input and sets its volume to `volume`; returns the volume before.
    static float unmuteInput(AudioObjectID device, float volume);
    // unableToGetDevice.
    static AudioObjectID defaultOutputDevice();

    // ---- music state -------------------------------------------------------------

    // The devices' data source the shared instance sends music states to; set
    // before the first `shared()`.
    static void setSharedDevices(std::shared_ptr<gearbase::Gearbase> devices);
    // The shared instance, made on first use (main queue) with the service named
    // by the bundle's "PLAYWATCH_SERVICE_BUNDLE_IDENTIFIER".
    static std::shared_ptr<Soundkeeper> shared();
    // An instance connected to `serviceName`, whose failed links are made again
    // after `relinkDelays`; main queue.
    static std::shared_ptr<Soundkeeper> make(std::shared_ptr<gearbase::Gearbase> devices, std::string serviceName,
                                             platform::xpc::Backoff::Delays relinkDelays = {});
    ~Soundkeeper();

    // Does nothing; makes sure the instance exists.
    void initialize() {}
    // The service's push; any thread (handled on the main queue).
    void audioStateDidChange(std::int64_t state);

    // Internal steps, main queue. `connect` adds a further service (the instance
    // makes one itself); `requestAudioState` asks every service and completes
    // once: with the first playing answer, else with the last answer, with
    // unknown when a service fails, never without a service.
    void connect(const std::string& serviceName);
    void requestAudioState(std::function<void(sharedmodel::AudioState)> completion);
    void defaultOutputDeviceDidChange();
    void sendAudioState(sharedmodel::AudioState state, AudioObjectID device);

private:
    // How the link to one service is kept up.
    struct Link {
        std::string serviceName;
        platform::xpc::Backoff backoff;
        // Counts the connections made: the handlers of an older one change nothing.
        std::uint64_t generation = 0;
        bool relinkPending = false;
        // Whether a link failed since the service last answered.
        bool failing = false;
    };

    Soundkeeper(std::shared_ptr<gearbase::Gearbase> devices, platform::xpc::Backoff::Delays relinkDelays);
    void sendToDefaultOutputDevice(sharedmodel::AudioState state);
    void completeAll(sharedmodel::AudioState state);
    // A connection to the service of link `index`, resumed, and its proxy; null
    // for a name no service can have.
    std::pair<std::shared_ptr<platform::xpc::Connection>, std::shared_ptr<platform::xpc::RemoteProxy>> makeConnection(
        std::size_t index);
    // A link of the connection of `generation` to the service `index` failed
    // (`why`): `relink` after the back-off.
    void linkFailed(std::size_t index, std::uint64_t generation, const char* why);
    void relink(std::size_t index);
    void serviceAnswered(std::size_t index);

    std::shared_ptr<gearbase::Gearbase> devices_;
    platform::xpc::Backoff::Delays relinkDelays_;
    // Main queue only; `links_` goes with `connections_` and `services_`.
    std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
    std::vector<std::shared_ptr<platform::xpc::RemoteProxy>> services_;
    std::vector<Link> links_;
    std::map<std::string, std::function<void(sharedmodel::AudioState)>> completions_;
    std::optional<AudioObjectID> currentAudioDevice_;
    std::vector<platform::audio::AudioSystem::ListenerToken> listeners_;
    std::shared_ptr<platform::audio::AudioSystem> listenedSystem_;
};

}  // namespace soundkeeper
