// What peers that hold connections open cost the device service, and whether its
// clients are served meanwhile: the demo build as its own process with one
// emulated base, and peer processes (this program again, `--peer`) that hold 64
// connections each (the service's cap per process):
//
//   half-frames   four peers (256 connections in all, the service's cap); each
//                 connection holds 1 MiB - 1 byte of a frame of the largest
//                 size, and connects again as soon as the service closes it;
//   idle          four peers; each connection sends nothing and stays;
//   initialized   four peers; each connection sends its initialize (70 bytes)
//                 and nothing more, and connects again when the service closes it;
//   verify-flood  one peer; each connection sends its initialize and asks for the
//                 verification of a 64 MiB firmware file (about a second of the
//                 service's work each), and asks again as soon as it is answered.
//
// Meanwhile, once a second, a fresh client (a new connection of this process)
// and a client that connected before the peers (as the agent does) each ask for
// the device list, within 5 s (30 s in the last two). Prints the service's RSS
// before, its peak (VmHWM) and after the peers ended, its CPU time meanwhile, how
// many requests were answered and in what time.
//
//   connection_bounds_bench [--scenario half-frames|idle|initialized|verify-flood|both|all]
//                           [--seconds N] [--service PATH]
//
// `both` runs the first two, `all` all four (the default). `--service` runs
// another build of the demo service (an earlier one, to compare). The fresh
// clients and the sampling run on threads of their own; each peer process serves
// its 64 sockets with poll on its main thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/TestSupport/FrameKinds.h"
#include "Platform/Xpc/Wire.h"
#include "Platform/Xpc/Xpc.h"
#include "SharedModel/GearbaseInterface.h"
#include "demo_service_common.h"
#include "proc_stats.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnectionsPerPeer = 64;
constexpr std::uint32_t kFrameLength = 1u << 20;  // the service's cap of one message
constexpr std::size_t kHeldBytes = kFrameLength - 1;
constexpr std::size_t kFloodFileBytes = 64u << 20;

enum class Load { halfFrames, idle, initialized, verifyFlood };

struct Scenario {
    const char* name;
    Load load;
    int peers;
    std::chrono::seconds answerWait;
    const char* title;
};

constexpr Scenario kScenarios[] = {
    {"half-frames", Load::halfFrames, 4, 5s, "half frames (1 MiB - 1 byte of a 1 MiB frame each)"},
    {"idle", Load::idle, 4, 5s, "idle connections (nothing sent)"},
    {"initialized", Load::initialized, 4, 30s, "idle connections that sent their initialize"},
    {"verify-flood", Load::verifyFlood, 1, 30s, "each connection verifying a 64 MiB file again and again"},
};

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

std::vector<std::uint8_t> initializeFrame() {
    return platform::xpc::wire::encodeFrame(
        platform::xpc::wire::MessageKind::oneWay, 0, "initializeWithVersion:mmiProvider:sysProvider:",
        platform::xpc::Values{std::string("1.0.0.0"), std::int64_t{81}, std::int64_t{81}});
}

std::vector<std::uint8_t> verifyFrame(const std::string& file) {
    return platform::xpc::wire::encodeFrame(
        platform::xpc::wire::MessageKind::invocation, 1,
        "verifyFirmwareAtURL:with:completion:", platform::xpc::Values{file, file + ".sig"});
}

// Holds its connections until SIGTERM; prints how often the service closed or
// refused one (and, flooding, how many of its requests were answered).
int runPeer(const std::string& socketPath, Load load, const std::string& file) {
    ::signal(SIGTERM, [](int) { gStop = 1; });
    // What each connection sends first, and again after each reply.
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> again;
    if (load == Load::halfFrames) {
        // The frame: its length, then bytes of its message, all but the last bytes.
        first.assign(kHeldBytes, 'h');
        for (int i = 0; i < 4; ++i)
            first[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kFrameLength >> (24 - 8 * i));
        first[4] = 1;  // an invocation
    } else if (load != Load::idle) {
        first = initializeFrame();
    }
    if (load == Load::verifyFlood) {
        again = verifyFrame(file);
        first.insert(first.end(), again.begin(), again.end());
    }
    struct Link {
        int fd = -1;
        std::size_t sent = 0;
        // The first bytes the service sent: a refusal, or the service's events.
        std::uint8_t head[5] = {};
        std::size_t headBytes = 0;
        platform::testsupport::FrameKinds frames;
        Clock::time_point retry{};
        bool refused() const { return headBytes == sizeof head && head[4] == 4; }
    };
    std::vector<Link> links(kConnectionsPerPeer);
    long closed = 0;
    long refused = 0;
    long replies = 0;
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
            if (link.fd >= 0 && link.sent < first.size()) events |= POLLOUT;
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
                    // Each reply is followed by the next request.
                    link.frames.take(scratch.data(), static_cast<std::size_t>(n), [&](auto kind) {
                        if (kind != platform::xpc::wire::MessageKind::reply) return;
                        ++replies;
                        if (!again.empty())
                            (void)::send(link.fd, again.data(), again.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    });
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
                    ::send(link.fd, first.data() + link.sent, first.size() - link.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) link.sent += static_cast<std::size_t>(n);
            }
        }
    }
    std::printf("  peer %d: the service closed %ld of its connections and refused %ld", static_cast<int>(::getpid()),
                closed, refused);
    if (load == Load::verifyFlood) std::printf("; %ld of its verifications answered", replies);
    std::printf("\n");
    return 0;
}

// ---- the measuring process -----------------------------------------------------

