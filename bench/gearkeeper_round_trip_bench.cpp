// One device request from a `Gearkeeper` through the device service process to an
// emulated base and back (`Gearbase::device(deviceId, completion)`, which reads the base's device
// information), beside anchors with the same bytes in the same run (the
// invocation's and the reply's IPC frames, see request_frames.h): raw Unix-socket
// round trips over one hop and over two (this process to a relay child, the relay
// to an echo grandchild, and back), and one D-Bus method call through a private
// dbus-daemon (see dbus_anchor.h).
//
// The device request crosses two hops: the client to the service process (IPC)
// and the service to the base (the HID link, in the demo process on the virtual
// backend). The per-hop ratio is the device request's time over the raw two-hop
// round trip's (goal: at most 2).
//
// Short interleaved rounds: each round times every path for a few requests, in an
// order that turns each round; each round gives the ratios of its medians, and the
// bench prints the median and the range of the rounds.
//
//   gearkeeper_round_trip_bench [--rounds N] [--round-requests N]   (default 20 and 100)
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dbus_anchor.h"
#include "demo_service_common.h"
#include "raw_peer.h"
#include "request_frames.h"
#include "round_trips.h"

namespace {

enum Path { request, oneHop, twoHops, dbus, pathCount };
constexpr const char* kPathNames[pathCount] = {"device request", "raw one hop", "raw two hops", "D-Bus call"};

std::string spreadText(const bench::Spread& s, const char* unit) {
    return fmt::format("{:.2f}{} [{:.2f}-{:.2f}]", s.median, unit, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = bench::DbusAnchor::peerMain(argc, argv)) return *status;
    int rounds = 20, roundRequests = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
        else if (arg == "--round-requests") roundRequests = std::stoi(argv[i + 1]);
    }
    if (rounds <= 0 || roundRequests <= 0) {
        std::fprintf(stderr, "usage: gearkeeper_round_trip_bench [--rounds N] [--round-requests N]\n");
        return 2;
    }
    std::vector<pid_t> children;
    std::vector<std::array<double, pathCount>> medians;
    {
        bench::DemoService service({KORVEL_DEMO_SERVICE, 1});
        auto keeper = service.connectedClient(1);
        auto deviceId = bench::devicesLite(*keeper).front()->deviceId();
        auto device = bench::deviceRequest(*keeper, deviceId);
        if (!device) {
            std::fprintf(stderr, "the first device request failed\n");
            return 1;
        }
        const auto frames = bench::deviceRequestFrames(deviceId, device);
        const auto& requestBytes = frames.first;
        const std::size_t replySize = frames.second;
        std::printf(
            "payload: request %zu bytes, reply %zu bytes (the IPC frames; the same bytes on the raw sockets "
            "and as the D-Bus call's byte arrays)\n",
            requestBytes.size(), replySize);

        const int oneHopFd = bench::forkEchoPeer(replySize, children);
        const int twoHopFd = bench::forkPeer(
            [replySize](int fd) {
                std::vector<pid_t> grandchildren;
                const int next = bench::forkEchoPeer(replySize, grandchildren);
                bench::relay(fd, next);
                ::close(next);
                for (pid_t p : grandchildren) ::waitpid(p, nullptr, 0);
            },
            children);
        std::string why;
        auto anchor = bench::DbusAnchor::start(replySize, service.folders().root() / "dbus-peer.log", &why);
        if (!anchor) {
            std::fprintf(stderr, "no D-Bus anchor: %s\n", why.c_str());
            return 1;
        }
        std::vector<std::uint8_t> reply;
        const std::array<std::function<bool()>, pathCount> once{
            [&] { return bench::deviceRequest(*keeper, deviceId) != nullptr; },
            [&] { return bench::rawRoundTrip(oneHopFd, requestBytes, reply); },
            [&] { return bench::rawRoundTrip(twoHopFd, requestBytes, reply); },
            [&] { return anchor->call(requestBytes, reply); },
        };
        for (int r = 0; r < rounds; ++r) {
            std::array<double, pathCount> m{};
            for (int k = 0; k < pathCount; ++k) {
                const int path = (r + k) % pathCount;
                auto figures =
                    bench::timeCount(once[static_cast<std::size_t>(path)], static_cast<std::size_t>(roundRequests));
                if (!figures) {
                    std::fprintf(stderr, "round %d: the %s failed\n", r + 1, kPathNames[path]);
                    return 1;
                }
                m[static_cast<std::size_t>(path)] = figures->medianUs;
            }
            medians.push_back(m);
        }
        ::close(oneHopFd);
        ::close(twoHopFd);
    }
    for (pid_t p : children) ::waitpid(p, nullptr, 0);

    std::printf("\n%d rounds of %d requests per path (medians in us)\n", rounds, roundRequests);
    std::printf("  round | %14s %12s %12s %10s | per hop (request / raw two hops)  request / D-Bus\n", kPathNames[0],
                kPathNames[1], kPathNames[2], kPathNames[3]);
    std::array<std::vector<double>, pathCount> perPath;
    std::vector<double> perHop, toDbus, toOneHop;
    for (std::size_t r = 0; r < medians.size(); ++r) {
        const auto& m = medians[r];
        for (std::size_t k = 0; k < pathCount; ++k) perPath[k].push_back(m[k]);
        perHop.push_back(m[request] / m[twoHops]);
        toDbus.push_back(m[request] / m[dbus]);
        toOneHop.push_back(m[request] / m[oneHop]);
        std::printf("  %5zu | %14.1f %12.1f %12.1f %10.1f | %10.2f %22.2f\n", r + 1, m[request], m[oneHop], m[twoHops],
                    m[dbus], perHop.back(), toDbus.back());
    }
    for (std::size_t k = 0; k < pathCount; ++k)
        std::printf("  %-16s %s\n", kPathNames[k], spreadText(bench::Spread::of(perPath[k]), " us").c_str());
    const auto hop = bench::Spread::of(perHop);
    std::printf("  per-hop ratio (device request / raw two-hop round trip) %s (goal: at most 2.00) %s\n",
                spreadText(hop, "").c_str(), hop.median <= 2.0 ? "met" : "NOT met");
    std::printf("  device request / raw one-hop round trip %s\n", spreadText(bench::Spread::of(toOneHop), "").c_str());
    std::printf("  device request / D-Bus call %s\n", spreadText(bench::Spread::of(toDbus), "").c_str());
    return 0;
}
