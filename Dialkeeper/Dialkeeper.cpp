/*
 * Builds the controller and takes in what reaches it from two sides: headset events from the
 * device model controller and call reports from the softphone's connection service. `create`
 * registers the object for device events before it opens the connection. After that a callback
 * does little on the thread it arrives on, mostly logging and the ping-answer filter, and passes
 * the rest to `perform`, whose serial queue stands in for a lock on the call lists and the active
 * headset. Headset events wait `deviceEventDelay` there and softphone reports do not, so work can
 * run in another order than it arrived.
 */
#include "Dialkeeper/Dialkeeper.h"

#include "Dialkeeper/DialkeeperLog.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/MainAppInfo.h"

namespace dialkeeper {

namespace {
std::mutex gSharedMutex;
Dialkeeper::Options gSharedOptions;
}  // namespace

Dialkeeper::Dialkeeper(Options options)
    : options_(std::move(options)),
      queue_(platform::dispatch::Queue::serial("DialkeeperQueue")),
      relinkBackoff_({std::chrono::duration_cast<std::chrono::milliseconds>(
                          platform::dispatch::seconds(options_.serviceRetryDelay)),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          platform::dispatch::seconds(options_.maxServiceRetryDelay))}),
      activeDeviceId_(*gearbase::DeviceID::empty()),
      deviceCall_(std::make_shared<gearbase::DeviceCall>()) {}

// Work queued by `perform` owns the controller, so none can still be waiting to run here.
// `gearkeeper_` is read directly, since `gearkeeper()` could make a device model controller just
// to close it.
Dialkeeper::~Dialkeeper() {
    if (connection_) connection_->invalidate();
    // A device-service link of its own would otherwise keep its instance (the
    // link holds the instance that receives its events) and try again for ever.
    if (!options_.makeGearkeeper && gearkeeper_) gearkeeper_->closeServiceConnection();
}

std::shared_ptr<Dialkeeper> Dialkeeper::create(bool connectsToService, Options options) {
    std::shared_ptr<Dialkeeper> dialkeeper(new Dialkeeper(std::move(options)));
    if (connectsToService) {
        // Set up here and not in the constructor, because `weak_from_this` yields an empty pointer
        // until a `shared_ptr` owns the object.
        if (auto gearkeeper = dialkeeper->gearkeeper()) gearkeeper->setDelegate(dialkeeper->weak_from_this());
        dialkeeper->connectToService();
    }
    return dialkeeper;
}

std::shared_ptr<Dialkeeper> Dialkeeper::create(bool connectsToService) { return create(connectsToService, Options{}); }

void Dialkeeper::setSharedOptions(Options options) {
    std::lock_guard lock(gSharedMutex);
    // Options set after the first `shared()` call do not reach the instance, which has its own
    // copy by then.
    gSharedOptions = std::move(options);
}

std::shared_ptr<Dialkeeper> Dialkeeper::shared() {
    // The language runs this initializer once even when several threads call first; the others
    // wait. The inner scope frees the mutex before `create`, so `setSharedOptions` is not held up
    // while the connection is made.
    static std::shared_ptr<Dialkeeper> instance = [] {
        Options options;
        {
            std::lock_guard lock(gSharedMutex);
            options = gSharedOptions;
        }
        if (options.serviceName.empty())
            options.serviceName = sharedmodel::MainAppBundle::mainAppBundle().infoValueForKey(kServiceNameKey);
        return create(true, std::move(options));
    }();
    return instance;
}

Dialkeeper::Options::GearkeeperMaker Dialkeeper::defaultGearkeeperMaker() {
    return [](const std::string& softphoneName, std::int64_t mmiProvider, std::int64_t sysProvider) {
        return gearkeeper::Gearkeeper::create(true, softphoneName, mmiProvider, sysProvider);
    };
}

std::shared_ptr<gearkeeper::Gearkeeper> Dialkeeper::gearkeeper() {
    // A null from the maker counts as done, so it is not asked again; a maker that throws leaves
    // the flag open for another try.
    std::call_once(gearkeeperOnce_, [this] {
        auto make = options_.makeGearkeeper ? options_.makeGearkeeper : defaultGearkeeperMaker();
        const auto& bundle = sharedmodel::MainAppBundle::mainAppBundle();
        gearkeeper_ = make(kSoftphoneName, bundle.mmiProvider(), bundle.sysProvider());
    });
    return gearkeeper_;
}

sharedmodel::GroupDefaults& Dialkeeper::defaults() const {
    return options_.defaults ? *options_.defaults : sharedmodel::GroupDefaults::group();
}

void Dialkeeper::setDisconnected() {
    // At once, on the connection's queue: queued for later (on the main queue, say),
    // the write could come after the connection had linked again and the service
    // had written its softphone's state for that link, and hide it for good.
    try {
        defaults().setIsAvayaEquinoxConnected(false);
    } catch (const std::exception& e) {
        logLine(0, "Connected flag not written: {}", e.what());
    }
}