pid_t spawnPeer(const std::string& socketPath, const Scenario& scenario, const std::string& file) {
    std::string self = "/proc/self/exe";
    std::string mode = scenario.name;
    std::string flag = "--peer";
    std::vector<char*> argv{
        self.data(), flag.data(), mode.data(), const_cast<char*>(socketPath.c_str()), const_cast<char*>(file.c_str()),
        nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// One device-list request on `connection`, waited for at most `wait`: the time
// its answer took, none when it was not answered.
std::optional<double> asks(const std::shared_ptr<platform::xpc::Connection>& connection,
                           std::chrono::seconds wait = 5s) {
    auto done = std::make_shared<platform::dispatch::Semaphore>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const auto start = Clock::now();
    connection->remoteObjectProxyWithErrorHandler([done](const platform::archive::ErrorObject&) { done->signal(); })
        ->invoke("devicesLiteWithCompletion:", {}, [done, answered](platform::xpc::Values) {
            *answered = true;
            done->signal();
        });
    done->waitFor(wait);
    if (!*answered) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "k of n, median M ms, worst W ms" of the answer times (none: not answered).
std::string answered(const std::vector<std::optional<double>>& times) {
    std::vector<double> got;
    for (const auto& t : times)
        if (t) got.push_back(*t);
    std::string text = std::to_string(got.size()) + " of " + std::to_string(times.size());
    if (got.empty()) return text;
    std::sort(got.begin(), got.end());
    char figures[96];
    std::snprintf(figures, sizeof figures, ", answer time median %.0f ms, worst %.0f ms", got[got.size() / 2],
                  got.back());
    return text + figures;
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

void runScenario(const std::string& executable, const Scenario& scenario, int seconds) {
    const std::string service = "korvel_bench_bounds";
    bench::DemoProcess::Options options;
    bench::PrivateFolders folders("korvel-bounds");
    options.executable = executable;
    options.serviceName = service;
    options.log = folders.root() / "service.log";
    bench::DemoProcess demo(options);
    const std::string socketPath = (folders.runtime() / "korvel-xpc" / service).string();
    // The flood's firmware file (no firmware: its verification fails once the
    // service has read and copied it whole).
    std::string file;
    if (scenario.load == Load::verifyFlood) {
        file = (folders.root() / "large.fwu").string();
        std::ofstream out(file, std::ios::binary);
        const std::string block(1u << 20, 'f');
        for (std::size_t i = 0; i < kFloodFileBytes / block.size(); ++i) out << block;
        std::ofstream(file + ".sig") << "no signature";
    }

    auto agent = client(service);
    if (!asks(agent)) {
        std::fprintf(stderr, "the demo service does not answer\n");
        return;
    }
    std::this_thread::sleep_for(2s);
    const long long before = bench::statusKilobytes(demo.pid(), "VmRSS");

    std::printf("%s: %d peer process%s x %d connections, %d s\n", scenario.title, scenario.peers,
                scenario.peers == 1 ? "" : "es", kConnectionsPerPeer, seconds);
    std::fflush(stdout);
    const double cpuBefore = bench::processCpuSeconds(demo.pid());
    const auto start = Clock::now();
    std::vector<pid_t> peers;
    for (int i = 0; i < scenario.peers; ++i) peers.push_back(spawnPeer(socketPath, scenario, file));
    std::vector<std::optional<double>> fresh;
    std::vector<std::optional<double>> earlier;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // The peers' connections first.
    std::this_thread::sleep_for(2s);
    while (Clock::now() < end) {
        const auto next = Clock::now() + 1s;
        auto newcomer = client(service);
        fresh.push_back(asks(newcomer, scenario.answerWait));
        newcomer->invalidate();
        earlier.push_back(asks(agent, scenario.answerWait));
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
    const bool agentAfter = asks(agent, scenario.answerWait).has_value();
    std::printf(
        "  service RSS: before %.1f MB, peak %.1f MB, at the end %.1f MB, 3 s after the peers %.1f MB, "
        "10 s after %.1f MB\n",
        megabytes(before), megabytes(peak), megabytes(during), megabytes(after3), megabytes(after10));
    std::printf("  service CPU meanwhile: %.1f s in %.1f s (%.0f %% of one core)\n", cpu, elapsed,
                100.0 * cpu / elapsed);
    std::printf("  fresh clients answered: %s\n  the earlier client: %s (and %s after)\n", answered(fresh).c_str(),
                answered(earlier).c_str(), agentAfter ? "answered" : "NOT answered");
    agent->invalidate();
    demo.stop();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--peer") {
        for (const auto& scenario : kScenarios)
            if (argv[2] == std::string(scenario.name)) return runPeer(argv[3], scenario.load, argv[4]);
        return 2;
    }
    std::string chosen = "all";
    std::string executable = KORVEL_DEMO_SERVICE;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--scenario") chosen = argv[i + 1];
        else if (option == "--seconds") seconds = std::stoi(argv[i + 1]);
        else if (option == "--service") executable = argv[i + 1];
    }
    std::vector<const Scenario*> runs;
    for (const auto& scenario : kScenarios)
        if (chosen == "all" || chosen == scenario.name ||
            (chosen == "both" && (scenario.load == Load::halfFrames || scenario.load == Load::idle)))
            runs.push_back(&scenario);
    if (seconds <= 0 || runs.empty()) {
        std::fprintf(stderr,
                     "usage: connection_bounds_bench [--scenario half-frames|idle|initialized|verify-flood|both|all] "
                     "[--seconds N] [--service PATH]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("device service %s\n", executable.c_str());
    std::fflush(stdout);
    for (const auto* scenario : runs) {
        runScenario(executable, *scenario, seconds);
        std::fflush(stdout);
    }
    return 0;
}
