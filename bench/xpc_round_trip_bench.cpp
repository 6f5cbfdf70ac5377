// Round trips between two processes through Platform/Xpc, beside two anchors
// with the same bytes in the same run: a raw Unix-socket round trip (the
// invocation's and the reply's IPC frames, to a forked echo peer) and one D-Bus
// method call through a private dbus-daemon (see dbus_anchor.h). Two payloads: a
// small text echoed, and 4 KiB answered.
//
// Short interleaved rounds: each round times every path for a few round trips,
// in an order that turns each round, so a busy spell of the machine falls on all
// of them; each round gives the ratios of its medians, and the bench prints the
// median and the range of the rounds.
//
//   xpc_round_trip_bench [--rounds N] [--round-trips N]   (default 20 and 200)
//
// The Xpc peer is this executable itself, started on demand as the service
// "xpc_round_trip_bench" (found next to the client's executable).

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Wire.h"
#include "Platform/Xpc/Xpc.h"
#include "dbus_anchor.h"
#include "raw_peer.h"
#include "round_trips.h"

namespace {

using namespace platform::xpc;

constexpr const char* kServiceName = "xpc_round_trip_bench";
constexpr std::size_t kLarge = 4096;

std::shared_ptr<const Interface> benchInterface() {
    static auto i =
        Interface::make("XpcBench", {
                                        Method::withReply("echo:reply:", {Slot::string()}, {Slot::string()}),
                                        Method::withReply("bytesOfSize:reply:", {Slot::int64()}, {Slot::bytes()}),
                                        Method::withReply("pidWithReply:", {}, {Slot::int64()}),
                                    });
    return i;
}

// ---- the Xpc service (this executable, started by the client) ----------------------

class BenchService : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        auto table = std::make_shared<MethodTable>();
        table->on("echo:reply:", [](Invocation& i) { i.reply({*i.arguments.string(0)}); })
            .on("bytesOfSize:reply:",
                [](Invocation& i) { i.reply({Bytes(static_cast<std::size_t>(i.arguments.int64(0)), 0x5A)}); })
            .on("pidWithReply:", [](Invocation& i) { i.reply({int64_t{::getpid()}}); });
        c->setExportedInterface(benchInterface());
        c->setExportedObject(table);
        c->resume();
        return true;
    }
};

int runService() {
    std::thread([parent = ::getppid()] {
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::_Exit(0);
    }).detach();
    auto listener = Listener::serviceListener();
    listener->setDelegate(std::make_shared<BenchService>());
    listener->resume();
    platform::dispatch::runMain();
    return 0;
}

// ---- one payload's three paths ------------------------------------------------------------

// The bytes an invocation and its reply put on the IPC socket, without the frame
// length (the raw peer adds its own): the request's, and the reply's size.
std::pair<std::vector<std::uint8_t>, std::size_t> frames(const std::string& selector, const Values& arguments,
                                                         const Values& results) {
    auto request = wire::encodeFrame({wire::MessageKind::invocation, 1, selector, wire::archiveValues(arguments)});
    request.erase(request.begin(), request.begin() + wire::kFrameHeaderSize);
    const auto reply = wire::encodeFrame({wire::MessageKind::reply, 1, "", wire::archiveValues(results)});
    return {request, reply.size() - wire::kFrameHeaderSize};
}

struct Payload {
    std::string name;
    std::vector<std::uint8_t> request;
    std::size_t replySize = 0;
    std::function<bool()> xpcCall;
    int rawFd = -1;
    std::unique_ptr<bench::DbusAnchor> anchor;
};

enum Path { raw, dbus, xpc, pathCount };
constexpr const char* kPathNames[pathCount] = {"raw socket", "D-Bus call", "IPC call"};

}  // namespace

