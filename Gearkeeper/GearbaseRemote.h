// `Gearbase` over a local-IPC remote proxy: each request of
// Gearbase/GearbaseRequests.def becomes its selector of `interfaceForGearbase()`
// with the arguments in slot order, and the reply values come back typed
// (`sharedmodel::requests::Request<M>::invoke`). Replies run on the connection's queue; when the connection
// fails, the proxy's error handler runs instead of the reply. Any thread.
#pragma once

#include <memory>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Xpc/Connection.h"

namespace gearkeeper {

class GearbaseRemote final : public gearbase::Gearbase {
public:
    explicit GearbaseRemote(std::shared_ptr<platform::xpc::RemoteProxy> proxy);

    const std::shared_ptr<platform::xpc::RemoteProxy>& proxy() const { return proxy_; }

    // The delegate is a property of the local side and never crosses.
    std::shared_ptr<gearbase::GearbaseDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<gearbase::GearbaseDelegate>) override {}

#include "Gearbase/GearbaseRequestOverrides.inc"

private:
    std::shared_ptr<platform::xpc::RemoteProxy> proxy_;
};

// The exported object of a client connection: the six event selectors of
// `interfaceForGearbaseDelegate()`, passed to `receiver` while it lives.
std::shared_ptr<platform::xpc::ExportedObject> exportedGearbaseDelegate(
    std::weak_ptr<gearbase::GearbaseDelegate> receiver);

}  // namespace gearkeeper
