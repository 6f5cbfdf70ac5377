// One device request from a `Gearkeeper` through the device service process to an
// emulated base and back (`Gearbase::device(deviceId, completion)`, which reads the base's device
// information), beside raw Unix-socket round trips of the same payload in the
// same run: the archived request argument out, the archived reply record back.
//
// The device request crosses two hops: the client to the service process (IPC)
// and the service to the base (the HID link, in the demo process on the virtual
// backend). The raw baseline crosses two hops as well: this process to a relay
// child, the relay to an echo grandchild, and back. The per-hop overhead ratio is
// the device request's time over the raw two-hop round trip's (goal: at most 2).
// The one-hop raw round trip is shown beside it.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "Platform/Archive/Archive.h"
#include "demo_service_common.h"
#include "raw_peer.h"

namespace {

using bench::forkPeer;

std::shared_ptr<gearkeeper::Gearkeeper> keeper;
std::shared_ptr<gearbase::DeviceID> deviceId;
std::vector<std::uint8_t> requestPayload;
int oneHopFd = -1;
int twoHopFd = -1;

void BM_GearkeeperDeviceRequest(benchmark::State& state) {
    std::shared_ptr<gearbase::Device> device;
    for (auto _ : state) device = bench::deviceRequest(*keeper, deviceId);
    if (!device) state.SkipWithError("the device request failed");
}

void rawRoundTrips(benchmark::State& state, int fd) {
    std::vector<std::uint8_t> reply;
    for (auto _ : state) bench::rawRoundTrip(fd, requestPayload, reply);
}
void BM_RawOneHop(benchmark::State& state) { rawRoundTrips(state, oneHopFd); }
void BM_RawTwoHops(benchmark::State& state) { rawRoundTrips(state, twoHopFd); }

// Device requests take milliseconds; a fixed minimum time keeps the run short.
BENCHMARK(BM_GearkeeperDeviceRequest)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RawOneHop)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawTwoHops)->UseRealTime()->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nsPerIteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (auto& r : runs)
            if (r.iterations > 0 && !r.error_occurred) nsPerIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double of(const std::string& prefix) const {
        for (const auto& [name, ns] : nsPerIteration)
            if (name.rfind(prefix, 0) == 0) return ns;
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<pid_t> children;
    {
        bench::DemoService service({KORVEL_DEMO_SERVICE, 1});
        keeper = service.connectedClient(1);
        auto list = bench::devicesLite(*keeper);
        deviceId = list.front()->deviceId();

        // The payloads of the device request: its argument and its reply record.
        requestPayload = platform::archive::archivedData(*deviceId);
        auto device = bench::deviceRequest(*keeper, deviceId);
        if (!device) {
            std::fprintf(stderr, "the first device request failed\n");
            return 1;
        }
        const std::size_t replySize = platform::archive::archivedData(*device).size();
        std::printf("payload: request %zu bytes, reply %zu bytes\n", requestPayload.size(), replySize);

        oneHopFd = bench::forkEchoPeer(replySize, children);
        twoHopFd = forkPeer(
            [replySize](int fd) {
                std::vector<pid_t> grandchildren;
                const int next = bench::forkEchoPeer(replySize, grandchildren);
                bench::relay(fd, next);
                ::close(next);
                for (pid_t p : grandchildren) ::waitpid(p, nullptr, 0);
            },
            children);

        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double request = reporter.of("BM_GearkeeperDeviceRequest");
        const double oneHop = reporter.of("BM_RawOneHop");
        const double twoHops = reporter.of("BM_RawTwoHops");
        if (request > 0 && oneHop > 0 && twoHops > 0) {
            std::printf("device request %.1f us; raw round trip: one hop %.1f us, two hops %.1f us\n", request / 1000,
                        oneHop / 1000, twoHops / 1000);
            std::printf("per-hop overhead ratio (device request / raw two-hop round trip) = %.2f (goal: at most 2.00) %s\n",
                        request / twoHops, request / twoHops <= 2.0 ? "met" : "NOT met");
            std::printf("device request / raw one-hop round trip = %.2f\n", request / oneHop);
        }
        benchmark::Shutdown();
        keeper.reset();
    }
    ::close(oneHopFd);
    ::close(twoHopFd);
    for (pid_t p : children) ::waitpid(p, nullptr, 0);
    return 0;
}
