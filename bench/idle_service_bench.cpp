// The idle device service: the demo build as its own process with two emulated
// bases (pinged every 5 s) and two connected `Gearkeeper` clients, left alone.
// Measures the service process's CPU over the window (the scheduler's run time of
// each of its threads, /proc/<pid>/task/*/schedstat) and its resident memory (VmRSS, VmHWM from /proc/<pid>/status)
// and prints them against the goals: under 0.5 % of one core, under 10 MB.
//
//   idle_service_bench [--seconds N]   (default 60)
//
// The demo process also runs the emulated bases, so its figures include them.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "demo_service_common.h"
#include "proc_stats.h"

using bench::statusKilobytes;

int main(int argc, char** argv) {
    double seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: idle_service_bench [--seconds N]\n");
        return 2;
    }

    bench::DemoService service({KORVEL_DEMO_SERVICE, 2});
    auto first = service.connectedClient(2);
    auto second = service.connectedClient(2);
    // Let start-up work (insertions, first pings) settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const pid_t pid = service.pid();
    const auto before = bench::threadRunNanoseconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = bench::threadRunNanoseconds(pid);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long rss = statusKilobytes(pid, "VmRSS");
    const long long peak = statusKilobytes(pid, "VmHWM");
    const long long anonymous = statusKilobytes(pid, "RssAnon");
    const long long fileBacked = statusKilobytes(pid, "RssFile");
    if (before.empty() || after.empty() || rss < 0) {
        std::fprintf(stderr, "cannot read /proc/%d\n", static_cast<int>(pid));
        return 1;
    }

    std::size_t ended = 0;
    const double cpuSeconds = static_cast<double>(bench::runNanosecondsBetween(before, after, &ended)) * 1e-9;
    const double cpuPercent = 100.0 * cpuSeconds / elapsed;
    const double rssMB = static_cast<double>(rss) / 1024.0;
    const double peakMB = static_cast<double>(peak) / 1024.0;
    std::printf("idle device service (demo build, 2 emulated bases, 2 clients), pid %d, over %.1f s:\n",
                static_cast<int>(pid), elapsed);
    std::printf("  CPU       %.3f s = %.3f %% of one core   (goal: under 0.5 %%)   %s\n", cpuSeconds, cpuPercent,
                cpuPercent < 0.5 ? "met" : "NOT met");
    std::printf("  RSS       %.1f MB (peak %.1f MB)          (goal: under 10 MB)   %s\n", rssMB, peakMB,
                rssMB < 10.0 ? "met" : "NOT met");
    std::printf("            of which %.1f MB private memory, %.1f MB mapped files (shared libraries)\n",
                static_cast<double>(anonymous) / 1024.0, static_cast<double>(fileBacked) / 1024.0);
    std::printf(
        "  (CPU: the scheduler's run time of the service's %zu threads; %zu ended in the window, not counted)\n",
        after.size(), ended);
    return 0;
}
