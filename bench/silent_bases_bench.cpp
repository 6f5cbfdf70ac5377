// Bases that answer nothing at their plug-in, and one that answers plugged in
// after them: the demo device service as its own process (its own reply wait,
// 15 s) with one `Gearkeeper` client. Each run starts a fresh service without
// bases, plugs in N bases and makes each silent at once (one control write),
// a second later (their set-ups wait for their answers by then) plugs in the
// good base, and asks for the device list again and again, one
// list after the other, until the good base is in it (and at least
// `kLeastLists` lists were made). Counters, each the mean of the runs:
//   listed_s       from the good base's plug-in until a list holds it
//   longest_list_s the longest of the run's lists
//   listed_x, longest_list_x   each against the run with no silent base
//     (goal: both at most 1.2)
//
//   silent_bases_bench [Google Benchmark flags]
//
// Threads: the lists are asked from the bench's thread; the client's
// connection is read on the main queue's thread (demo_service_common.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo_service_common.h"
#include "Gearbase/DeviceID.h"
#include "Platform/TestSupport/LineSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kLeastLists = 5;
constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kLongestRun = std::chrono::seconds(600);

// Sends `lines` to the control socket in one write, so that the service runs
// them one right after the other; true when every answer starts with "ok".
bool controlTogether(const bench::fs::path& socketPath, const std::vector<std::string>& lines) {
    const auto answers = platform::testsupport::socketCommands(socketPath, lines);
    return answers.size() == lines.size() &&
           std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.rfind("ok", 0) == 0; });
}

struct Figures {
    double listedSeconds = 0;
    double longestListSeconds = 0;
};

// The figures of the run without silent bases, the base of the ratios.
std::optional<Figures>& noSilentFigures() {
    static std::optional<Figures> figures;
    return figures;
}

void BM_GoodBaseBehindSilentBases(benchmark::State& state) {
    const auto silentBases = static_cast<int>(state.range(0));
    Figures total;
    for (auto _ : state) {
        state.PauseTiming();
        bench::DemoService service({KORVEL_DEMO_SERVICE, 0});
        auto keeper = service.connectedClient(0);
        std::vector<std::string> lines;
        for (int i = 1; i <= silentBases; ++i) {
            const auto serial = "SILENT" + std::to_string(100000 + i);
            lines.push_back("insert " + serial + " silent");
        }
        if (!lines.empty() && !controlTogether(service.control(), lines)) {
            state.SkipWithError("the silent bases could not be plugged in");
            break;
        }
        // The silent bases' set-ups have started and wait for their answers.
        std::this_thread::sleep_for(kSettle);
        const std::string good = "GOODBASE0001";
        const auto goodKey = gearbase::DeviceID::fromSerialNumber(good)->key();
        state.ResumeTiming();

        const auto plugged = Clock::now();
        if (platform::testsupport::socketCommand(service.control(), "insert " + good) != "ok " + good) {
            state.SkipWithError("the good base could not be plugged in");
            break;
        }
        std::optional<double> listed;
        double longest = 0;
        int lists = 0;
        while ((!listed || lists < kLeastLists) && Clock::now() - plugged < kLongestRun) {
            const auto asked = Clock::now();
            const auto list = bench::devicesLite(*keeper);
            const auto answered = Clock::now();
            ++lists;
            longest = std::max(longest, Seconds(answered - asked).count());
            if (!listed && std::any_of(list.begin(), list.end(), [&](const auto& device) {
                    return device->deviceId() && device->deviceId()->key() == goodKey;
                }))
                listed = Seconds(answered - plugged).count();
        }
        if (!listed) {
            state.SkipWithError("the good base was never listed");
            break;
        }
        total.listedSeconds += *listed;
        total.longestListSeconds += longest;
    }
    if (state.error_occurred() || state.iterations() == 0) return;
    const auto runs = static_cast<double>(state.iterations());
    Figures figures{total.listedSeconds / runs, total.longestListSeconds / runs};
    state.counters["listed_s"] = figures.listedSeconds;
    state.counters["longest_list_s"] = figures.longestListSeconds;
    if (silentBases == 0) noSilentFigures() = figures;
    if (const auto& base = noSilentFigures(); base && base->listedSeconds > 0 && base->longestListSeconds > 0) {
        state.counters["listed_x"] = figures.listedSeconds / base->listedSeconds;
        state.counters["longest_list_x"] = figures.longestListSeconds / base->longestListSeconds;
    }
}

BENCHMARK(BM_GoodBaseBehindSilentBases)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Arg(20)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
