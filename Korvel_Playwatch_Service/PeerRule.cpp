/*
 * Resolves the helper name found in the bundle to its candidate executable paths; refusing
 * unusable names is left to `programPlaces`.
 */
#include "Korvel_Playwatch_Service/PeerRule.h"

#include "Platform/ProcessInfo/Executable.h"

namespace playwatch {

std::vector<std::filesystem::path> helperAgentExecutables(const std::filesystem::path& serviceFolder,
                                                          const sharedmodel::MainAppBundle& bundle) {
    return platform::processinfo::programPlaces(serviceFolder, bundle.infoValueForKey(kHelperProductNameKey));
}

}  // namespace playwatch
