// What peers that hold connections open cost the device service, and whether its
// clients are served meanwhile: the demo build as its own process with one
// emulated base, and four peer processes (this program again, `--peer`) with 64
// connections each (the service's cap per process; 256 in all, its cap):
//
//   half-frames  each connection holds 1 MiB - 1 byte of a frame of the largest
//                size, and connects again as soon as the service closes it;
//   idle         each connection sends nothing and stays.
//
// Meanwhile, once a second, a fresh client (a new connection of this process)
// and a client that connected before the peers (as the agent does) each ask for
// the device list, within 5 s. Prints the service's RSS before, its peak
// (VmHWM) and after the peers ended, its CPU time meanwhile, and how many
// requests were answered.
//
//   connection_bounds_bench [--scenario half-frames|idle|both] [--seconds N]
//                           [--service PATH]
//
// `--service` runs another build of the demo service (an earlier one, to compare).
// The fresh clients and the sampling run on threads of their own; each peer
// process serves its 64 sockets with poll on its main thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Xpc.h"
#include "SharedModel/GearbaseInterface.h"
#include "demo_service_common.h"
#include "proc_stats.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPeers = 4;
constexpr int kConnectionsPerPeer = 64;
constexpr std::uint32_t kFrameLength = 1u << 20;  // the service's cap of one message
constexpr std::size_t kHeldBytes = kFrameLength - 1;

// ---- a peer process --------------------------------------------------------------

volatile sig_atomic_t gStop = 0;

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Holds its connections until SIGTERM; prints how often the service closed one.
int runPeer(const std::string& socketPath, bool halfFrames) {
    ::signal(SIGTERM, [](int) { gStop = 1; });
    // The frame: its length, then bytes of its message, all but the last bytes.
    std::vector<std::uint8_t> frame(kHeldBytes, 'h');
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kFrameLength >> (24 - 8 * i));
    frame[4] = 1;  // an invocation
    struct Link {
        int fd = -1;
        std::size_t sent = 0;
        // The first bytes the service sent: a refusal, or the service's events.
        std::uint8_t head[5] = {};
        std::size_t headBytes = 0;
        Clock::time_point retry{};
        bool refused() const { return headBytes == sizeof head && head[4] == 4; }
    };
    std::vector<Link> links(kConnectionsPerPeer);
    long closed = 0;
    long refused = 0;
    std::vector<pollfd> pfds;
    std::vector<std::uint8_t> scratch(4096);
    while (!gStop) {
        const auto now = Clock::now();
        for (auto& link : links) {
            if (link.fd >= 0 || now < link.retry) continue;
            link = Link{};
            link.fd = connectTo(socketPath);
            link.retry = now + 100ms;
        }
        pfds.clear();
        for (auto& link : links) {
            short events = POLLIN;
            if (halfFrames && link.fd >= 0 && link.sent < frame.size()) events |= POLLOUT;
            pfds.push_back(pollfd{link.fd, events, 0});
        }
        ::poll(pfds.data(), pfds.size(), 100);
        for (std::size_t i = 0; i < links.size(); ++i) {
            auto& link = links[i];
            if (link.fd < 0) continue;
            if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(link.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
                if (n > 0) {
                    for (ssize_t k = 0; k < n && link.headBytes < sizeof link.head; ++k)
                        link.head[link.headBytes++] = scratch[static_cast<std::size_t>(k)];
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(link.fd);
                    link.fd = -1;
                    // A refused connection tries again a little later, a closed one at once.
                    link.retry = link.refused() ? Clock::now() + 100ms : Clock::now();
                    ++(link.refused() ? refused : closed);
                    continue;
                }
            }
            if (pfds[i].revents & POLLOUT) {
                const ssize_t n =
                    ::send(link.fd, frame.data() + link.sent, frame.size() - link.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) link.sent += static_cast<std::size_t>(n);
            }
        }
    }
    std::printf("  peer %d: the service closed %ld of its connections and refused %ld\n", static_cast<int>(::getpid()),
                closed, refused);
    return 0;
}

// ---- the measuring process -----------------------------------------------------

