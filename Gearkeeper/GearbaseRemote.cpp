/*
 * Carries typed calls over a local-IPC link in both directions. Outgoing, each entry of
 * GearbaseRequests.def becomes a method that hands its arguments and selector to the request
 * template, which sends them through the held proxy. Incoming, a method table ties each selector
 * of GearbaseEvents.def to a call on the delegate, with the event's record as argument 0.
 */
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
    auto on = [&](std::string_view selector, auto deliver) {
        // Only a weak reference is captured, so the table does not keep the delegate alive: once
        // it is gone, events are dropped silently.
        table->on(std::string(selector), [receiver, deliver](platform::xpc::Invocation& invocation) {
            if (auto r = receiver.lock()) deliver(*r, invocation.arguments);
        });
    };
    using D = gearbase::GearbaseDelegate;
#define KORVEL_GEARBASE_EVENT(method, selector, record) \
    on(selector, [](D& r, const Values& v) { r.method(v.object<gearbase::record>(0)); });
#include "Gearbase/GearbaseEvents.def"
#undef KORVEL_GEARBASE_EVENT
    return table;
}

}  // namespace gearkeeper
