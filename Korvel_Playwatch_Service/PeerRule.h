// Which processes may talk to the media player state service: processes of the
// same user whose executable is the helper agent (platform::xpc::executablePeerCheck).
#pragma once

#include <filesystem>
#include <vector>

#include "SharedModel/MainAppInfo.h"

namespace playwatch {

// The bundle key naming the helper agent's executable.
inline constexpr std::string_view kHelperProductNameKey = "PELMORA_HELPER_PRODUCT_NAME";

// Where the helper agent's executable `<name>` lies for a service whose executable
// is in `serviceFolder`: beside it (installed) and in its own folder one level up
// (build tree). Empty when the bundle names no helper.
std::vector<std::filesystem::path> helperAgentExecutables(const std::filesystem::path& serviceFolder,
                                                          const sharedmodel::MainAppBundle& bundle);

}  // namespace playwatch
