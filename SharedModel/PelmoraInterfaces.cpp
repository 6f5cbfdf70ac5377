/*
 * Builds the two IPC interfaces between agent and main application, each by extending a Gearbase
 * method list with the link's own methods. Each is built on the first call and shared by later
 * callers.
 */
#include "SharedModel/PelmoraInterfaces.h"

#include <vector>

#include "SharedModel/GearbaseInterface.h"

namespace sharedmodel {

using platform::xpc::Interface;
using platform::xpc::Method;
using platform::xpc::Slot;

namespace {

std::shared_ptr<const Interface> makeHelperApp() {
    // A local copy, so the appended methods do not alter the shared Gearbase interface.
    std::vector<Method> methods = interfaceForGearbase()->methods();
    methods.push_back(Method::oneWay(kUpdateUISelector, {}));
    methods.push_back(Method::oneWay(kCheckForFirmwareUpdatesSelector, {}));
    methods.push_back(Method::oneWay(kCheckForConfigurationUpdatesSelector, {}));
    // The only method added here that answers: no arguments, one string back.
    methods.push_back(Method::withReply(kCheckForConfigurationUpdatesWithReplySelector, {}, {Slot::string()}));
    return Interface::make("PelmoraHelper", std::move(methods));
}

std::shared_ptr<const Interface> makeMainApp() {
    // The delegate events come first, keeping their order; the link's own notices follow them.
    std::vector<Method> methods = interfaceForGearbaseDelegate()->methods();
    methods.push_back(Method::oneWay(kGoToWithSelector, {Slot::string(), Slot::string()}));
    methods.push_back(Method::oneWay(kDeviceServiceDidRestartSelector, {}));
    methods.push_back(Method::oneWay(kDeviceServiceUnreachableSelector, {}));
    return Interface::make("Pelmora", std::move(methods));
}

}  // namespace

std::shared_ptr<const Interface> interfaceForHelperApp() {
    // Initialisation of a local static is thread-safe, so simultaneous first callers get the same
    // object.
    static const auto interface = makeHelperApp();
    return interface;
}

std::shared_ptr<const Interface> interfaceForMainApp() {
    static const auto interface = makeMainApp();
    return interface;
}

}  // namespace sharedmodel
