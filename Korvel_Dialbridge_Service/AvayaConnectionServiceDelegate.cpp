/*
 * Relays between an XPC client and a softphone connection. An accepted client gets a proxy for
 * callbacks and a newly made softphone object, both replacing the previous ones; events from the
 * client go down to the softphone, and its state, call and audio notices come back up through the
 * proxy. Accepting, events, notices and setting changes are all handled on the main queue, which
 * is what keeps the shared members consistent without a lock. The group defaults supply the enable
 * switch and receive the connected state. runService sets this up and runs the main loop.
 */
#include "Korvel_Dialbridge_Service/AvayaConnectionServiceDelegate.h"

#include <fmt/format.h>

#include <cstdio>
#include <random>

#include "Platform/ProcessInfo/Executable.h"
#include "Platform/ProcessInfo/ProcessInfo.h"
#include "Platform/Xpc/PeerCheck.h"
#include "SharedModel/DialbridgeXpc.h"
#include "SharedModel/Logger.h"
#include "SharedModel/SoftphoneEvent.h"

namespace dialbridge {

using platform::dispatch::mainQueue;

namespace {

void logLine(std::string_view text, sharedmodel::LogsLevel level = sharedmodel::logs::info) {
    sharedmodel::Log(text, sharedmodel::LogsScope{0}, level);
}

// Copies the softphone's plain value into the shared model's record, the form the client proxy
// takes. A new field in the call must be added here to reach the client.
std::shared_ptr<sharedmodel::AvayaEquinoxCall> toCall(const platform::softphone::Call& c) {
    auto call = std::make_shared<sharedmodel::AvayaEquinoxCall>(c.uid);
    call->orderKey = c.orderKey;
    call->isRinging = c.isRinging;
    call->isEstablished = c.isEstablished;
    call->isHeld = c.isHeld;
    call->isEnded = c.isEnded;
    call->isMuted = c.isMuted;
    call->isHoldExempt = c.isHoldExempt;
    return call;
}

// ["uid - state", "uid - state"]
std::string describe(const sharedmodel::AvayaEquinoxCalls& calls) {
    std::string text = "[";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i) text += ", ";
        text += "\"" + calls[i]->uid + " - " + calls[i]->stateDescription() + "\"";
    }
    return text + "]";
}

}  // namespace

// Fills 16 random bytes, then overwrites the version and variant bits and prints upper-case hex.
// For example, 0xAB in byte 6 becomes 0x0B | 0x40 = 0x4B, and 0xFF in byte 8 becomes 0x3F | 0x80 =
// 0xBF.
std::string makeUUIDString() {
    std::random_device device;
    // The distribution works on unsigned because the standard does not allow it a character type;
    // the range still fits one byte.
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b) x = static_cast<unsigned char>(byte(device));
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
    // 32 hex digits, 4 hyphens and the terminating zero make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

AvayaConnectionServiceDelegate::AvayaConnectionServiceDelegate(Options options)
    : options_(std::move(options)), processInfoUUID_(makeUUIDString()) {
    if (!options_.makeConnection) options_.makeConnection = platform::softphone::makeSoftphoneConnection;
}

// The object must be owned by a shared_ptr before it is used: onMain calls shared_from_this, which
// throws without such an owner, and weak_from_this would give an empty pointer.
std::shared_ptr<AvayaConnectionServiceDelegate> AvayaConnectionServiceDelegate::create(Options options) {
    std::shared_ptr<AvayaConnectionServiceDelegate> service(new AvayaConnectionServiceDelegate(std::move(options)));
    logLine("Service initialized");
    // The UUID made in the constructor serves as the token; the destructor passes the same one to
    // enableAutomaticTermination, so the two calls pair up.
    platform::processinfo::disableAutomaticTermination(service->processInfoUUID_);
    return service;
}

AvayaConnectionServiceDelegate::~AvayaConnectionServiceDelegate() {
    connectedObservation_.cancel();
    enabledObservation_.reset();
    platform::processinfo::enableAutomaticTermination(processInfoUUID_);
}

// The store given in the options wins, which lets a caller substitute its own; otherwise the
// shared group store is used.
sharedmodel::GroupDefaults& AvayaConnectionServiceDelegate::defaults() const {
    return options_.defaults ? *options_.defaults : sharedmodel::GroupDefaults::group();
}

