/*
 * Forwards one request to the shared dispatch table, and joins the results and the error the
 * target answers with into a single value list before the caller's reply sees them.
 */
#include "Korvel_Pelmora_Helper/GearbaseRelay.h"

#include "SharedModel/GearbaseInterface.h"

namespace pelmorahelper {

bool relayGearbaseRequest(gearbase::Gearbase& target, std::string_view selector, const platform::xpc::Values& arguments,
                          std::function<void(platform::xpc::Values)> reply) {
    return sharedmodel::gearbaseRequests().dispatch(
        target, selector, arguments,
        [reply = std::move(reply)](platform::xpc::Values results, gearbase::OptionalError error) {
            reply(sharedmodel::requests::replyValues(std::move(results), error));
        });
}

}  // namespace pelmorahelper
