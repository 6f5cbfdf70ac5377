// The system benchmark's stand-in for the main application. It is laid out as the
// main executable of a bundle of its own (see bench/CMakeLists.txt), so the agent
// admits it as it admits the application: it starts the agent as a login item,
// links its `Gearkeeper` to the agent as the application does, and times
// `Gearbase::device(deviceId, completion)` requests from that `Gearkeeper` through the agent and the device
// service to the first base and back, in short rounds that the bench asks for, so
// that they interleave with its other paths.
//
//   Korvel_Pelmora --control SOCKET
//
// Prints "ready" on standard output once a base is reached, then serves one line
// per connection on the Unix socket SOCKET: "round N" answers the figures of N
// timed requests (see round_trips.h), "quit" answers "ok" and ends the program.
// Errors on standard error, exit status 1.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <functional>
#include <thread>

#include "Gearkeeper/GearbaseRemote.h"
#include "Platform/LoginItems/LoginItems.h"
#include "SharedModel/PelmoraInterfaces.h"
#include "demo_service_common.h"
#include "round_trips.h"

namespace {

// Serves the bench's lines on `path` until "quit" (see the top of this file).
void serve(const std::string& path, const std::function<std::string(std::size_t)>& round) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0) {
        std::fprintf(stderr, "system_bench_app: cannot listen on %s\n", path.c_str());
        ::close(listener);
        return;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (bool more = true; more;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
        std::string answer = "error";
        std::size_t count = 0;
        if (line == "quit") {
            answer = "ok";
            more = false;
        } else if (std::sscanf(line.c_str(), "round %zu", &count) == 1 && count > 0) {
            answer = round(count);
        }
        answer += '\n';
        (void)!::write(fd, answer.data(), answer.size());
        ::close(fd);
    }
    ::close(listener);
    ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string control;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--control") control = argv[i + 1];
    if (control.empty()) {
        std::fprintf(stderr, "usage: Korvel_Pelmora --control SOCKET\n");
        return 2;
    }

    std::thread mainThread([] { platform::dispatch::runMain(); });
    const auto& bundle = sharedmodel::MainAppBundle::mainAppBundle();
    auto keeper = gearkeeper::Gearkeeper::shared();
    platform::loginitems::XdgLoginItems loginItems;
    platform::archive::ErrorObject error;
    auto connection = platform::loginitems::loginItemConnectionNamed(
        bundle.infoValueForKey(sharedmodel::MainAppBundle::kHelperProductNameKey), true, &error, loginItems,
        sharedmodel::MainAppBundle::mainAppBundlePath(),
        platform::dispatch::Queue::onRunLoop("Pelmora.Helper", platform::dispatch::mainQueue()->runLoop()));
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
            status = 0;
            serve(control, [&](std::size_t count) -> std::string {
                auto figures =
                    bench::timeCount([&] { return bench::deviceRequest(*keeper, deviceId) != nullptr; }, count);
                if (figures) return figures->line();
                std::fprintf(stderr, "system_bench_app: a device request failed\n");
                status = 1;
                return "failed";
            });
        }
        keeper->configure(nullptr);
        connection->invalidate();
    }
    platform::dispatch::stopMain();
    mainThread.join();
    return status;
}