int main(int argc, char** argv) {
    if (const char* name = std::getenv(kServiceNameVariable); name && std::string(name) == kServiceName)
        return runService();
    if (auto status = bench::DbusAnchor::peerMain(argc, argv)) return *status;
    int rounds = 20, roundTrips = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
        else if (arg == "--round-trips") roundTrips = std::stoi(argv[i + 1]);
    }
    if (rounds <= 0 || roundTrips <= 0) {
        std::fprintf(stderr, "usage: xpc_round_trip_bench [--rounds N] [--round-trips N]\n");
        return 2;
    }

    // A private runtime folder, so the benchmark's service never meets a real one.
    std::string pattern = (std::filesystem::temp_directory_path() / "xpc-bench-XXXXXX").string();
    const std::filesystem::path runtime = ::mkdtemp(pattern.data());
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    auto connection = Connection::toService(kServiceName);
    connection->setRemoteObjectInterface(benchInterface());
    connection->resume();
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler([](const platform::archive::ErrorObject& e) {
        std::fprintf(stderr, "xpc error: %s\n", e.description().c_str());
        std::exit(1);
    });
    int64_t servicePid = 0;
    proxy->invoke("pidWithReply:", {}, [&](Values v) { servicePid = v.int64(0); });

    std::vector<pid_t> children;
    std::vector<Payload> payloads(2);
    {
        auto& small = payloads[0];
        small.name = "small";
        std::tie(small.request, small.replySize) =
            frames("echo:reply:", Values{std::string("ping")}, Values{std::string("ping")});
        small.xpcCall = [&proxy] {
            std::string answer;
            proxy->invoke("echo:reply:", {std::string("ping")}, [&](Values v) { answer = *v.string(0); });
            return answer == "ping";
        };
        auto& large = payloads[1];
        large.name = "4 KiB";
        std::tie(large.request, large.replySize) =
            frames("bytesOfSize:reply:", Values{int64_t{kLarge}}, Values{Bytes(kLarge, 0x5A)});
        large.xpcCall = [&proxy] {
            std::size_t size = 0;
            proxy->invoke("bytesOfSize:reply:", {int64_t{kLarge}}, [&](Values v) { size = v.bytes(0)->size(); });
            return size == kLarge;
        };
    }
    for (auto& p : payloads) {
        p.rawFd = bench::forkEchoPeer(p.replySize, children);
        std::string why;
        p.anchor = bench::DbusAnchor::start(p.replySize,
                                            runtime / ("dbus-peer-" + std::to_string(p.replySize) + ".log"), &why);
        if (!p.anchor) {
            std::fprintf(stderr, "no D-Bus anchor: %s\n", why.c_str());
            return 1;
        }
        std::printf(
            "%s: request %zu bytes, reply %zu bytes (the IPC frames; the same bytes on the raw socket and as "
            "the D-Bus call's byte arrays)\n",
            p.name.c_str(), p.request.size(), p.replySize);
    }

    // Per payload and round: the three medians.
    std::vector<std::vector<std::array<double, pathCount>>> medians(payloads.size());
    std::vector<std::uint8_t> reply;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t n = 0; n < payloads.size(); ++n) {
            auto& p = payloads[n];
            std::array<double, pathCount> m{};
            for (int k = 0; k < pathCount; ++k) {
                const int path = (r + k) % pathCount;
                std::optional<bench::RoundTrips> figures;
                const auto count = static_cast<std::size_t>(roundTrips);
                if (path == raw)
                    figures = bench::timeCount([&] { return bench::rawRoundTrip(p.rawFd, p.request, reply); }, count);
                else if (path == dbus)
                    figures = bench::timeCount([&] { return p.anchor->call(p.request, reply); }, count);
                else figures = bench::timeCount(p.xpcCall, count);
                if (!figures) {
                    std::fprintf(stderr, "%s: the %s failed\n", p.name.c_str(), kPathNames[path]);
                    return 1;
                }
                m[static_cast<std::size_t>(path)] = figures->medianUs;
            }
            medians[n].push_back(m);
        }
    }

    auto text = [](const bench::Spread& s, const char* unit) {
        return fmt::format("{:.2f}{} [{:.2f}-{:.2f}]", s.median, unit, s.low, s.high);
    };
    for (std::size_t n = 0; n < payloads.size(); ++n) {
        std::printf("\n%s, %d rounds of %d round trips per path (medians in us)\n", payloads[n].name.c_str(), rounds,
                    roundTrips);
        std::printf("  round | %10s %10s %10s | IPC / raw  IPC / D-Bus  D-Bus / raw\n", kPathNames[0], kPathNames[1],
                    kPathNames[2]);
        std::array<std::vector<double>, pathCount> perPath;
        std::vector<double> xpcToRaw, xpcToDbus, dbusToRaw;
        for (std::size_t r = 0; r < medians[n].size(); ++r) {
            const auto& m = medians[n][r];
            for (std::size_t k = 0; k < pathCount; ++k) perPath[k].push_back(m[k]);
            xpcToRaw.push_back(m[xpc] / m[raw]);
            xpcToDbus.push_back(m[xpc] / m[dbus]);
            dbusToRaw.push_back(m[dbus] / m[raw]);
            std::printf("  %5zu | %10.1f %10.1f %10.1f | %8.2fx %10.2fx %10.2fx\n", r + 1, m[raw], m[dbus], m[xpc],
                        xpcToRaw.back(), xpcToDbus.back(), dbusToRaw.back());
        }
        for (std::size_t k = 0; k < pathCount; ++k)
            std::printf("  %-12s %s\n", kPathNames[k], text(bench::Spread::of(perPath[k]), " us").c_str());
        const auto below = std::count_if(xpcToDbus.begin(), xpcToDbus.end(), [](double x) { return x < 1; });
        std::printf("  IPC call / raw round trip   %s (goal: at most 2.00x)\n",
                    text(bench::Spread::of(xpcToRaw), "x").c_str());
        std::printf("  IPC call / D-Bus call       %s (below 1 in %ld of %zu rounds)\n",
                    text(bench::Spread::of(xpcToDbus), "x").c_str(), static_cast<long>(below), xpcToDbus.size());
        std::printf("  D-Bus call / raw round trip %s\n", text(bench::Spread::of(dbusToRaw), "x").c_str());
    }

    for (auto& p : payloads) {
        ::close(p.rawFd);
        p.anchor.reset();
    }
    proxy.reset();
    connection->invalidate();
    connection.reset();
    if (servicePid > 0) ::kill(static_cast<pid_t>(servicePid), SIGTERM);
    for (pid_t p : children) ::waitpid(p, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
    return 0;
}
