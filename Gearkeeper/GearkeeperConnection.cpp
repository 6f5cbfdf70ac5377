// The connection to the device service, made once at construction and kept for the
// instance's life.
//
// The connection's handlers hold the instance weakly (unlike a strong hold, this
// leaves no cycle between the instance and its connection; while the instance
// lives the behaviour is the same).
#include "Gearkeeper/Gearkeeper.h"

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
}  // namespace

void Gearkeeper::connect() {
    const std::string serviceName = bundle().infoValueForKey(kServiceNameKey);
    auto options = environment_.connection;
    if (options.executable.empty()) options.executable = bundle().infoValueForKey(kServiceProgramKey);
    std::shared_ptr<platform::xpc::Connection> connection;
    try {
        connection = platform::xpc::Connection::toService(serviceName, options);
    } catch (const std::invalid_argument&) {
        // No usable service name (an empty one included): no connection, no data
        // source, and every request fails at once.
        return;
    }
    std::weak_ptr<Gearkeeper> weak = weak_from_this();
    // The service ended; the next message starts it again, and this initialize is
    // that message. Then whoever shows the bases hears that they are to be read anew.
    connection->setInterruptionHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto source = self->dataSource())
            source->initialize(self->bundle().earlinkAppVersion(), self->mmiProvider_, self->sysProvider_);
        self->serviceRestarted();
    });
    connection->setInvalidationHandler([] {});
    connection->setRemoteObjectInterface(sharedmodel::interfaceForGearbase());
    // The service admits devices to a client by its provider numbers: every link
    // begins with them, also one made after a link that could not be made (no
    // interruption is told then), whichever request makes it.
    connection->setIntroduction(gearbase::selectors::initialize,
                                {bundle().earlinkAppVersion(), mmiProvider_, sysProvider_});
    connection->setExportedInterface(sharedmodel::interfaceForGearbaseDelegate());
    connection->setExportedObject(
        exportedGearbaseDelegate(std::static_pointer_cast<gearbase::GearbaseDelegate>(shared_from_this())));
    connection->resume();
    connection_ = connection;

    // A failed message, or a connection that broke while replies were outstanding:
    // every pending request fails, on the main queue. A service that could not be
    // reached is told as started once it answers (`serviceAnswered`).
    auto proxy = connection->remoteObjectProxyWithErrorHandler([weak](const platform::archive::ErrorObject& error) {
        if (platform::archive::errorIs(error, platform::xpc::ConnectionError::serviceUnavailable))
            if (auto self = weak.lock()) self->unreached_ = true;
        platform::dispatch::mainQueue()->async([weak, error] {
            if (auto self = weak.lock()) self->resetAllHandlers(withLostPeerPayload(Peer::deviceService, error));
        });
    });
    auto source = std::make_shared<GearbaseRemote>(std::move(proxy));
    configure(source);
    source->initialize(bundle().earlinkAppVersion(), mmiProvider_, sysProvider_);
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
    if (unreached_.load(std::memory_order_relaxed) && unreached_.exchange(false)) serviceRestarted();
}

}  // namespace gearkeeper
