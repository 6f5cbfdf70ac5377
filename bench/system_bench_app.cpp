// The system benchmark's stand-in for the main application. It is laid out as the
// main executable of a bundle of its own (see bench/CMakeLists.txt), so the agent
// admits it as it admits the application: it starts the agent as a login item,
// links its `Gearkeeper` to the agent as the application does, and times
// `Gearbase::device(deviceId, completion)` requests from that `Gearkeeper` through the agent and the device
// service to the first base and back.
//
//   Korvel_Pelmora [--seconds N]   (default 3)
//
// Prints one line of figures (see round_trips.h) on standard output; errors on
// standard error, exit status 1.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "Gearkeeper/GearbaseRemote.h"
#include "Platform/LoginItems/LoginItems.h"
#include "SharedModel/PelmoraInterfaces.h"
#include "demo_service_common.h"
#include "round_trips.h"

int main(int argc, char** argv) {
    double seconds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);

    std::thread mainThread([] { platform::dispatch::runMain(); });
    const auto& bundle = sharedmodel::MainAppBundle::mainAppBundle();
    auto keeper = gearkeeper::Gearkeeper::shared();
    platform::loginitems::XdgLoginItems loginItems;
    platform::archive::ErrorObject error;
    auto connection = platform::loginitems::loginItemConnectionNamed(
        bundle.infoValueForKey(sharedmodel::MainAppBundle::kHelperProductNameKey), true, &error, loginItems,
        sharedmodel::MainAppBundle::mainAppBundlePath());
    int status = 1;
    if (!connection) {
        std::fprintf(stderr, "system_bench_app: the agent cannot be started: %s\n", error.description().c_str());
    } else {
        connection->setRemoteObjectInterface(sharedmodel::interfaceForHelperApp());
        connection->setExportedInterface(sharedmodel::interfaceForMainApp());
        connection->setExportedObject(
            gearkeeper::exportedGearbaseDelegate(std::static_pointer_cast<gearbase::GearbaseDelegate>(keeper)));
        connection->resume();
        auto proxy = connection->remoteObjectProxyWithErrorHandler([](const platform::archive::ErrorObject& e) {
            std::fprintf(stderr, "system_bench_app: agent error: %s\n", e.description().c_str());
        });
        keeper->configure(std::make_shared<gearkeeper::GearbaseRemote>(proxy));

        if (!bench::waitForBases(*keeper, 1)) {
            std::fprintf(stderr, "system_bench_app: no base reached through the agent\n");
        } else {
            auto deviceId = bench::devicesLite(*keeper).front()->deviceId();
            auto figures = bench::timeRoundTrips([&] { return bench::deviceRequest(*keeper, deviceId) != nullptr; },
                                                 std::chrono::duration<double>(seconds));
            if (figures) {
                std::printf("%s\n", figures->line().c_str());
                std::fflush(stdout);
                status = 0;
            } else {
                std::fprintf(stderr, "system_bench_app: a device request failed\n");
            }
        }
        keeper->configure(nullptr);
        connection->invalidate();
    }
    platform::dispatch::stopMain();
    mainThread.join();
    return status;
}
