// The IPC forms of the softphone link's two protocols (SharedModel/DialbridgeInterfaces.h):
// their interfaces, typed proxies that send through a remote proxy, and exported
// objects that hand received messages to a typed receiver.
//
// A typed proxy's `sendEvent` reply runs on the connection's queue; when the
// connection fails instead, the remote proxy's error handler runs and the reply
// does not. Exported objects hold their receiver weakly and run on the
// connection's queue.
#pragma once

#include <memory>

#include "Platform/Xpc/Connection.h"
#include "Platform/Xpc/Interface.h"
#include "SharedModel/DialbridgeInterfaces.h"

namespace sharedmodel {

// The IPC interface of `DialbridgeService`.
std::shared_ptr<const platform::xpc::Interface> dialbridgeServiceInterface();
// `interfaceForAvayaClient`: the `AvayaEquinoxConnectionDelegate` interface; its
// call lists admit `AvayaEquinoxCall` records only.
std::shared_ptr<const platform::xpc::Interface> interfaceForAvayaClient();

std::shared_ptr<DialbridgeService> dialbridgeServiceProxy(std::shared_ptr<platform::xpc::RemoteProxy> proxy);
std::shared_ptr<AvayaEquinoxConnectionDelegate> avayaClientProxy(std::shared_ptr<platform::xpc::RemoteProxy> proxy);

std::shared_ptr<platform::xpc::ExportedObject> exportedDialbridgeService(std::weak_ptr<DialbridgeService> receiver);
std::shared_ptr<platform::xpc::ExportedObject> exportedAvayaClient(
    std::weak_ptr<AvayaEquinoxConnectionDelegate> receiver);

}  // namespace sharedmodel
