// The demo device service's memory under a long run of requests: the demo build
// as its own process with one emulated base and one `Gearkeeper` client, which
// sends device-list requests (`Gearbase::devicesLite`, each one scans the base)
// one after the other. Prints the service's resident memory (VmRSS from
// /proc/<pid>/status) after a warm-up and after the run, and its growth against
// the goal: within 2 MB after 100 000 requests.
//
//   demo_memory_bench [--requests N] [--warm-up N] [--demo PATH]   (default 100000, 2000, the tree's demo)
//
// --demo runs another build of the demo service (an older one, to compare).
// Best in a release build: a sanitizer's allocator keeps freed memory for itself.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "demo_service_common.h"
#include "proc_stats.h"

int main(int argc, char** argv) {
    long requests = 100000;
    long warmUp = 2000;
    std::string demo = KORVEL_DEMO_SERVICE;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--requests") requests = std::stol(argv[i + 1]);
        else if (arg == "--warm-up") warmUp = std::stol(argv[i + 1]);
        else if (arg == "--demo") demo = argv[i + 1];
    }
    if (requests <= 0 || warmUp < 0) {
        std::fprintf(stderr, "usage: demo_memory_bench [--requests N] [--warm-up N] [--demo PATH]\n");
        return 2;
    }

    bench::DemoService service({demo, 1});
    auto client = service.connectedClient(1);
    const pid_t pid = service.pid();
    auto listRequests = [&](long count) {
        long wrong = 0;
        for (long i = 0; i < count; ++i) wrong += bench::devicesLite(*client).size() != 1;
        return wrong;
    };
    long wrong = listRequests(warmUp);
    const long long start = bench::statusKilobytes(pid, "VmRSS");
    const auto began = std::chrono::steady_clock::now();
    const long step = std::max(1L, requests / 10);
    std::printf("demo device service (1 emulated base), pid %d, %s\n", static_cast<int>(pid), demo.c_str());
    std::printf("  after %ld warm-up requests: RSS %lld kB\n", warmUp, start);
    for (long done = 0; done < requests;) {
        const long part = std::min(step, requests - done);
        wrong += listRequests(part);
        done += part;
        std::printf("  after %7ld requests: RSS %lld kB\n", done, bench::statusKilobytes(pid, "VmRSS"));
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const long long end = bench::statusKilobytes(pid, "VmRSS");
    if (start < 0 || end < 0) {
        std::fprintf(stderr, "cannot read /proc/%d/status\n", static_cast<int>(pid));
        return 1;
    }
    const long long growth = end - start;
    std::printf("  %ld list requests in %.1f s (%ld answered without the base)\n", requests, seconds, wrong);
    std::printf("  RSS %lld kB -> %lld kB: %+lld kB, %.0f bytes per request   (goal: within 2 MB)   %s\n", start, end,
                growth, 1024.0 * static_cast<double>(growth) / static_cast<double>(requests),
                growth <= 2048 ? "met" : "NOT met");
    return 0;
}
