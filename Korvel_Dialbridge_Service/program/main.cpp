// The softphone connection service. Started on demand by the helper agent's
// softphone controller; admits only the helper agent that the main bundle's
// information names ("HelperExecutable"), installed beside it or, in the build
// tree, in a folder of its own name beside the service's folder.
#include "Korvel_Dialbridge_Service/AvayaConnectionServiceDelegate.h"
#include "Platform/CommandLine/CommandLine.h"
#include "Platform/ProcessInfo/Executable.h"
#include "SharedModel/MainAppInfo.h"

int main(int argc, char** argv) {
    platform::commandline::Parser parser(
        "Korvel_Dialbridge_Service",
        "The softphone connection service: connects the helper agent to the softphone. The agent\n"
        "starts it on demand; it admits only that agent.");
    if (auto exit = parser.parse(argc, argv)) return *exit;
    dialbridge::AvayaConnectionServiceDelegate::Options options;
    const std::string helper = sharedmodel::MainAppBundle::mainAppBundle().infoValueForKey("HelperExecutable");
    if (auto self = platform::processinfo::ownExecutable())
        options.allowedPeers = platform::processinfo::programPlaces(self->parent_path(), helper);
    return dialbridge::runService(std::move(options));
}
