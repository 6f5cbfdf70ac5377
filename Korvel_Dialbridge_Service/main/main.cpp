// The softphone connection service. Started on demand by the helper agent's
// softphone controller; admits only the helper agent that the main bundle's
// information names ("HelperExecutable"), installed beside it or, in the build
// tree, in a folder of its own name beside the service's folder.
#include <unistd.h>

#include <filesystem>

#include "Korvel_Dialbridge_Service/AvayaConnectionServiceDelegate.h"
#include "Platform/Xpc/Listener.h"
#include "SharedModel/MainAppInfo.h"

int main() {
    dialbridge::AvayaConnectionServiceDelegate::Options options;
    const std::string helper = sharedmodel::MainAppBundle::mainAppBundle().infoValueForKey("HelperExecutable");
    auto self = platform::xpc::executableOf(::getpid());
    if (self && !helper.empty()) {
        const auto folder = self->parent_path();
        options.allowedPeers.push_back(folder / helper);
        options.allowedPeers.push_back(folder.parent_path() / helper / helper);
    }
    return dialbridge::runService(std::move(options));
}
