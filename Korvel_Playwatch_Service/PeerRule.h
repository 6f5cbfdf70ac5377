// Which processes may talk to the media player state service: processes of the
// same user (the listener checks that) whose executable is the helper agent.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "Platform/Xpc/Connection.h"
#include "SharedModel/MainAppInfo.h"

namespace playwatch {

// The bundle key naming the helper agent's executable.
inline constexpr std::string_view kHelperProductNameKey = "PELMORA_HELPER_PRODUCT_NAME";

// Where the helper agent's executable `<name>` lies for a service whose executable
// is in `serviceFolder`: beside it (installed) and in its own folder one level up
// (build tree). Empty when the bundle names no helper.
std::vector<std::filesystem::path> helperAgentExecutables(const std::filesystem::path& serviceFolder,
                                                          const sharedmodel::MainAppBundle& bundle);

// Admits a peer whose executable (/proc/<pid>/exe) is one of `executables`
// (compared after resolving links). Runs on the listener's queue.
std::function<bool(const platform::xpc::PeerCredentials&)> executablePeerCheck(
    std::vector<std::filesystem::path> executables);

}  // namespace playwatch
