/*
 * Turns audio system results into values or thrown errors, and carries the media player's state to
 * the headset behind the default output device. A state arrives as a push, as an answer gathered
 * by requestAudioState or as the answer to a relink, and these paths meet in
 * sendToDefaultOutputDevice, which ends in sendAudioState. Callbacks from connections and from the
 * audio system hop to the main queue holding only a weak pointer, so the instance's members need
 * no lock; the two mutexes guard just the process-wide pointers. One index names the same service
 * in links_, connections_ and services_, so the three must stay the same length.
 */
#include "Soundkeeper/Soundkeeper.h"

#include <mutex>
#include <utility>

#include "Platform/Audio/PulseAudioSystem.h"
#include "Platform/Dispatch/Dispatch.h"
#include "SharedModel/AudioStateInterface.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppInfo.h"
#include "SharedModel/UUID.h"

namespace soundkeeper {

using platform::audio::AudioProperty;
using platform::audio::AudioStatus;
using platform::audio::AudioSystem;
using sharedmodel::AudioState;
namespace dispatch = platform::dispatch;
namespace xpc = platform::xpc;

namespace {

// Guards chosenSystem, where null means that the next audioSystem() call makes the default.
std::mutex systemMutex;
std::shared_ptr<AudioSystem> chosenSystem;

// Guards sharedDevices, which shared() reads once; a later setSharedDevices does not reach an
// instance already made.
std::mutex sharedMutex;
std::shared_ptr<gearbase::Gearbase> sharedDevices;

[[noreturn]] void fail(Soundkeeper::AudioDeviceError error) { throw Soundkeeper::AudioDeviceFailure(error); }

// The reference points into `result`, which callers pass as a temporary. They must copy the value
// within the same full expression, as returning it by value does.
template <class T>
const T& valueOr(const platform::audio::AudioResult<T>& result, Soundkeeper::AudioDeviceError error) {
    if (!result) fail(error);
    return result.value();
}

// A failed settable query counts as not controllable, just like a missing property.
bool controllable(AudioSystem& system, Soundkeeper::AudioObjectID device, AudioProperty property) {
    if (!system.hasProperty(device, property)) return false;
    auto settable = system.isPropertySettable(device, property);
    return settable && settable.value();
}

// Mute passes true and 0.0, unmute false and the volume to restore.
float setInputMute(Soundkeeper::AudioObjectID device, bool muted, float volume) {
    using E = Soundkeeper::AudioDeviceError;
    // One pointer is held for the whole sequence, so a setAudioSystem call in between cannot split
    // the steps over two systems.
    auto system = Soundkeeper::audioSystem();
    if (!controllable(*system, device, AudioProperty::inputMute) ||
        !controllable(*system, device, AudioProperty::inputVolume))
        fail(E::canNotControlProperty);
    // Read before anything is written, because the caller needs it to undo the mute. With an input
    // at 0.8, muting returns 0.8 and leaves 0.0; unmuting with 0.8 then returns 0.0. Muting a
    // second time also returns 0.0, so the first result is the one to keep.
    const float before = valueOr(system->inputVolume(device), E::unableToGetInputVolume);
    if (system->setInputMute(device, muted) != AudioStatus::ok) fail(E::unableToMuteUnmuteDeviceInput);
    if (system->setInputVolume(device, volume) != AudioStatus::ok) fail(E::unableToSetInputVolume);
    return before;
}

// The exported `AudioStateClient` object; holds the controller weakly, so the
// connection does not keep it alive.
class ClientObject final : public xpc::ExportedObject {
public:
    explicit ClientObject(std::weak_ptr<Soundkeeper> owner) : owner_(std::move(owner)) {}
    // Argument 0 is the raw state. The lock keeps the controller alive for the length of the call,
    // and a push that comes after its end is dropped.
    void invoke(xpc::Invocation invocation) override {
        if (invocation.selector != sharedmodel::kAudioStateDidChange) return;
        if (auto owner = owner_.lock()) owner->audioStateDidChange(invocation.arguments.int64(0));
    }

private:
    std::weak_ptr<Soundkeeper> owner_;
};

// A raw value that matches no state becomes unknown, which sendAudioState treats as music off.
AudioState stateOf(std::int64_t raw) { return sharedmodel::audioStateFromRaw(raw).value_or(AudioState::unknown); }

}  // namespace

const char* Soundkeeper::name(AudioDeviceError error) {
    switch (error) {
        case AudioDeviceError::unableToGetDevice: return "unableToGetDevice";
        case AudioDeviceError::unableToGetDeviceName: return "unableToGetDeviceName";
        case AudioDeviceError::unableToGetDevices: return "unableToGetDevices";
        case AudioDeviceError::unableToMuteUnmuteDeviceInput: return "unableToMuteUnmuteDeviceInput";
        case AudioDeviceError::unableToSetInputVolume: return "unableToSetInputVolume";
        case AudioDeviceError::unableToGetMuteUnmuteDeviceInput: return "unableToGetMuteUnmuteDeviceInput";
        case AudioDeviceError::unableToGetInputVolume: return "unableToGetInputVolume";
        case AudioDeviceError::canNotControlProperty: return "canNotControlProperty";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "unknown";
}

// ---- static operations ---------------------------------------------------------------

void Soundkeeper::setAudioSystem(std::shared_ptr<AudioSystem> system) {
    std::lock_guard lock(systemMutex);
    chosenSystem = std::move(system);
}

std::shared_ptr<AudioSystem> Soundkeeper::audioSystem() {
    // The lock also covers making the default, so two threads calling first cannot create two
    // systems.
    std::lock_guard lock(systemMutex);
    if (!chosenSystem) chosenSystem = std::make_shared<platform::audio::PulseAudioSystem>();
    return chosenSystem;
}

std::vector<Soundkeeper::AudioObjectID> Soundkeeper::audioDevices() {
    return valueOr(audioSystem()->devices(), AudioDeviceError::unableToGetDevices);
}

std::vector<std::pair<Soundkeeper::AudioObjectID, std::string>> Soundkeeper::audioDevicesAndNames() {
    std::vector<std::pair<AudioObjectID, std::string>> out;
    for (auto device : audioDevices()) out.emplace_back(device, audioDeviceName(device));
    return out;
}

std::vector<std::string> Soundkeeper::audioDeviceNames() {
    std::vector<std::string> out;
    for (auto& [device, name] : audioDevicesAndNames()) out.push_back(std::move(name));
    return out;
}

std::string Soundkeeper::audioDeviceName(AudioObjectID device) {
    return valueOr(audioSystem()->deviceName(device), AudioDeviceError::unableToGetDeviceName);
}

std::string Soundkeeper::audioDeviceSerial(AudioObjectID device) {
    return valueOr(audioSystem()->serialNumber(device), AudioDeviceError::unableToGetDeviceName);
}

// Only the presence of the mute property is checked, not whether it is settable, since nothing is
// written here.
bool Soundkeeper::isInputMuted(AudioObjectID device) {
    auto system = audioSystem();
    if (!system->hasProperty(device, AudioProperty::inputMute)) fail(AudioDeviceError::canNotControlProperty);
    return valueOr(system->inputMute(device), AudioDeviceError::unableToGetMuteUnmuteDeviceInput);
}

float Soundkeeper::muteInput(AudioObjectID device) { return setInputMute(device, true, 0.0F); }

float Soundkeeper::unmuteInput(AudioObjectID device, float volume) { return setInputMute(device, false, volume); }

Soundkeeper::AudioObjectID Soundkeeper::defaultOutputDevice() {
    return valueOr(audioSystem()->defaultOutputDevice(), AudioDeviceError::unableToGetDevice);
}

// ---- music state ---------------------------------------------------------------------

void Soundkeeper::setSharedDevices(std::shared_ptr<gearbase::Gearbase> devices) {
    std::lock_guard lock(sharedMutex);
    sharedDevices = std::move(devices);
}

std::shared_ptr<Soundkeeper> Soundkeeper::shared() {
    static std::once_flag once;
    static std::shared_ptr<Soundkeeper> instance;
    // If making the instance throws, call_once leaves the flag unset and the next call tries
    // again.
    std::call_once(once, [] {
        std::shared_ptr<gearbase::Gearbase> devices;
        {
            // Copied in a scope of its own, so the mutex is free again before make starts
            // connecting.
            std::lock_guard lock(sharedMutex);
            devices = sharedDevices;
        }
        instance =
            make(std::move(devices),
                 sharedmodel::MainAppBundle::mainAppBundle().infoValueForKey("PLAYWATCH_SERVICE_BUNDLE_IDENTIFIER"));
    });
    return instance;
}

Soundkeeper::Soundkeeper(std::shared_ptr<gearbase::Gearbase> devices, xpc::Backoff::Delays relinkDelays)
    : devices_(std::move(devices)), relinkDelays_(relinkDelays) {}

std::shared_ptr<Soundkeeper> Soundkeeper::make(std::shared_ptr<gearbase::Gearbase> devices, std::string serviceName,
                                               xpc::Backoff::Delays relinkDelays) {
    // Connecting is a second step because connect calls shared_from_this, which throws while no
    // shared pointer owns the object, as in the constructor.
    std::shared_ptr<Soundkeeper> keeper(new Soundkeeper(std::move(devices), relinkDelays));
    keeper->connect(serviceName);
    return keeper;
}

Soundkeeper::~Soundkeeper() {
    // The tokens go back to the system kept at registration, as audioSystem() may return another
    // by now. It is null when no connect got as far as adding a listener.
    if (listenedSystem_)
        for (auto token : listeners_) listenedSystem_->removeListener(token);
    // Handlers set off by this find their weak pointer expired, so no relink starts during
    // destruction.
    for (auto& c : connections_) c->invalidate();
}

std::pair<std::shared_ptr<xpc::Connection>, std::shared_ptr<xpc::RemoteProxy>> Soundkeeper::makeConnection(
    std::size_t index) {
    Link& link = links_[index];
    std::shared_ptr<xpc::Connection> connection;
    try {
        connection = xpc::Connection::toService(link.serviceName);
    } catch (const std::invalid_argument&) {
        return {};
    }
    // Counted only once a connection exists. The first gets 1 and its replacement 2, so a late
    // handler carrying 1 no longer matches the link.
    const std::uint64_t generation = ++link.generation;
    std::weak_ptr<Soundkeeper> weak = shared_from_this();
    // The handlers capture the index and not `link`, since a further connect may grow links_ and
    // move its entries.
    connection->setInterruptionHandler([weak, index, generation] {
        dispatch::mainQueue()->async([weak, index, generation] {
            auto self = weak.lock();
            if (!self) return;
            // It had been reached: a later failure waits the first delay again.
            if (self->links_[index].generation == generation) self->links_[index].backoff.reset();
            for (auto& service : self->services_) service->invoke(sharedmodel::kAudioStateServiceInitialize);
        });
    });
    connection->setInvalidationHandler([weak, index, generation] {
        dispatch::mainQueue()->async([weak, index, generation] {
            if (auto self = weak.lock()) self->linkFailed(index, generation, "it ended the link");
        });
    });
    connection->setRemoteObjectInterface(sharedmodel::audioStateServiceInterface());
    connection->setExportedInterface(sharedmodel::audioStateClientInterface());
    connection->setExportedObject(std::make_shared<ClientObject>(weak));
    // Resumed after the handlers, interfaces and exported object are set, so an early message or
    // failure finds them in place.
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler(
        [weak, index, generation](const platform::archive::ErrorObject& error) {
            const bool unreachable = platform::archive::errorIs(error, xpc::ConnectionError::serviceUnavailable);
            dispatch::mainQueue()->async([weak, index, generation, unreachable] {
                auto self = weak.lock();
                if (!self) return;
                // A failed call brings no reply, so a request counting answers would wait for
                // good. Every pending request is therefore ended with unknown, including those
                // still waiting for other services.
                self->completeAll(AudioState::unknown);
                if (unreachable) self->linkFailed(index, generation, "it could not be reached or started");
            });
        });
    return {connection, proxy};
}

void Soundkeeper::connect(const std::string& serviceName) {
    std::weak_ptr<Soundkeeper> weak = shared_from_this();
    // The link goes in first because makeConnection looks it up by index. If that fails it is
    // taken out again, which keeps the three vectors in step.
    links_.push_back(Link{serviceName, xpc::Backoff(relinkDelays_)});
    auto [connection, proxy] = makeConnection(links_.size() - 1);
    if (!connection) {
        // A name no service can have (the empty one among them) reaches nothing.
        links_.pop_back();
        sharedmodel::Log("No media player state service named \"" + serviceName + "\"", sharedmodel::LogsScope{0},
                         sharedmodel::logs::error);
        return;
    }
    connections_.push_back(connection);
    services_.push_back(proxy);

    try {
        currentAudioDevice_ = defaultOutputDevice();
    } catch (const AudioDeviceFailure&) {
        // Having no default output is not an error here; the next device change then has no old
        // device to send stopped to.
        currentAudioDevice_.reset();
    }
    auto system = audioSystem();
    listenedSystem_ = system;
    listeners_.push_back(system->addDefaultOutputDeviceListener([weak] {
        dispatch::mainQueue()->async([weak] {
            if (auto self = weak.lock()) self->defaultOutputDeviceDidChange();
        });
    }));

    proxy->invoke(sharedmodel::kAudioStateServiceInitialize);
    requestAudioState([weak](AudioState state) {
        if (auto self = weak.lock()) self->sendToDefaultOutputDevice(state);
    });
}

void Soundkeeper::linkFailed(std::size_t index, std::uint64_t generation, const char* why) {
    Link& link = links_[index];
    // One failure can be reported twice, by the proxy's error handler and by the invalidation
    // handler. The first report sets relinkPending, so the second returns here and the back-off
    // advances by one step only. Reports from a replaced connection fail the generation test.
    if (link.generation != generation || link.relinkPending) return;
    link.relinkPending = true;
    const auto wait = link.backoff.next();
    // Only the first failure of an outage is logged; serviceAnswered clears the mark.
    if (!std::exchange(link.failing, true))
        sharedmodel::Log("The media player state service " + link.serviceName + " cannot be reached (" + why +
                             "); it is tried again, at longer intervals, until it answers",
                         sharedmodel::LogsScope{0}, sharedmodel::logs::warning);
    dispatch::mainQueue()->asyncAfter(wait, [weak = weak_from_this(), index] {
        if (auto self = weak.lock()) self->relink(index);
    });
}

void Soundkeeper::relink(std::size_t index) {
    // Cleared before the new try, or linkFailed would ignore its failure and the retries would
    // stop.
    links_[index].relinkPending = false;
    // A connection that is still valid is used again and keeps its generation, so its existing
    // handlers go on counting.
    if (connections_[index]->isInvalidated()) {
        auto [connection, proxy] = makeConnection(index);
        connections_[index] = connection;
        services_[index] = proxy;
    }
    // A new link begins as the first did; the service's answer shows that it
    // holds, and its state goes to the headset. A failure makes the next try.
    services_[index]->invoke(sharedmodel::kAudioStateServiceInitialize);
    // Asked directly and not through requestAudioState, so that only this service is queried and
    // its reply can be credited to this link.
    services_[index]->invoke(sharedmodel::kAudioStateWithCompletion, {},
                             [weak = weak_from_this(), index](xpc::Values reply) {
                                 const AudioState state = stateOf(reply.int64(0));
                                 dispatch::mainQueue()->async([weak, index, state] {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     self->serviceAnswered(index);
                                     self->sendToDefaultOutputDevice(state);
                                 });
                             });
}

void Soundkeeper::serviceAnswered(std::size_t index) {
    Link& link = links_[index];
    link.backoff.reset();
    if (std::exchange(link.failing, false))
        sharedmodel::Log("The media player state service " + link.serviceName + " answers again",
                         sharedmodel::LogsScope{0}, sharedmodel::logs::info);
}

void Soundkeeper::completeAll(AudioState state) {
    // The map is emptied before any completion runs, so one that starts a new request does not
    // change the map being walked.
    auto pending = std::move(completions_);
    completions_.clear();
    for (auto& [key, completion] : pending) completion(state);
}

// Answers are counted on the main queue under a key unique to the request. With two services,
// paused then stopped completes with stopped at the second answer; playing first completes at
// once, and the later answer finds no key and is ignored.
void Soundkeeper::requestAudioState(std::function<void(AudioState)> completion) {
    const std::size_t n = services_.size();
    const std::string key = sharedmodel::makeUUIDString();
    completions_[key] = std::move(completion);
    auto answers = std::make_shared<std::size_t>(0);
    std::weak_ptr<Soundkeeper> weak = shared_from_this();
    for (auto& service : services_) {
        service->invoke(sharedmodel::kAudioStateWithCompletion, {}, [weak, key, n, answers](xpc::Values reply) {
            const AudioState state = stateOf(reply.int64(0));
            dispatch::mainQueue()->async([weak, key, n, answers, state] {
                auto self = weak.lock();
                if (!self) return;
                ++*answers;
                auto it = self->completions_.find(key);
                if (it == self->completions_.end()) return;
                if (state == AudioState::playing || *answers == n) {
                    // Moved out and erased before the call, so the completion runs once and may
                    // itself start another request.
                    auto done = std::move(it->second);
                    self->completions_.erase(it);
                    done(state);
                }
            });
        });
    }
}

void Soundkeeper::defaultOutputDeviceDidChange() {
    // Must come before the new lookup, which overwrites the only record of the device that was
    // playing.
    if (currentAudioDevice_) sendAudioState(AudioState::stopped, *currentAudioDevice_);
    try {
        currentAudioDevice_ = defaultOutputDevice();
    } catch (const AudioDeviceFailure&) {
        currentAudioDevice_.reset();
    }
    std::weak_ptr<Soundkeeper> weak = shared_from_this();
    requestAudioState([weak](AudioState state) {
        if (auto self = weak.lock()) self->sendToDefaultOutputDevice(state);
    });
}

void Soundkeeper::audioStateDidChange(std::int64_t raw) {
    std::weak_ptr<Soundkeeper> weak = shared_from_this();
    // The raw value is decoded on the calling thread; only the resulting state crosses to the main
    // queue.
    dispatch::mainQueue()->async([weak, state = stateOf(raw)] {
        if (auto self = weak.lock()) self->sendToDefaultOutputDevice(state);
    });
}

void Soundkeeper::sendToDefaultOutputDevice(AudioState state) {
    AudioObjectID device = 0;
    try {
        // Looked up afresh instead of using currentAudioDevice_, so an answer that arrives after
        // another change goes to the device that is the default now. Without one the state is
        // dropped.
        device = defaultOutputDevice();
    } catch (const AudioDeviceFailure&) {
        return;
    }
    sendAudioState(state, device);
}

void Soundkeeper::sendAudioState(AudioState state, AudioObjectID device) {
    if (!devices_) return;
    std::string name;
    try {
        name = audioDeviceName(device);
    } catch (const AudioDeviceFailure&) {
        return;
    }
    // Held weakly so that a pending lookup does not keep the data source alive.
    std::weak_ptr<gearbase::Gearbase> weakDevices = devices_;
    devices_->getDeviceIdFromFriendlyName(
        name, [weakDevices, state](std::shared_ptr<gearbase::DeviceID> id, gearbase::OptionalError) {
            auto devices = weakDevices.lock();
            // No id means that no known headset has this name, for instance when the output is a
            // plain speaker, and nothing is sent.
            if (!id || !devices) return;
            auto ignore = [](gearbase::OptionalError) {};
            switch (state) {
                case AudioState::playing: devices->musicOn(id, ignore); break;
                case AudioState::paused: devices->musicPaused(id, ignore); break;
                // Takes both stopped and unknown, so a failed or unreadable answer turns music
                // off.
                default: devices->musicOff(id, ignore); break;
            }
        });
}

}  // namespace soundkeeper
