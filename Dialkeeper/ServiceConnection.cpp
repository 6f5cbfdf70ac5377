// The connection to the softphone connection service.
#include <algorithm>

#include "Dialkeeper/Dialkeeper.h"
#include "Dialkeeper/DialkeeperLog.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/DialbridgeXpc.h"

namespace dialkeeper {

void Dialkeeper::connectToService() {
    std::weak_ptr<Dialkeeper> weak = weak_from_this();
    // Every handler below runs on the connection's queue, where the connection
    // also links: the flag is written before a later link's service can write its
    // own state.
    auto disconnected = [weak] {
        if (auto self = weak.lock()) self->setDisconnected();
    };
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
    connection->setInterruptionHandler([weak, disconnected] {
        disconnected();
        // The service process ended; it starts again with this message.
        if (auto self = weak.lock()) {
            self->nextRetryDelay_ = self->options_.serviceRetryDelay;  // it had been reached
            if (self->service_) self->service_->initialize();
        }
    });
    connection->setInvalidationHandler(disconnected);
    connection->setRemoteObjectInterface(sharedmodel::dialbridgeServiceInterface());
    connection->setExportedInterface(sharedmodel::interfaceForAvayaClient());
    // Held weakly by what the connection exports, so the connection does not keep
    // the controller alive.
    connection->setExportedObject(sharedmodel::exportedAvayaClient(weak));
    nextRetryDelay_ = options_.serviceRetryDelay;
    connection->resume();
    connection_ = connection;
    service_ = sharedmodel::dialbridgeServiceProxy(connection->remoteObjectProxyWithErrorHandler(
        [weak, disconnected, reachable](const platform::archive::ErrorObject& error) {
            disconnected();
            if (!reachable) return;
            if (auto self = weak.lock()) self->retryIfUnreachable(error);
        }));
    if (service_) service_->initialize();
}

void Dialkeeper::retryIfUnreachable(const platform::archive::ErrorObject& error) {
    // Only a service that could not be reached or started is tried again: an
    // interrupted one is started again by the interruption handler's `initialize`,
    // and an invalid connection stays so.
    if (!platform::archive::errorIs(error, platform::xpc::ConnectionError::serviceUnavailable)) return;
    if (retryScheduled_ || !connection_ || connection_->isInvalidated()) return;
    retryScheduled_ = true;
    const double delay = nextRetryDelay_;
    nextRetryDelay_ = std::min(nextRetryDelay_ * 2, options_.maxServiceRetryDelay);
    logLine(0, "Connection service unreachable: `initialize` again in {} s", delay);
    std::weak_ptr<Dialkeeper> weak = weak_from_this();
    connection_->queue()->asyncAfter(platform::dispatch::seconds(delay), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->retryScheduled_ = false;
        if (self->connection_->isInvalidated()) return;
        if (self->connection_->peerCredentials()) {
            // Linked meanwhile, by another message.
            self->nextRetryDelay_ = self->options_.serviceRetryDelay;
            return;
        }
        if (self->service_) self->service_->initialize();
    });
}

}  // namespace dialkeeper
