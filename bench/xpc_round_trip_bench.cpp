// Round trips between two processes through Platform/Xpc, beside raw Unix-socket
// round trips of the same payloads in the same run, and the ratio of the two.
//
// The Xpc peer is this executable itself, started on demand as the service
// "xpc_round_trip_bench" (found next to the client's executable); the raw peer is
// a forked child on a socket pair that answers length-prefixed requests.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Xpc.h"
#include "raw_peer.h"

namespace {

using namespace platform::xpc;

constexpr const char* kServiceName = "xpc_round_trip_bench";
constexpr std::size_t kLarge = 4096;

std::shared_ptr<const Interface> benchInterface() {
    static auto i = Interface::make("XpcBench", {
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

// ---- the raw peer ---------------------------------------------------------------------

using bench::readAll;
using bench::writeAll;

// Request: u32 body length, body = u32 reply size + text. Reply: u32 length + that
// many bytes (the text itself when the reply size is 0).
void rawServe(int fd) {
    std::vector<uint8_t> body, reply;
    for (;;) {
        uint32_t length;
        if (!readAll(fd, &length, 4)) return;
        body.resize(length);
        if (!readAll(fd, body.data(), length)) return;
        uint32_t replySize;
        std::memcpy(&replySize, body.data(), 4);
        reply.assign(4, 0);
        if (replySize == 0)
            reply.insert(reply.end(), body.begin() + 4, body.end());
        else
            reply.resize(4 + replySize, 0x5A);
        uint32_t replyLength = static_cast<uint32_t>(reply.size() - 4);
        std::memcpy(reply.data(), &replyLength, 4);
        if (!writeAll(fd, reply.data(), reply.size())) return;
    }
}

int rawFd = -1;
std::vector<pid_t> rawPeer;

void rawRoundTrip(uint32_t replySize, const std::string& text, std::vector<uint8_t>& in) {
    std::vector<uint8_t> out(8 + text.size());
    uint32_t length = static_cast<uint32_t>(4 + text.size());
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, &replySize, 4);
    std::memcpy(out.data() + 8, text.data(), text.size());
    writeAll(rawFd, out.data(), out.size());
    uint32_t replyLength;
    readAll(rawFd, &replyLength, 4);
    in.resize(replyLength);
    readAll(rawFd, in.data(), replyLength);
}

// ---- benchmarks -------------------------------------------------------------------------

std::shared_ptr<Connection> connection;
std::shared_ptr<RemoteProxy> proxy;

void BM_RawSmall(benchmark::State& state) {
    std::vector<uint8_t> in;
    for (auto _ : state) rawRoundTrip(0, "ping", in);
    if (in.size() != 4) state.SkipWithError("raw reply of the wrong size");
}
void BM_XpcSmall(benchmark::State& state) {
    std::string answer;
    for (auto _ : state)
        proxy->invoke("echo:reply:", {std::string("ping")}, [&](Values v) { answer = *v.string(0); });
    if (answer != "ping") state.SkipWithError("xpc reply is wrong");
}
void BM_Raw4KiB(benchmark::State& state) {
    std::vector<uint8_t> in;
    for (auto _ : state) rawRoundTrip(kLarge, "", in);
    if (in.size() != kLarge) state.SkipWithError("raw reply of the wrong size");
}
void BM_Xpc4KiB(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state)
        proxy->invoke("bytesOfSize:reply:", {int64_t{kLarge}}, [&](Values v) { size = v.bytes(0)->size(); });
    if (size != kLarge) state.SkipWithError("xpc reply of the wrong size");
}
BENCHMARK(BM_RawSmall);
BENCHMARK(BM_XpcSmall);
BENCHMARK(BM_Raw4KiB);
BENCHMARK(BM_Xpc4KiB);

// Keeps the time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nsPerIteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (auto& r : runs)
            if (r.iterations > 0) nsPerIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (const char* name = std::getenv(kServiceNameVariable); name && std::string(name) == kServiceName)
        return runService();

    // A private runtime folder, so the benchmark's service never meets a real one.
    std::string pattern = (std::filesystem::temp_directory_path() / "xpc-bench-XXXXXX").string();
    const std::filesystem::path runtime = ::mkdtemp(pattern.data());
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    rawFd = bench::forkPeer(rawServe, rawPeer);
    if (rawFd < 0) return 1;

    connection = Connection::toService(kServiceName);
    connection->setRemoteObjectInterface(benchInterface());
    connection->resume();
    proxy = connection->synchronousRemoteObjectProxyWithErrorHandler([](const platform::archive::ErrorObject& e) {
        std::fprintf(stderr, "xpc error: %s\n", e.description().c_str());
        std::exit(1);
    });
    int64_t servicePid = 0;
    proxy->invoke("pidWithReply:", {}, [&](Values v) { servicePid = v.int64(0); });

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* xpc, const char* raw) {
        auto x = reporter.nsPerIteration.find(xpc), r = reporter.nsPerIteration.find(raw);
        if (x == reporter.nsPerIteration.end() || r == reporter.nsPerIteration.end() || r->second <= 0) return;
        std::printf("%-12s xpc / raw round trip = %.2f (goal: at most 2.00)\n", xpc + 3, x->second / r->second);
    };
    ratio("BM_XpcSmall", "BM_RawSmall");
    ratio("BM_Xpc4KiB", "BM_Raw4KiB");
    benchmark::Shutdown();

    proxy.reset();
    connection->invalidate();
    connection.reset();
    if (servicePid > 0) ::kill(static_cast<pid_t>(servicePid), SIGTERM);
    ::close(rawFd);
    for (pid_t p : rawPeer) ::waitpid(p, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
    return 0;
}
