#include "Gearkeeper/LostPeer.h"

#include <array>
#include <string>
#include <string_view>

#include "Gearbase/GearbaseError.h"
#include "Platform/Xpc/Connection.h"

namespace gearkeeper {

namespace {

struct Row {
    Peer peer;
    platform::xpc::ConnectionError error;
    std::string_view type;
    std::string_view words;
};

// The process ended while the request waited; the connection starts it again
// with the next message. The device service ended our link, or could not be
// reached or started: the controller makes its links again until one holds.
constexpr std::array kRows{
    Row{Peer::deviceService, platform::xpc::ConnectionError::interrupted, "ERROR_SERVICE_STOPPED",
        "The device service stopped; trying again"},
    Row{Peer::deviceService, platform::xpc::ConnectionError::invalidated, "ERROR_SERVICE_UNREACHABLE",
        "The device service cannot be reached; trying again"},
    Row{Peer::deviceService, platform::xpc::ConnectionError::serviceUnavailable, "ERROR_SERVICE_UNREACHABLE",
        "The device service cannot be reached; trying again"},
    Row{Peer::helperAgent, platform::xpc::ConnectionError::interrupted, "ERROR_HELPER_STOPPED",
        "The helper stopped; trying again"},
};

}  // namespace

platform::archive::ErrorObject withLostPeerPayload(Peer peer, platform::archive::ErrorObject error) {
    using Text = gearbase::GearbaseErrorText;
    if (error.userInfo.contains(Text::type)) return error;
    for (const auto& row : kRows) {
        if (row.peer != peer || !platform::archive::errorIs(error, row.error)) continue;
        for (auto& [key, value] : gearbase::payloadOf(row.type, row.words)) error.userInfo[key] = std::move(value);
        return error;
    }
    return error;
}

}  // namespace gearkeeper
