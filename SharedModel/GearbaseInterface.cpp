/*
 * Builds the IPC interfaces of the two data-source protocols by expanding the .def lists, so a row
 * added there needs no edit here. The request interface comes from the same table that dispatches
 * requests, while the delegate's interface is assembled separately from the event rows.
 */
#include "SharedModel/GearbaseInterface.h"

#include "Gearbase/GearbaseProtocols.h"

namespace sharedmodel {

using gearbase::Gearbase;
using platform::xpc::Interface;
using platform::xpc::Method;
using platform::xpc::Slot;

// The macro ignores the `parameters` column: each row is made from the member pointer, whose type
// already carries the argument types.
const requests::RequestTable<Gearbase>& gearbaseRequests() {
    using namespace gearbase::requestflags;
    // Never destroyed: a request still answered on a pool thread while the process
    // ends reads its row after static objects are gone.
    static const auto* table = new requests::RequestTable<Gearbase>("Gearbase", {
#define KORVEL_GEARBASE_REQUEST(method, selector, label, parameters, flags) \
    requests::row<&Gearbase::method>(selector, label, flags),
#include "Gearbase/GearbaseRequests.def"
#undef KORVEL_GEARBASE_REQUEST
                                                                                });
    return *table;
}

namespace {

std::shared_ptr<const Interface> makeGearbaseDelegate() {
    // Each event row expands to one method followed by a comma; the comma after the last is
    // allowed in a braced list.
    return Interface::make("GearbaseDelegate", {
#define KORVEL_GEARBASE_EVENT(method, selector, record) Method::oneWay(selector, {Slot::object<gearbase::record>()}),
#include "Gearbase/GearbaseEvents.def"
#undef KORVEL_GEARBASE_EVENT
                                               });
}

}  // namespace

std::shared_ptr<const Interface> interfaceForGearbase() { return gearbaseRequests().interface(); }

std::shared_ptr<const Interface> interfaceForGearbaseDelegate() {
    static const auto interface = makeGearbaseDelegate();
    return interface;
}

}  // namespace sharedmodel
