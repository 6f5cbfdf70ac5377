#include "Gearkeeper/GearbaseRemote.h"

#include "SharedModel/RequestTable.h"

namespace gearkeeper {

using platform::xpc::Values;

GearbaseRemote::GearbaseRemote(std::shared_ptr<platform::xpc::RemoteProxy> proxy) : proxy_(std::move(proxy)) {}

#define KORVEL_GEARBASE_REQUEST(method, selector, label, parameters, flags)                                       \
    void GearbaseRemote::method(KORVEL_REQUEST_PARAMETERS parameters) {                                           \
        sharedmodel::requests::Request<&gearbase::Gearbase::method>::invoke(*proxy_, selector,                    \
                                                                            KORVEL_REQUEST_ARGUMENTS parameters); \
    }
#include "Gearbase/GearbaseRequests.def"
#undef KORVEL_GEARBASE_REQUEST

std::shared_ptr<platform::xpc::ExportedObject> exportedGearbaseDelegate(
    std::weak_ptr<gearbase::GearbaseDelegate> receiver) {
    auto table = std::make_shared<platform::xpc::MethodTable>();
    auto on = [&](const char* selector, auto deliver) {
        table->on(selector, [receiver, deliver](platform::xpc::Invocation& invocation) {
            if (auto r = receiver.lock()) deliver(*r, invocation.arguments);
        });
    };
    using D = gearbase::GearbaseDelegate;
    on("configMessageDidReceive:",
       [](D& r, const Values& v) { r.configMessageDidReceive(v.object<gearbase::DeviceConfigMessage>(0)); });
    on("callControlMessageDidReceive:",
       [](D& r, const Values& v) { r.callControlMessageDidReceive(v.object<gearbase::DeviceCallControlMessage>(0)); });
    on("updateStatusMessageDidReceive:", [](D& r, const Values& v) {
        r.updateStatusMessageDidReceive(v.object<gearbase::DeviceUpdateStatusMessage>(0));
    });
    on("deviceStatusDidChange:",
       [](D& r, const Values& v) { r.deviceStatusDidChange(v.object<gearbase::USBDeviceStatusEvent>(0)); });
    on("deviceDidInsert:", [](D& r, const Values& v) { r.deviceDidInsert(v.object<gearbase::USBDeviceEvent>(0)); });
    on("deviceDidRemove:", [](D& r, const Values& v) { r.deviceDidRemove(v.object<gearbase::USBDeviceEvent>(0)); });
    return table;
}

}  // namespace gearkeeper
