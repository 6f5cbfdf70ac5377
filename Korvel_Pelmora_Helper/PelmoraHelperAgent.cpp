/*
 * Carries traffic between the main application and the device controller, in both directions,
 * mostly as blocks of the main queue. Inward, a message reaches a weak wrapper and then
 * `handleInvocation`, which sorts it by selector into an agent request or a relayed one. Outward,
 * `relayEvent` and `tellMainApp` send through the proxy that admission stored. The queued blocks
 * hold the agent strongly, so it outlives the ones still waiting, and it must already be owned by
 * a shared pointer when a method queues one.
 */
#include "Korvel_Pelmora_Helper/PelmoraHelperAgent.h"

#include <unistd.h>

#include "Gearbase/EventRecords.h"
#include "Korvel_Pelmora_Helper/AudioDeviceProcessing.h"
#include "Korvel_Pelmora_Helper/GearbaseRelay.h"
#include "Korvel_Pelmora_Helper/HelperLog.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/ProcessInfo/ProcessInfo.h"
#include "Platform/Xpc/PeerCheck.h"
#include "SharedModel/PelmoraInterfaces.h"
#include "SharedModel/UUID.h"

namespace pelmorahelper {

namespace dispatch = platform::dispatch;
namespace xpc = platform::xpc;
namespace fs = std::filesystem;

namespace {

// The exported object: holds the agent weakly (the connection must not keep it).
class Exported final : public xpc::ExportedObject {
public:
    explicit Exported(std::weak_ptr<PelmoraHelperAgent> agent) : agent_(std::move(agent)) {}
    void invoke(xpc::Invocation invocation) override;

private:
    std::weak_ptr<PelmoraHelperAgent> agent_;
};

}  // namespace

std::shared_ptr<PelmoraHelperAgent> PelmoraHelperAgent::create(Options options) {
    // Plain `new`, because `make_shared` cannot reach the private constructor.
    return std::shared_ptr<PelmoraHelperAgent>(new PelmoraHelperAgent(std::move(options)));
}

xpc::ListenerOptions PelmoraHelperAgent::listenerOptions() {
    xpc::ListenerOptions options;
    options.connectionQueue = dispatch::mainQueue();
    return options;
}

PelmoraHelperAgent::PelmoraHelperAgent(Options options)
    : options_(std::move(options)), processInfoUUID_(sharedmodel::makeUUIDString()) {
    platform::processinfo::disableAutomaticTermination(processInfoUUID_);
}

// Ends the hold begun in the constructor; both calls must name the same identifier, hence the
// const member.
PelmoraHelperAgent::~PelmoraHelperAgent() { platform::processinfo::enableAutomaticTermination(processInfoUUID_); }

sharedmodel::GroupDefaults& PelmoraHelperAgent::defaults() const {
    return options_.defaults ? *options_.defaults : sharedmodel::GroupDefaults::group();
}

std::shared_ptr<gearbase::GearbaseDelegate> PelmoraHelperAgent::delegate() const {
    // Guards the weak pointer itself against a setter on another thread. The caller gets a strong
    // reference, or null once the delegate has gone.
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void PelmoraHelperAgent::setDelegate(std::weak_ptr<gearbase::GearbaseDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

void PelmoraHelperAgent::setApplyShowsInMenuBar(std::function<void(bool)> apply) {
    // Written without a lock, while blocks queued by `updateUI` read the field on the main queue;
    // a call during such a read would be a data race.
    options_.applyShowsInMenuBar = std::move(apply);
}

// ---- admission ----------------------------------------------------------------------------

bool PelmoraHelperAgent::isMainApplication(const xpc::PeerCredentials& peer) const {
    return xpc::isPeerExecutable(peer, {options_.mainAppExecutable}, options_.executableOf);
}

bool PelmoraHelperAgent::shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) {
    const auto peer = connection->peerCredentials();
    // Missing credentials count as a refusal. The test comes before the connection is configured
    // or any block is queued, so a refusal leaves the current `mainApp_` in place.
    if (!peer || !isMainApplication(*peer)) return false;
    connection->setExportedInterface(sharedmodel::interfaceForHelperApp());
    connection->setExportedObject(exportedObject());
    connection->setRemoteObjectInterface(sharedmodel::interfaceForMainApp());
    // Events to an application that has gone are lost without an error.
    auto proxy = connection->remoteObjectProxyWithErrorHandler([](const platform::archive::ErrorObject&) {});
    // Handed to the main queue, not waited for there: the listener's queue must not
    // hang on a main queue that no longer runs (the agent ending). Queued before the
    // connection serves, so whatever its messages queue there comes after.
    dispatch::mainQueue()->async([self = shared_from_this(), connection, proxy = std::move(proxy)] {
        // Both fields change in one block, so other main queue code never sees the proxy of one
        // connection beside a different connection.
        self->mainApp_ = proxy;
        self->connection_ = connection;
    });
    connection->resume();
    return true;
}

std::shared_ptr<xpc::ExportedObject> PelmoraHelperAgent::exportedObject() {
    return std::make_shared<Exported>(weak_from_this());
}

void Exported::invoke(xpc::Invocation invocation) {
    // The strong reference keeps the agent alive for the whole call; once the agent has gone, the
    // message is dropped.
    if (auto agent = agent_.lock()) agent->handleInvocation(std::move(invocation));
}

void PelmoraHelperAgent::handleInvocation(xpc::Invocation invocation) {
    // An own copy, because the last branch moves parts out of `invocation` and its block needs the
    // selector after this call has returned.
    const std::string selector = invocation.selector;
    if (selector == sharedmodel::kUpdateUISelector) return updateUI();
    if (selector == sharedmodel::kCheckForFirmwareUpdatesSelector) return checkForFirmwareUpdates();
    if (selector == sharedmodel::kCheckForConfigurationUpdatesSelector) return checkForConfigurationUpdates();
    if (selector == sharedmodel::kCheckForConfigurationUpdatesWithReplySelector)
        return checkForConfigurationUpdates([reply = invocation.reply](std::string summary) {
            // The summary text becomes a reply list of exactly one value.
            if (reply) reply({std::move(summary)});
        });
    // Every other selector of the interface is a `Gearbase` request.
    dispatch::mainQueue()->async([self = shared_from_this(), selector, arguments = std::move(invocation.arguments),
                                  reply = std::move(invocation.reply)] {
        auto keeper = self->options_.gearkeeper ? self->options_.gearkeeper() : nullptr;
        if (!keeper) return;
        relayGearbaseRequest(*keeper, selector, arguments, [reply](xpc::Values values) {
            if (reply) reply(std::move(values));
        });
    });
}

// ---- agent requests -----------------------------------------------------------------------

void PelmoraHelperAgent::updateUI() {
    log(kUpdatesLogLevel, "updateUI()");
    dispatch::mainQueue()->async([self = shared_from_this()] {
        // The setting is read when the block runs, not when the update is asked for: if it changes
        // from true to false before two queued blocks run, both apply false.
        if (self->options_.applyShowsInMenuBar) self->options_.applyShowsInMenuBar(self->defaults().showsInMenuBar());
    });
}

void PelmoraHelperAgent::checkForFirmwareUpdates() {
    log(kUpdatesLogLevel, "checkForFirmwareUpdates()");
    // Tested before anything is queued, so without a server address the log line is the only
    // effect.
    if (!defaults().serverBaseURI()) return;
    dispatch::mainQueue()->async([self = shared_from_this()] {
        if (self->options_.checkFirmwares) self->options_.checkFirmwares();
    });
}

void PelmoraHelperAgent::checkForConfigurationUpdates(std::function<void(std::string summary)> reply) {
    using cloudkeeper::ConfigurationCheckSummary;
    log(kUpdatesLogLevel, "checkForConfigurationUpdates()");
    if (!defaults().serverBaseURI()) {
        // This answer runs on the caller's own thread before the function returns, so a caller
        // must not hold a lock that its reply also takes.
        if (reply)
            reply(ConfigurationCheckSummary::failed(ConfigurationCheckSummary::Failure::noUpdateServer).toJSONText());
        return;
    }
    // Stays empty when no reply was given; `checkConfigurations` is then handed an empty
    // completion, and the fallback below skips its call.
    cloudkeeper::ConfigurationCheckCompletion completion;
    if (reply)
        completion = [reply = std::move(reply)](ConfigurationCheckSummary summary) { reply(summary.toJSONText()); };
    dispatch::mainQueue()->async([self = shared_from_this(), completion = std::move(completion)] {
        if (self->options_.checkConfigurations) self->options_.checkConfigurations(completion);
        // Without a check to run, the caller still hears that nothing ran.
        else if (completion)
            completion(ConfigurationCheckSummary::failed(ConfigurationCheckSummary::Failure::checkEnded));
    });
}

// ---- events -------------------------------------------------------------------------------

void PelmoraHelperAgent::relayEvent(std::string_view selector, xpc::ObjectPtr record, std::function<void()> then) {
    // `selector` is captured as a view, not copied, so its text must still exist when the block
    // runs.
    dispatch::mainQueue()->async(
        [self = shared_from_this(), selector, record = std::move(record), then = std::move(then)] {
            // The proxy is looked up only now, so an event queued before a new connection was
            // stored, but run after it, goes to the new one.
            if (self->mainApp_ && record) self->mainApp_->invoke(selector, {record});
            // Outside the condition above: the follow-up runs even with no application connected
            // or a null record, so it must check for itself whatever it needs.
            if (then) then();
        });
}

void PelmoraHelperAgent::deviceServiceDidRestart() { tellMainApp(sharedmodel::kDeviceServiceDidRestartSelector); }

void PelmoraHelperAgent::deviceServiceUnreachable() { tellMainApp(sharedmodel::kDeviceServiceUnreachableSelector); }

// The notices carry no record, and `relayEvent` sends nothing for a null one, so they take this
// path with an empty argument list. A notice that finds no application is dropped, not kept for
// the next one.
void PelmoraHelperAgent::tellMainApp(const char* selector) {
    dispatch::mainQueue()->async([self = shared_from_this(), selector] {
        if (self->mainApp_) self->mainApp_->invoke(selector, {});
    });
}

void PelmoraHelperAgent::configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> message) {
    relayEvent(gearbase::selectors::configMessageDidReceive, std::move(message));
}

void PelmoraHelperAgent::callControlMessageDidReceive(std::shared_ptr<gearbase::DeviceCallControlMessage> message) {
    relayEvent(gearbase::selectors::callControlMessageDidReceive, std::move(message));
}

void PelmoraHelperAgent::updateStatusMessageDidReceive(std::shared_ptr<gearbase::DeviceUpdateStatusMessage> message) {
    auto then = [self = shared_from_this(), message] {
        // `relayEvent` calls this for a null message too, and both paths below dereference it.
        if (!message) return;
        // A supplied processor replaces the default one entirely; the controller is then not even
        // asked for.
        if (self->options_.processAudio) return self->options_.processAudio(*message);
        auto keeper = self->options_.gearkeeper ? self->options_.gearkeeper() : nullptr;
        performAudioDeviceProcessingIfNeeded(*message, keeper, self->defaults());
    };
    // Passed as the follow-up rather than run here, so the application is sent the message before
    // the audio processing starts.
    relayEvent(gearbase::selectors::updateStatusMessageDidReceive, message, std::move(then));
}

void PelmoraHelperAgent::deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent> event) {
    relayEvent(gearbase::selectors::deviceStatusDidChange, std::move(event));
}

void PelmoraHelperAgent::deviceDidInsert(std::shared_ptr<gearbase::USBDeviceEvent> event) {
    // The report follows the relayed event in the same block, so the application is sent the
    // insertion before `trackDevices` begins.
    relayEvent(gearbase::selectors::deviceDidInsert, std::move(event), [self = shared_from_this()] {
        if (self->options_.trackDevices) self->options_.trackDevices();
    });
}

void PelmoraHelperAgent::deviceDidRemove(std::shared_ptr<gearbase::USBDeviceEvent> event) {
    // No follow-up: unlike an insertion, a removal does not trigger a device report.
    relayEvent(gearbase::selectors::deviceDidRemove, std::move(event));
}

}  // namespace pelmorahelper
