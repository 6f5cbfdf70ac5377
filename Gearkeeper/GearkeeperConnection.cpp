// The connection to the device service, made at construction and kept up.
//
// The connection makes a link with its first message, and, after the service
// process ended (an interruption), with the initialize request the interruption
// handler sends. When a link fails otherwise, the instance makes the next one
// itself, after a back-off (`linkFailed`, `relink`):
// - the service ended the connection (it refused or closed the link: it was
//   full and another client came, or it found us stalled): the connection is
//   dead for good, and a new one is made;
// - the service could not be reached or started: the connection stays usable,
//   and its next message, an initialize, tries again.
// Each try also asks for the short list of bases: its answer shows that the link
// holds (`serviceAnswered`), which starts the back-off afresh and tells whoever
// shows the bases to read them anew.
//
// The connection's handlers hold the instance weakly (unlike a strong hold, this
// leaves no cycle between the instance and its connection; while the instance
// lives the behaviour is the same).
#include "Gearkeeper/Gearkeeper.h"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "Gearkeeper/GearbaseRemote.h"
#include "Gearkeeper/LostPeer.h"
#include "SharedModel/GearbaseInterface.h"

namespace gearkeeper {

namespace {
constexpr std::string_view kServiceNameKey = "GEARBASE_SERVICE_BUNDLE_IDENTIFIER";
// The file name of the program that serves the device service, when the bundle
// names one (the demo bundle names its demo build); else the service's name.
constexpr std::string_view kServiceProgramKey = "GEARBASE_SERVICE_PROGRAM";
constexpr sharedmodel::LogsScope kLinkScope{0};
}  // namespace

const Gearkeeper::LinkWords& Gearkeeper::linkWords() const {
    std::call_once(linkWordsOnce_, [this] {
        linkWords_ = {bundle().infoValueForKey(kServiceNameKey), bundle().infoValueForKey(kServiceProgramKey),
                      bundle().earlinkAppVersion()};
    });
    return linkWords_;
}

void Gearkeeper::connect() {
    const std::string serviceName = linkWords().serviceName;
    auto options = environment_.connection;
    if (options.executable.empty()) options.executable = linkWords().serviceProgram;
    std::shared_ptr<platform::xpc::Connection> connection;
    try {
        connection = platform::xpc::Connection::toService(serviceName, options);
    } catch (const std::invalid_argument&) {
        // No usable service name (an empty one included): no connection, no data
        // source, and every request fails at once.
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = ++connectionGeneration_;
    }
    std::weak_ptr<Gearkeeper> weak = weak_from_this();
    // The service ended; the next message starts it again, and this initialize is
    // that message. Then whoever shows the bases hears that they are to be read anew.
    connection->setInterruptionHandler([weak, generation] {
        auto self = weak.lock();
        if (!self || !self->isCurrentLink(generation)) return;  // an older connection's
        if (auto source = self->dataSource())
            source->initialize(self->linkWords().appVersion, self->mmiProvider_, self->sysProvider_);
        self->serviceRestarted();
    });
    connection->setInvalidationHandler([weak, generation] {
        if (auto self = weak.lock()) self->linkFailed(generation, "it refused or ended the link");
    });
    connection->setRemoteObjectInterface(sharedmodel::interfaceForGearbase());
    // The service admits devices to a client by its provider numbers: every link
    // begins with them, also one made after a link that could not be made (no
    // interruption is told then), whichever request makes it.
    connection->setIntroduction(gearbase::selectors::initialize, {linkWords().appVersion, mmiProvider_, sysProvider_});
    connection->setExportedInterface(sharedmodel::interfaceForGearbaseDelegate());
    connection->setExportedObject(
        exportedGearbaseDelegate(std::static_pointer_cast<gearbase::GearbaseDelegate>(shared_from_this())));
    connection->resume();
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }

    // A failed message, or a connection that broke while replies were outstanding:
    // every request pending on this connection fails, on the main queue (those
    // sent on a newer one stay pending, however late this error comes). A service
    // that could not be reached is tried again.
    auto proxy =
        connection->remoteObjectProxyWithErrorHandler([weak, generation](const platform::archive::ErrorObject& error) {
            if (platform::archive::errorIs(error, platform::xpc::ConnectionError::serviceUnavailable))
                if (auto self = weak.lock()) self->linkFailed(generation, "it could not be reached or started");
            platform::dispatch::mainQueue()->async([weak, generation, error] {
                if (auto self = weak.lock())
                    self->failRequestsOf(generation, withLostPeerPayload(Peer::deviceService, error));
            });
        });
    auto source = std::make_shared<GearbaseRemote>(std::move(proxy));
    configureLink(source, generation);
    source->initialize(linkWords().appVersion, mmiProvider_, sysProvider_);
}

void Gearkeeper::closeServiceConnection() {
    std::shared_ptr<platform::xpc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        linkClosed_ = true;
        connection = connection_;
    }
    if (connection) connection->invalidate();
}

bool Gearkeeper::isCurrentLink(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation == connectionGeneration_;
}

void Gearkeeper::linkFailed(std::uint64_t generation, std::string_view why) {
    std::function<void()> unreachable;
    bool first = false;
    std::optional<std::chrono::milliseconds> wait;
    {
        std::lock_guard lock(mutex_);
        if (generation != connectionGeneration_ || linkClosed_) return;  // an older connection's, or closed
        first = !unreached_.exchange(true);
        if (first) unreachable = serviceUnreachableHandler_;
        if (!relinkPending_) {
            relinkPending_ = true;
            wait = relinkBackoff_.next();
        }
    }
    if (first)
        log(fmt::format("{}: the device service cannot be reached ({}); it is tried again, at longer intervals, "
                        "until it answers",
                        softphoneName_, why),
            kLinkScope, sharedmodel::logs::warning);
    if (unreachable) unreachable();
    if (!wait) return;
    relinkQueue_->asyncAfter(*wait, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->relink();
    });
}

void Gearkeeper::relink() {
    std::shared_ptr<platform::xpc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        relinkPending_ = false;
        if (linkClosed_) return;
        connection = connection_;
    }
    if (!connection || connection->isInvalidated()) {
        connect();
    } else if (!unreached_) {
        return;  // it answered meanwhile
    } else if (!connection->peerCredentials()) {
        // No link: the next message makes one.
        if (auto source = dataSource()) source->initialize(linkWords().appVersion, mmiProvider_, sysProvider_);
    }
    // An answer shows that the link holds; a failure makes the next try.
    if (auto source = dataSource()) {
        source->devicesLite([weak = weak_from_this()](auto, auto) {
            if (auto self = weak.lock()) self->serviceAnswered();
        });
    }
}

void Gearkeeper::serviceRestarted() {
    std::function<void()> restarted;
    {
        std::lock_guard lock(mutex_);
        restarted = serviceRestartHandler_;
    }
    if (restarted) restarted();
}

void Gearkeeper::serviceAnswered() {
    if (!unreached_.load(std::memory_order_relaxed) || !unreached_.exchange(false)) return;
    {
        std::lock_guard lock(mutex_);
        relinkBackoff_.reset();
    }
    log(fmt::format("{}: the device service answers again", softphoneName_), kLinkScope, sharedmodel::logs::info);
    serviceRestarted();
}

}  // namespace gearkeeper