void Dialkeeper::initialize() {
    if (auto service = this->service()) service->initialize();
}

// Callers' lambdas hold a bare `this`; the `self` taken here keeps it valid until they have run.
// With the queue off, `delay` is ignored too. A button pressed at 0.0 s with the default delay
// runs at about 1.0 s, after a softphone report that came in at 0.5 s.
void Dialkeeper::perform(double delay, std::function<void()> work) {
    if (!shouldUseQueue_) {
        work();
        return;
    }
    auto self = shared_from_this();
    auto block = [self, work = std::move(work)] { work(); };
    if (delay > 0) queue_->asyncAfter(platform::dispatch::seconds(delay), std::move(block));
    else queue_->async(std::move(block));
}

// ---- device events --------------------------------------------------------------------

void Dialkeeper::configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> message) {
    logLine(1, "Device -> Avaya Equinox: Config message - {}", gearbase::identifier(message->hsMessage()));
}

void Dialkeeper::deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent>) {
    logLine(1, "Device -> Avaya Equinox: `deviceStatusDidChange`");
}

void Dialkeeper::deviceDidInsert(std::shared_ptr<gearbase::USBDeviceEvent>) {
    logLine(1, "Device -> Avaya Equinox: `deviceDidInsert`");
    perform(options_.deviceEventDelay, [this] { sendEvent(sharedmodel::SoftphoneEvent::activeAudioDevicesRequest); });
}

void Dialkeeper::deviceDidRemove(std::shared_ptr<gearbase::USBDeviceEvent> event) {
    // Done at once, not after the delay: a base that returns within that time would otherwise have
    // its first answer compared with the one from before it left.
    forgetPingAnswers(event.get());
    logLine(1, "Device -> Avaya Equinox: `deviceDidRemove`");
    perform(options_.deviceEventDelay, [this] { sendEvent(sharedmodel::SoftphoneEvent::activeAudioDevicesRequest); });
}

bool Dialkeeper::repeatsLastPingAnswer(const gearbase::DeviceCallControlMessage& message) {
    return pingAnswers_.repeatsLast(message);
}

void Dialkeeper::forgetPingAnswers(const gearbase::USBDeviceEvent* event) { pingAnswers_.forget(event); }

void Dialkeeper::callControlMessageDidReceive(std::shared_ptr<gearbase::DeviceCallControlMessage> message) {
    // The same answer to the next ping: nothing to log, and nothing to do (an
    // answer starts no work with the softphone).
    if (repeatsLastPingAnswer(*message)) return;
    std::string command;
    if (message->hsCommand()) command = std::string(gearbase::nameText(*message->hsCommand()));
    logLine(1, "Device -> Avaya Equinox: Control message - {} {}", gearbase::description(message->hsEvent()), command);
    logLine(0, "`callControlMessageDidReceive` - 1");
    perform(options_.deviceEventDelay, [this, message] {
        logLine(0, "`callControlMessageDidReceive` - 2");
        // An error ends the handling of this one message, unlogged.
        try {
            auto deviceId = message->deviceId() ? *message->deviceId() : *gearbase::DeviceID::empty();
            callControlMessage(*message, deviceId);
        } catch (const platform::archive::ErrorException&) {
        }
        logLine(0, "`callControlMessageDidReceive` - 3");
    });
    // With the default delay the numbered lines come out as 1, 4, 2, 3; with the queue off the
    // work runs inside `perform` and they read 1, 2, 3, 4.
    logLine(0, "`callControlMessageDidReceive` - 4");
}

void Dialkeeper::updateStatusMessageDidReceive(std::shared_ptr<gearbase::DeviceUpdateStatusMessage>) {}

// ---- softphone callbacks --------------------------------------------------------------

void Dialkeeper::avayaEquinoxStateChanged() {
    // The service speaks: its link holds.
    serviceAnswered();
    perform(0, [this] { sendEvent(sharedmodel::SoftphoneEvent::activeAudioDevicesRequest); });
}

void Dialkeeper::avayaEquinoxClientSDKError() {
    perform(0, [this] {
        logLine(0, "`avayaEquinoxClientSDKError`");
        clearActiveHeadset();
    });
}

void Dialkeeper::reactivateDeviceIfNeeded() {
    perform(0, [this] { clearActiveHeadset(); });
}

void Dialkeeper::avayaEquinoxCallStateChanged(Calls calls, std::int64_t changeType) {
    // `callStateChanged` reads the active headset when it runs, so a report applies to the headset
    // active then, not at its arrival.
    perform(0, [this, calls = std::move(calls), changeType] { callStateChanged(calls, changeType); });
}

void Dialkeeper::avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> deviceNames) {
    perform(0, [this, names = std::move(deviceNames)] { activeAudioDeviceResponse(names); });
}

}  // namespace dialkeeper
