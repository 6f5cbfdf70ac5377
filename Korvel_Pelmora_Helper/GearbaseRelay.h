// Hands a `Gearbase` request that arrived over local IPC to a `Gearbase` object
// unchanged, and its answer back as the reply values of the same method: the
// results in reply-slot order followed by the error, exactly as the object
// delivered them (nothing looked into, nothing added). The requests and their
// slots are the rows of Gearbase/GearbaseRequests.def, served through the one
// dispatcher `sharedmodel::gearbaseRequests()` that the device service uses too.
#pragma once

#include <functional>
#include <string_view>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Xpc/Interface.h"

namespace pelmorahelper {

// Calls `target`'s request of `selector` with `arguments` and `reply` with its
// answer (once, on the thread the target answers on). One-way requests
// (`initializeWithVersion:mmiProvider:sysProvider:`) never reply. False when the
// selector is no `Gearbase` request; nothing is called then.
bool relayGearbaseRequest(gearbase::Gearbase& target, std::string_view selector, const platform::xpc::Values& arguments,
                          std::function<void(platform::xpc::Values)> reply);

}  // namespace pelmorahelper