// Queues the work and returns at once. The captured shared_ptr keeps this object alive until the
// work has run, even if every other owner has let go by then.
void AvayaConnectionServiceDelegate::onMain(std::function<void(AvayaConnectionServiceDelegate&)> work) {
    mainQueue()->async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// A peer without credentials is refused, and one that matches allowedPeers is accepted. The
// executable lookup after that only serves the warning: whether or not it finds a path, the answer
// is no.
bool AvayaConnectionServiceDelegate::isAllowedPeer(const platform::xpc::Connection& connection) const {
    auto peer = connection.peerCredentials();
    if (!peer) return false;
    if (platform::xpc::isPeerExecutable(*peer, options_.allowedPeers)) return true;
    auto executable = platform::processinfo::executableOf(peer->pid);
    if (!executable) return false;
    logLine(fmt::format("Refused a connection from {}", executable->string()), sharedmodel::logs::warning);
    return false;
}

bool AvayaConnectionServiceDelegate::shouldAcceptNewConnection(
    platform::xpc::Listener&, const std::shared_ptr<platform::xpc::Connection>& connection) {
    if (!isAllowedPeer(*connection)) return false;
    // Waits for the setup, so the connection is configured and resumed before true is returned;
    // capturing by reference is sound for the same reason.
    mainQueue()->sync([&] { acceptOnMain(connection); });
    return true;
}

void AvayaConnectionServiceDelegate::acceptOnMain(const std::shared_ptr<platform::xpc::Connection>& connection) {
    // 1. Configure and resume; the client proxy replaces the previous one.
    client_ = sharedmodel::avayaClientProxy(connection->resume(sharedmodel::exportedDialbridgeService(weak_from_this()),
                                                               sharedmodel::dialbridgeServiceInterface(),
                                                               sharedmodel::interfaceForAvayaClient()));
    // 2.
    connection_ = connection;
    // 3. The old softphone object is no longer observed.
    connectedObservation_.cancel();
    // 4. A new softphone object, switched as the user chose; the old one goes.
    auto softphone = options_.makeConnection(defaults().isAvayaEquinoxEnabled());
    // The softphone gets a weak reference, since this object owns the softphone and a strong one
    // back would keep both alive.
    softphone->setDelegate(weak_from_this());
    avayaEquinoxConnection_ = std::move(softphone);
    // 5, 6. Observed before the first read: the softphone object links on its own
    // thread and may change between the two.
    std::weak_ptr<AvayaConnectionServiceDelegate> weak = weak_from_this();
    // The weak capture avoids a cycle, as this object holds the observation. The value passed in
    // is ignored and the current softphone is asked instead, so a notice that was queued before a
    // later change writes the present state, not an old one.
    connectedObservation_ = avayaEquinoxConnection_->observeIsConnected(mainQueue(), [weak](bool) {
        auto self = weak.lock();
        if (self && self->avayaEquinoxConnection_)
            self->defaults().setIsAvayaEquinoxConnected(self->avayaEquinoxConnection_->isConnected());
    });
    // Writes the state once at the start; without it the defaults would keep the previous
    // softphone's value until the next change.
    defaults().setIsAvayaEquinoxConnected(avayaEquinoxConnection_->isConnected());
    // 7. The enable switch is observed from the first connection on, once.
    if (!enabledObservation_) {
        // This observation need not be renewed for each connection, unlike the one above: its
        // callback looks up the current softphone when it runs.
        enabledObservation_ = defaults().observe(sharedmodel::GroupDefaultsKey::isAvayaEquinoxEnabled, mainQueue(),
                                                 [weak](const platform::defaults::Change&) {
                                                     if (auto self = weak.lock()) self->enabledDidChange();
                                                 });
    }
    // 8.
    logLine("Service accepts connection");
}

void AvayaConnectionServiceDelegate::enabledDidChange() {
    logLine("observe value `isAvayaEquinoxEnabled`");
    if (!avayaEquinoxConnection_) return;
    bool enabled = defaults().isAvayaEquinoxEnabled();
    // A notice that changes nothing stops here. If a softphone was just made with the switch on, a
    // late notice for that same change finds true on both sides and does not switch it again.
    if (avayaEquinoxConnection_->isEnabled() == enabled) return;
    logLine(enabled ? "Avaya is enabled" : "Avaya is disabled");
    avayaEquinoxConnection_->setEnabled(enabled);
}

void AvayaConnectionServiceDelegate::initialize() {}

void AvayaConnectionServiceDelegate::sendEvent(std::int64_t event, std::string uid, SendEventReply reply) {
    // The lambda is mutable so that uid and reply can be moved on to the softphone rather than
    // copied.
    onMain([event, uid = std::move(uid), reply = std::move(reply)](AvayaConnectionServiceDelegate& self) mutable {
        // The cast to the enum is for the log text; the softphone is given the integer as it came.
        logLine(fmt::format("Send event {}", sharedmodel::asString(static_cast<sharedmodel::SoftphoneEvent>(event))));
        if (self.avayaEquinoxConnection_) {
            self.avayaEquinoxConnection_->sendEvent(event, std::move(uid), std::move(reply));
            return;
        }
        // Before the first client is accepted there is no softphone, so the caller is told with an
        // error instead of being left waiting; an empty reply is skipped.
        if (reply) reply(platform::archive::toErrorObject(ServiceError::noAvayaEquinoxConnection));
    });
}

// Like the other notices below, this looks up the client when the queued work runs. It therefore
// reaches the client accepted last, and is dropped if there has been none.
void AvayaConnectionServiceDelegate::avayaEquinoxStateChanged() {
    onMain([](AvayaConnectionServiceDelegate& self) {
        logLine("`avayaEquinoxStateChanged`");
        if (self.client_) self.client_->avayaEquinoxStateChanged();
    });
}

void AvayaConnectionServiceDelegate::avayaEquinoxClientSDKError() {
    onMain([](AvayaConnectionServiceDelegate& self) {
        logLine("`avayaEquinoxClientSDKError`");
        if (self.client_) self.client_->avayaEquinoxClientSDKError();
    });
}

void AvayaConnectionServiceDelegate::avayaEquinoxCallStateChanged(std::vector<platform::softphone::Call> calls,
                                                                  std::int64_t changeType) {
    // The records are built on the calling thread and moved into the queued work, so nothing there
    // refers to the softphone's vector.
    sharedmodel::AvayaEquinoxCalls records;
    for (const auto& c : calls) records.push_back(toCall(c));
    onMain([records = std::move(records), changeType](AvayaConnectionServiceDelegate& self) {
        logLine(fmt::format("`avayaEquinoxCallStateChanged` {}", describe(records)));
        if (self.client_) self.client_->avayaEquinoxCallStateChanged(records, changeType);
    });
}

void AvayaConnectionServiceDelegate::avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> names) {
    onMain([names = std::move(names)](AvayaConnectionServiceDelegate& self) {
        if (self.client_) self.client_->avayaEquinoxReceivedActiveAudioDeviceResponse(names);
    });
}

// Logging starts first so that the steps after it can report. Returns 1 if the listener cannot be
// made, and 0 once the main loop ends; the local listener stays alive through that loop.
int runService(AvayaConnectionServiceDelegate::Options options) {
    sharedmodel::Logger::shared().start("Korvel_Dialbridge_Service");
    static std::shared_ptr<AvayaConnectionServiceDelegate> service;  // lives as long as the process
    service = AvayaConnectionServiceDelegate::create(std::move(options));
    std::shared_ptr<platform::xpc::Listener> listener;
    platform::xpc::ListenerOptions listenerOptions;
    // Must come before the options are moved into the listener on the next step.
    platform::xpc::endsWithItsLastClient(listenerOptions, [] { logLine("No client left: the service ends"); });
    try {
        listener = platform::xpc::Listener::serviceListener(std::move(listenerOptions));
    } catch (const std::exception& e) {
        logLine(fmt::format("No service listener: {}", e.what()), sharedmodel::logs::error);
        return 1;
    }
    // The delegate is in place before resume, so the first connection to arrive already finds it.
    listener->setDelegate(service);
    logLine("Service resumed");
    listener->resume();
    platform::dispatch::runMain();
    return 0;
}

}  // namespace dialbridge
