// The connection to the softphone connection service.
#include "Dialkeeper/Dialkeeper.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/DialbridgeXpc.h"

namespace dialkeeper {

void Dialkeeper::connectToService() {
    std::weak_ptr<Dialkeeper> weak = weak_from_this();
    auto disconnected = [weak] {
        if (auto self = weak.lock()) self->setDisconnected();
    };
    std::shared_ptr<platform::xpc::Connection> connection;
    try {
        connection = platform::xpc::Connection::toService(options_.serviceName);
    } catch (const std::invalid_argument&) {
        // A name no service can have (the empty one included) reaches no service:
        // the connection is made, and every message fails, under a name that
        // cannot exist.
        connection = platform::xpc::Connection::toService("-");
    }
    connection->setInterruptionHandler([weak, disconnected] {
        disconnected();
        // The service process ended; it starts again with this message.
        if (auto self = weak.lock())
            if (self->service_) self->service_->initialize();
    });
    connection->setInvalidationHandler(disconnected);
    connection->setRemoteObjectInterface(sharedmodel::dialbridgeServiceInterface());
    connection->setExportedInterface(sharedmodel::interfaceForAvayaClient());
    // Held weakly by what the connection exports, so the connection does not keep
    // the controller alive.
    connection->setExportedObject(sharedmodel::exportedAvayaClient(weak));
    connection->resume();
    connection_ = connection;
    service_ = sharedmodel::dialbridgeServiceProxy(connection->remoteObjectProxyWithErrorHandler(
        [disconnected](const platform::archive::ErrorObject&) { disconnected(); }));
    if (service_) service_->initialize();
}

}  // namespace dialkeeper
