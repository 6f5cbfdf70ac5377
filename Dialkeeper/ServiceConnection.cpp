// The connection to the softphone connection service, kept up.
//
// The connection links with its first message, and, after the service process
// ended or closed the link (an interruption), with the `initialize` the
// interruption handler sends. When a link fails otherwise, the controller makes
// the next one itself after a back-off (`linkFailed`, `relink`):
// - the service ended the connection (it refused the link, say because it was
//   full): the connection is dead for good, and a new one is made, which sends
//   `initialize` first and exports the controller again;
// - the service could not be reached or started: the connection stays usable,
//   and `initialize` is sent again on it.
// Handlers of a connection that has been replaced change nothing.
#include "Dialkeeper/Dialkeeper.h"
#include "Dialkeeper/DialkeeperLog.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/DialbridgeXpc.h"

namespace dialkeeper {

void Dialkeeper::connectToService() {
    std::weak_ptr<Dialkeeper> weak = weak_from_this();
    std::shared_ptr<platform::xpc::Connection> connection;
    bool reachable = true;
    try {
        connection = platform::xpc::Connection::toService(options_.serviceName, options_.connection);
    } catch (const std::invalid_argument&) {
        // A name no service can have (the empty one included) reaches no service:
        // the connection is made, and every message fails, under a name that
        // cannot exist; it is not tried again.
        connection = platform::xpc::Connection::toService("-", options_.connection);
        reachable = false;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(linkMutex_);
        if (closed_) return;
        generation = ++linkGeneration_;
    }
    // Every handler below runs on the connection's queue, where the connection
    // also links: the flag is written before a later link's service can write its
    // own state (a new connection is made only after the handler that saw the
    // failure has run).
    auto disconnected = [weak] {
        if (auto self = weak.lock()) self->setDisconnected();
    };
    connection->setRemoteObjectInterface(sharedmodel::dialbridgeServiceInterface());
    connection->setExportedInterface(sharedmodel::interfaceForAvayaClient());
    // Held weakly by what the connection exports, so the connection does not keep
    // the controller alive.
    connection->setExportedObject(sharedmodel::exportedAvayaClient(weak));
    auto service = sharedmodel::dialbridgeServiceProxy(connection->remoteObjectProxyWithErrorHandler(
        [weak, disconnected, reachable, generation](const platform::archive::ErrorObject& error) {
            disconnected();
            if (!reachable) return;
            // An interrupted service is started again by the interruption
            // handler's `initialize`; an ended connection by its invalidation
            // handler.
            if (!platform::archive::errorIs(error, platform::xpc::ConnectionError::serviceUnavailable)) return;
            if (auto self = weak.lock()) self->linkFailed(generation, false);
        }));
    // The connection's own service, held weakly (the service holds the
    // connection): once a newer connection replaced this one, its handlers send
    // nothing to the newer one.
    std::weak_ptr<sharedmodel::DialbridgeService> ownService = service;
    connection->setInterruptionHandler([weak, disconnected, generation, ownService] {
        disconnected();
        // The service process ended or closed the link; this message links
        // again (and starts the service when it does not run).
        if (auto self = weak.lock()) {
            self->linkHeld(generation);  // it had been reached
            if (auto service = ownService.lock()) service->initialize();
        }
    });
    connection->setInvalidationHandler([weak, disconnected, generation, reachable] {
        disconnected();
        if (!reachable) return;
        if (auto self = weak.lock()) self->linkFailed(generation, true);
    });
    connection->resume();
    // The link begins with `initialize`: it is sent before the connection is
    // published, so no other message can come first.
    if (service) service->initialize();
    {
        std::lock_guard lock(linkMutex_);
        if (generation != linkGeneration_) return;  // replaced meanwhile
        connection_ = connection;
        service_ = service;
    }
}

std::shared_ptr<platform::xpc::Connection> Dialkeeper::connection() const {
    std::lock_guard lock(linkMutex_);
    return connection_;
}

std::shared_ptr<sharedmodel::DialbridgeService> Dialkeeper::service() const {
    std::lock_guard lock(linkMutex_);
    return service_;
}

void Dialkeeper::closeServiceConnection() {
    std::shared_ptr<platform::xpc::Connection> connection;
    {
        std::lock_guard lock(linkMutex_);
        closed_ = true;
        connection = connection_;
    }
    if (connection) connection->invalidate();
}

void Dialkeeper::linkHeld(std::uint64_t generation) {
    bool failedBefore = false;
    {
        std::lock_guard lock(linkMutex_);
        if (generation != linkGeneration_) return;
        relinkBackoff_.reset();
        failedBefore = std::exchange(relinkFailing_, false);
    }
    if (failedBefore) logLine(0, "Connection service answers again");
}

void Dialkeeper::serviceAnswered() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(linkMutex_);
        generation = linkGeneration_;
    }
    linkHeld(generation);
}

void Dialkeeper::linkFailed(std::uint64_t generation, bool ended) {
    std::chrono::milliseconds wait{0};
    bool failedBefore = false;
    {
        std::lock_guard lock(linkMutex_);
        if (closed_ || generation != linkGeneration_ || relinkScheduled_) return;
        relinkScheduled_ = true;
        wait = relinkBackoff_.next();
        failedBefore = std::exchange(relinkFailing_, true);
    }
    const double seconds = std::chrono::duration<double>(wait).count();
    // Said when the failures begin; each further try is a debug line.
    const auto text = ended ? fmt::format("Connection service ended the link: a new one in {} s", seconds)
                            : fmt::format("Connection service unreachable: `initialize` again in {} s", seconds);
    if (failedBefore) sharedmodel::Log(text, sharedmodel::LogsScope{0}, sharedmodel::logs::debug);
    else logLine(0, text);
    platform::dispatch::globalAsyncAfter(wait, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->relink();
    });
}

void Dialkeeper::relink() {
    std::shared_ptr<platform::xpc::Connection> connection;
    std::shared_ptr<sharedmodel::DialbridgeService> service;
    {
        std::lock_guard lock(linkMutex_);
        relinkScheduled_ = false;
        if (closed_) return;
        connection = connection_;
        service = service_;
    }
    if (connection->isInvalidated()) {
        connectToService();
    } else if (connection->peerCredentials()) {
        // Linked meanwhile, by another message.
        serviceAnswered();
    } else if (service) {
        service->initialize();
    }
}

}  // namespace dialkeeper
