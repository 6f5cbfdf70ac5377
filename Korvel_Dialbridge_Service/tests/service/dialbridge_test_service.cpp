// The softphone connection service as the tests run it: the same service, with the
// test executables (named at build time) as the admitted peers, ending when the
// process that started it has gone.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "DialbridgeTestPeers.h"
#include "Korvel_Dialbridge_Service/AvayaConnectionServiceDelegate.h"

int main() {
    std::thread([parent = ::getppid()] {
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::_Exit(0);
    }).detach();
    dialbridge::AvayaConnectionServiceDelegate::Options options;
    std::istringstream peers(DIALBRIDGE_TEST_PEERS);
    for (std::string peer; std::getline(peers, peer, ';');) options.allowedPeers.emplace_back(peer);
    return dialbridge::runService(std::move(options));
}
