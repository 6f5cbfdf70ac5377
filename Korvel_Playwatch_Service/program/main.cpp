// The media player state service: started on demand by the helper agent's audio
// state controller, it serves the players' combined state until the system ends it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Korvel_Playwatch_Service/ITunesServiceDelegate.h"
#include "Korvel_Playwatch_Service/PeerRule.h"
#include "Korvel_Playwatch_Service/SessionMediaPlayers.h"
#include "Platform/CommandLine/CommandLine.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/Xpc/Listener.h"
#include "Platform/Xpc/PeerCheck.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppInfo.h"

namespace {

// An empty list admits nobody, so a service that cannot find its own executable, or whose bundle
// names no helper, refuses every peer instead of admitting unknown ones.
std::vector<std::filesystem::path> admittedExecutables() {
#ifdef PLAYWATCH_PEER_EXECUTABLE
    return {PLAYWATCH_PEER_EXECUTABLE};
#else
    auto self = platform::processinfo::ownExecutable();
    if (!self) return {};
    return playwatch::helperAgentExecutables(self->parent_path(), sharedmodel::MainAppBundle::mainAppBundle());
#endif
}

}  // namespace

int main(int argc, char** argv) {
    platform::commandline::Parser parser(
        "Korvel_Playwatch_Service",
        "The media player state service: serves the combined playback state of the session's media\n"
        "players to the helper agent, which starts it on demand.");
    // A value here means that the command line alone settled the run; it becomes the exit code
    // before any thread or log starts.
    if (auto exit = parser.parse(argc, argv)) return *exit;
#ifdef PLAYWATCH_PEER_EXECUTABLE
    // Test builds end with the test that started them.
    std::thread([parent = ::getppid()] {
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The parent id changes when the parent dies; `_Exit` skips static destructors, whose
        // objects other threads may still use.
        std::_Exit(0);
    }).detach();
#endif
    // Comes before the delegate is made, because making it already logs.
    sharedmodel::Logger::shared().start();

    platform::mediaplayers::MprisMediaPlayers::Options mpris;
    std::chrono::milliseconds retry(5000);
#ifdef PLAYWATCH_PEER_EXECUTABLE
    // Test players answer from a loaded machine too; a bus that comes later is
    // found sooner.
    mpris.callTimeout = std::chrono::seconds(3);
    retry = std::chrono::milliseconds(100);
#endif
    // `mpris` is captured by value, since the lambda may run again at a later attempt.
    auto players = std::make_shared<playwatch::SessionMediaPlayers>(
        [mpris] { return std::make_shared<platform::mediaplayers::MprisMediaPlayers>(mpris); }, retry);
    auto delegate = playwatch::ITunesServiceDelegate::make(std::move(players));

    platform::xpc::ListenerOptions options;
    options.peerCheck = platform::xpc::executablePeerCheck(admittedExecutables());
    platform::xpc::endsWithItsLastClient(options, [] {
        sharedmodel::Log("No client left: the service ends", sharedmodel::LogsScope{0}, sharedmodel::logs::info);
    });
    // Declared outside the `try`, so that it outlives the set-up and stays alive while the main
    // queue runs.
    std::shared_ptr<platform::xpc::Listener> listener;
    try {
        listener = platform::xpc::Listener::serviceListener(std::move(options));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Korvel_Playwatch_Service: %s\n", e.what());
        return 1;
    }
    // The delegate is in place before `resume`, so that no connection arrives without one.
    listener->setDelegate(delegate);
    listener->resume();
    // Runs the main queue, on which the delegate polls and answers; until then work sent there
    // only waits.
    platform::dispatch::runMain();
    return 0;
}