pid_t spawnPeer(const std::string& socketPath, bool halfFrames) {
    std::string self = "/proc/self/exe";
    std::string mode = halfFrames ? "half-frames" : "idle";
    std::string flag = "--peer";
    std::vector<char*> argv{self.data(), flag.data(), mode.data(), const_cast<char*>(socketPath.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// One device-list request on `connection` within 5 s: whether it was answered.
bool asks(const std::shared_ptr<platform::xpc::Connection>& connection) {
    auto done = std::make_shared<platform::dispatch::Semaphore>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    connection->remoteObjectProxyWithErrorHandler([done](const platform::archive::ErrorObject&) { done->signal(); })
        ->invoke("devicesLiteWithCompletion:", {}, [done, answered](platform::xpc::Values) {
            *answered = true;
            done->signal();
        });
    done->waitFor(5s);
    return *answered;
}

// A client of the device service; the service's events are taken and dropped.
std::shared_ptr<platform::xpc::Connection> client(const std::string& service) {
    auto c = platform::xpc::Connection::toService(service);
    c->setExportedInterface(sharedmodel::interfaceForGearbaseDelegate());
    c->setExportedObject(std::make_shared<platform::xpc::MethodTable>());
    c->setRemoteObjectInterface(sharedmodel::interfaceForGearbase());
    c->resume();
    return c;
}

double megabytes(long long kilobytes) { return static_cast<double>(kilobytes) / 1024.0; }

void runScenario(const std::string& executable, bool halfFrames, int seconds) {
    const std::string service = "korvel_bench_bounds";
    bench::DemoProcess::Options options;
    bench::PrivateFolders folders("korvel-bounds");
    options.executable = executable;
    options.serviceName = service;
    options.log = folders.root() / "service.log";
    bench::DemoProcess demo(options);
    const std::string socketPath = (folders.runtime() / "korvel-xpc" / service).string();

    auto agent = client(service);
    if (!asks(agent)) {
        std::fprintf(stderr, "the demo service does not answer\n");
        return;
    }
    std::this_thread::sleep_for(2s);
    const long long before = bench::statusKilobytes(demo.pid(), "VmRSS");

    std::printf("%s: %d peer processes x %d connections, %d s\n",
                halfFrames ? "half frames (1 MiB - 1 byte of a 1 MiB frame each)" : "idle connections", kPeers,
                kConnectionsPerPeer, seconds);
    std::fflush(stdout);
    const double cpuBefore = bench::processCpuSeconds(demo.pid());
    const auto start = Clock::now();
    std::vector<pid_t> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(spawnPeer(socketPath, halfFrames));
    int freshAnswered = 0;
    int agentAnswered = 0;
    int rounds = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // The peers' connections first.
    std::this_thread::sleep_for(2s);
    while (Clock::now() < end) {
        const auto next = Clock::now() + 1s;
        auto fresh = client(service);
        freshAnswered += asks(fresh) ? 1 : 0;
        fresh->invalidate();
        agentAnswered += asks(agent) ? 1 : 0;
        ++rounds;
        std::this_thread::sleep_until(next);
    }
    const long long peak = bench::statusKilobytes(demo.pid(), "VmHWM");
    const long long during = bench::statusKilobytes(demo.pid(), "VmRSS");
    const double cpu = bench::processCpuSeconds(demo.pid()) - cpuBefore;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (pid_t pid : peers) ::kill(pid, SIGTERM);
    for (pid_t pid : peers) ::waitpid(pid, nullptr, 0);
    std::fflush(stdout);
    std::this_thread::sleep_for(3s);
    const long long after3 = bench::statusKilobytes(demo.pid(), "VmRSS");
    std::this_thread::sleep_for(7s);
    const long long after10 = bench::statusKilobytes(demo.pid(), "VmRSS");
    const bool agentAfter = asks(agent);
    std::printf(
        "  service RSS: before %.1f MB, peak %.1f MB, at the end %.1f MB, 3 s after the peers %.1f MB, "
        "10 s after %.1f MB\n",
        megabytes(before), megabytes(peak), megabytes(during), megabytes(after3), megabytes(after10));
    std::printf("  service CPU meanwhile: %.1f s in %.1f s (%.0f %% of one core)\n", cpu, elapsed,
                100.0 * cpu / elapsed);
    std::printf("  fresh clients answered: %d of %d; the earlier client: %d of %d (and %s after)\n", freshAnswered,
                rounds, agentAnswered, rounds, agentAfter ? "answered" : "NOT answered");
    agent->invalidate();
    demo.stop();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--peer") return runPeer(argv[3], std::string(argv[2]) == "half-frames");
    std::string scenario = "both";
    std::string executable = KORVEL_DEMO_SERVICE;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--scenario") scenario = argv[i + 1];
        else if (option == "--seconds") seconds = std::stoi(argv[i + 1]);
        else if (option == "--service") executable = argv[i + 1];
    }
    if (seconds <= 0 || (scenario != "both" && scenario != "half-frames" && scenario != "idle")) {
        std::fprintf(stderr,
                     "usage: connection_bounds_bench [--scenario half-frames|idle|both] [--seconds N] "
                     "[--service PATH]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("device service %s\n", executable.c_str());
    std::fflush(stdout);
    if (scenario != "idle") runScenario(executable, true, seconds);
    std::fflush(stdout);
    if (scenario != "half-frames") runScenario(executable, false, seconds);
    return 0;
}
