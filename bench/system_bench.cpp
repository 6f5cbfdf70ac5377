// The whole system on the demo wiring, run by hand in a release build:
//
// 1. Requests. One `Gearbase::device(deviceId, completion)` request, which reads the device information
//    from the base (the base answers each time), timed
//    - in process: `Gearkeeper` over `Earbase` on the virtual HID backend with an
//      emulated base in this process (no IPC);
//    - straight to the device service: `Gearkeeper` here, the demo device service
//      (with its emulated base) as its own process;
//    - from the application: the stand-in application (system_bench_app, laid
//      out as the main executable of the bundle bundle-system-bench/, so the agent
//      admits it) through the agent and the device service;
//    beside two anchors with the same bytes (the request's and the reply's IPC
//    frames): a raw Unix-socket round trip to a forked echo peer, and one D-Bus
//    method call (sdbus-c++) through a private dbus-daemon to a peer process that
//    takes the request's bytes and answers the reply's. The paths run in short
//    interleaved rounds (each round times every path for a few requests, in an
//    order that turns each round), so a busy spell of the machine falls on all of
//    them; each round gives each path's median and the hops of that round (agent
//    hop = application - straight, service hop = straight - in process) with
//    their ratios to the round's D-Bus call and raw round trip. The table holds
//    the median and the range of the rounds. Goal: each hop below one D-Bus call.
//    Then the device service's heap allocations per request (its "allocations"
//    control command, counted in its release build).
// 2. Firmware update. The same signed firmware file (the demo's tool) installed on
//    an emulated base paced at one output report per millisecond, as a full-speed
//    base takes them: through the device service (its demo build with
//    "--report-interval 1000"; from the start request to the first state
//    "UpToDate", polled every 2 ms) and, as the bare transfer, by the headset
//    layer's firmware engine in this process against a paced base of its own
//    (the same engine calls, no service, no verification). Interleaved rounds, the
//    ratio per round. Goal: within 1.1x of the bare transfer.
// 3. Hotplug. The real application from bundle-demo/, offscreen, with its agent
//    and the demo device service: in each round an emulated base is plugged in
//    through the control socket (the device service's "`deviceDidInsert`" line to
//    the page's "[JS] Event addDevice for KEY" line; the insert command to that
//    line), unplugged (the remove command to the page's "[JS] Event removeDevice
//    for KEY" line), and plugged in again 200 ms after a second unplug (the insert
//    command to "addDevice"). The lines are timestamped by the processes that
//    write them, to the millisecond. Goals: under 50 ms (median of the rounds).
// 4. Idle with one base attached, the application still running, on a session
//    bus of the bench's own with two media players: each process's CPU from the
//    scheduler's run time of its threads (/proc/<pid>/task/*/schedstat) over the
//    window, resident memory (VmRSS). Goals: under 0.5 % of one core each, device
//    service under 10 MB, agent (no display) under 30 MB.
//
//   system_bench [--seconds N] [--rounds N] [--round-requests N] [--updates N] [--hotplugs N]
//                [--requests-only | --update-only]
//     --seconds         idle window (default 60)
//     --rounds          interleaved request rounds (default 15)
//     --round-requests  requests per path and round (default 40)
//     --updates         firmware update rounds (default 6)
//     --hotplugs        hotplug rounds (default 5)
//     --requests-only   part 1 alone
//     --update-only     part 2 alone
//
// Every process runs in private XDG folders under /tmp and without a display; the
// processes the bench started from a bundle end with it.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Earbase/Earbase.h"
#include "Earlink/Channels/FirmwareUpdateWrapper.h"
#include "Earlink/Channels/HsCallControl.h"
#include "Earlink/Channels/HsFirmwareUpdate.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Platform/Logging/Logging.h"
#include "Platform/MediaPlayers/FakeMprisPlayer.h"
#include "Platform/TestSupport/LineSocket.h"
#include "Platform/Xpc/Wire.h"
#include "Simulator/EmulatedBase.h"
#include "dbus_anchor.h"
#include "demo_service_common.h"
#include "proc_stats.h"
#include "raw_peer.h"
#include "request_frames.h"
#include "round_trips.h"
#include "update_end.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::RoundTrips;
using Clock = std::chrono::steady_clock;

const fs::path kBenchBundle = KORVEL_SYSTEM_BENCH_BUNDLE;
const fs::path kDemoBundle = KORVEL_DEMO_BUNDLE;
constexpr const char* kAgent = "Korvel_Pelmora_Helper";
constexpr const char* kApp = "Korvel_Pelmora";
constexpr const char* kDemoService = "Korvel_Gearbase_Service_Demo";

struct Settings {
    double idleSeconds = 60;
    int rounds = 15;
    int roundRequests = 40;
    int hotplugs = 5;
    int updates = 6;
    bool requests = true;     // part 1
    bool update = true;       // part 2
    bool application = true;  // parts 3 and 4
};

// ---- the table ---------------------------------------------------------------------------

struct Row {
    std::string figure;
    std::string measured;
    std::string goal;
    std::optional<bool> met;  // none: no goal, or not measured
};
std::vector<Row> gRows;

void addRow(std::string figure, std::string measured, std::string goal = "", std::optional<bool> met = {}) {
    gRows.push_back({std::move(figure), std::move(measured), std::move(goal), met});
}

void printTable() {
    std::size_t w0 = 6, w1 = 8, w2 = 4;
    for (const auto& r : gRows) {
        w0 = std::max(w0, r.figure.size());
        w1 = std::max(w1, r.measured.size());
        w2 = std::max(w2, r.goal.size());
    }
    std::printf("\n%-*s  %-*s  %-*s  %s\n", int(w0), "figure", int(w1), "measured", int(w2), "goal", "");
    std::printf("%s\n", std::string(w0 + w1 + w2 + 16, '-').c_str());
    for (const auto& r : gRows)
        std::printf("%-*s  %-*s  %-*s  %s\n", int(w0), r.figure.c_str(), int(w1), r.measured.c_str(), int(w2),
                    r.goal.c_str(), r.met ? (*r.met ? "met" : "NOT met") : "");
}

void printMachine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string model = "?";
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("machine: %s, %ld cores, load average %.2f %.2f %.2f\n", model.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN),
                load[0], load[1], load[2]);
}

// ---- ending what a bundle started ----------------------------------------------------------

// SIGTERM to every process of `bundle` in `runtime` (every process of the bundle
// but those named `spared`), SIGKILL to those still there a few seconds after
// their SIGTERM. A process that comes up meanwhile (the agent starts the device
// service again when it ends) gets its own SIGTERM and time. The names of the
// processes that needed SIGKILL.
std::vector<std::string> endBundleProcesses(const fs::path& bundle, const fs::path& runtime,
                                            std::string_view spared = {}) {
    using Clock = std::chrono::steady_clock;
    std::map<pid_t, Clock::time_point> termed;  // when each got its SIGTERM
    std::map<pid_t, std::string> killed;
    for (;;) {
        auto processes = bench::bundleProcesses(bundle, runtime);
        std::erase_if(processes,
                      [&](const auto& p) { return (!spared.empty() && p.name == spared) || killed.count(p.pid) > 0; });
        if (processes.empty()) break;
        const auto now = Clock::now();
        for (const auto& p : processes) {
            const auto [it, isNew] = termed.try_emplace(p.pid, now);
            if (isNew) {
                ::kill(p.pid, SIGTERM);
            } else if (now - it->second > 5s) {
                ::kill(p.pid, SIGKILL);
                killed.emplace(p.pid, p.name);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> names;
    for (const auto& [pid, name] : killed) names.push_back(name);
    return names;
}

// ---- 1. requests ------------------------------------------------------------------------------

// The last lines of a log that tells why a figure is missing (the private
// folders go with the bench).
void printTail(const fs::path& file, std::size_t count = 15) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::printf("  last lines of %s:\n", file.filename().c_str());
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        std::printf("    %s\n", lines[i].c_str());
}

// Standard output to /dev/null while it lives: the headset layer's lines there
// go nowhere, as the device service's do (so the bench prints its rounds after).
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

// Gearkeeper over Earbase in this process, on an emulated base of its own, with
// standard output quiet while it lives.
class InProcess {
public:
    explicit InProcess(const gearkeeper::Gearkeeper::Environment& environment) {
        backend_ = platform::hid::VirtualHidBackend::create();
        earlink::HeadsetHIDDeviceMonitor::installShared(backend_);
        simulator::BaseOptions options;
        char serial[32];
        std::snprintf(serial, sizeof serial, "S%05d00010000A1", static_cast<int>(::getpid() % 100000));
        options.identity.serialNumber = serial;
        base_ = std::make_unique<simulator::EmulatedBase>(backend_, options, simulator::BaseState{});
        base_->plug();
        earbase_ = earbase::Earbase::create();
        keeper_ = gearkeeper::Gearkeeper::create(false, "Common", bench::DemoService::kProvider,
                                                 bench::DemoService::kProvider, environment);
        earbase_->setDelegate(keeper_);
        earbase_->initialize(bench::DemoService::kVersion, bench::DemoService::kProvider,
                             bench::DemoService::kProvider);
        keeper_->configure(earbase_);
        if (bench::waitForBases(*keeper_, 1, 30s)) id_ = bench::devicesLite(*keeper_).front()->deviceId();
    }
    ~InProcess() {
        keeper_->configure(nullptr);
        earbase_->deinitialize();
        base_->unplug();
        earlink::HeadsetHIDDeviceMonitor::resetShared();
    }
    bool ready() const { return id_ != nullptr; }
    bool request() { return bench::deviceRequest(*keeper_, id_) != nullptr; }

private:
    QuietStdout quiet_;
    std::shared_ptr<platform::hid::VirtualHidBackend> backend_;
    std::unique_ptr<simulator::EmulatedBase> base_;
    std::shared_ptr<earbase::Earbase> earbase_;
    std::shared_ptr<gearkeeper::Gearkeeper> keeper_;
    std::shared_ptr<gearbase::DeviceID> id_;
};

// ---- the rounds ------------------------------------------------------------------------------

// The stand-in application (it starts the agent), serving rounds on a control
// socket.
class StandInApplication {
public:
    StandInApplication(const fs::path& control, const fs::path& log) : control_(control) {
        platform::testsupport::ChildProcess::Options o;
        o.executable = kBenchBundle / kApp / kApp;
        o.arguments = {"--control", control.string()};
        o.captureStdout = true;
        o.stderrFile = log;
        process_ = std::make_unique<platform::testsupport::ChildProcess>(o);
        ready_ = process_->readLine(180s) == std::optional<std::string>("ready");
    }
    ~StandInApplication() {
        if (ready_) platform::testsupport::socketCommand(control_, "quit");
        process_->wait(10s);
    }
    bool ready() const { return ready_; }
    std::optional<RoundTrips> round(std::size_t count) {
        return RoundTrips::fromLine(platform::testsupport::socketCommand(control_, fmt::format("round {}", count)));
    }

private:
    fs::path control_;
    std::unique_ptr<platform::testsupport::ChildProcess> process_;
    bool ready_ = false;
};

enum Path { raw, dbus, inProcess, straight, viaAgent, pathCount };
constexpr const char* kPathNames[pathCount] = {"raw socket", "D-Bus call", "in process", "straight", "via agent"};

// The medians of each path in one round (microseconds).
using Round = std::array<double, pathCount>;

// Each round times every path for `count` requests, in an order that turns by one
// each round, so that a busy spell of the machine falls on every path alike.
std::vector<Round> runRounds(const Settings& settings,
                             std::array<std::function<std::optional<RoundTrips>(std::size_t)>, pathCount>& paths) {
    std::vector<Round> rounds;
    for (int r = 0; r < settings.rounds; ++r) {
        Round round{};
        for (int k = 0; k < pathCount; ++k) {
            const int path = (r + k) % pathCount;
            auto figures = paths[static_cast<std::size_t>(path)](static_cast<std::size_t>(settings.roundRequests));
            if (!figures) {
                std::fprintf(stderr, "round %d: the path \"%s\" failed\n", r + 1, kPathNames[path]);
                return rounds;
            }
            round[static_cast<std::size_t>(path)] = figures->medianUs;
        }
        rounds.push_back(round);
    }
    return rounds;
}

std::string spreadText(const bench::Spread& s, const char* unit, int decimals) {
    return fmt::format("{:.{}f}{} [{:.{}f}-{:.{}f}]", s.median, decimals, unit, s.low, decimals, s.high, decimals);
}

// The bytes the device request puts on a socket, the device service, the raw and
// D-Bus peers, the in-process stack and the stand-in application; then the rounds.
void measureRequests(const Settings& settings) {
    std::printf("\n== 1. device(for:) request: %d interleaved rounds of %d requests per path\n", settings.rounds,
                settings.roundRequests);
    fs::path runtime;
    std::vector<Round> rounds;
    std::optional<double> allocationsPerRequest;
    {
        bench::DemoService service(
            {kBenchBundle / "LoginItems" / kDemoService, 1, bench::DemoProcess::kDeviceServiceName, {}});
        runtime = service.folders().runtime();
        // This process's log lines go to its file, as the services' and the agent's do.
        platform::logging::configure("system_bench", {.console = false});
        auto direct = service.connectedClient(1);
        auto deviceId = bench::devicesLite(*direct).front()->deviceId();
        auto device = bench::deviceRequest(*direct, deviceId);
        if (!device) {
            std::printf("the first device request failed\n");
            printTail(service.log());
            addRow("requests", "not measured");
            return;
        }
        const auto frames = bench::deviceRequestFrames(deviceId, device);
        const auto& request = frames.first;
        const std::size_t replySize = frames.second;
        std::printf(
            "payload: request %zu bytes, reply %zu bytes (the IPC frames; the same bytes on the raw socket "
            "and as the D-Bus call's byte arrays)\n",
            request.size(), replySize);

        std::vector<pid_t> children;
        const int rawFd = bench::forkEchoPeer(replySize, children);
        std::string why;
        auto anchor = bench::DbusAnchor::start(replySize, service.folders().root() / "dbus-peer.log", &why);
        if (!anchor) std::printf("no D-Bus anchor: %s\n", why.c_str());
        StandInApplication app(runtime / "system-bench-app.control", service.folders().root() / "app.log");
        if (!app.ready()) {
            std::printf("the stand-in application never reached a base\n");
            printTail(service.folders().root() / "app.log");
        }
        // The agent's start-up work (its first device report and scheduled checks
        // after the base's insertion) settles before the rounds.
        std::this_thread::sleep_for(3s);
        {
            InProcess local(service.environment());
            std::vector<std::uint8_t> reply;
            std::array<std::function<std::optional<RoundTrips>(std::size_t)>, pathCount> paths{
                [&](std::size_t n) {
                    return bench::timeCount([&] { return bench::rawRoundTrip(rawFd, request, reply); }, n);
                },
                [&](std::size_t n) { return bench::timeCount([&] { return anchor->call(request, reply); }, n); },
                [&](std::size_t n) { return bench::timeCount([&] { return local.request(); }, n); },
                [&](std::size_t n) {
                    return bench::timeCount([&] { return bench::deviceRequest(*direct, deviceId) != nullptr; }, n);
                },
                [&](std::size_t n) { return app.round(n); },
            };
            if (anchor && app.ready() && local.ready()) rounds = runRounds(settings, paths);
            // Heap allocations in the device service per request (operator new in
            // its release build), over requests straight to it.
            auto allocations = [&] {
                const auto answer = platform::testsupport::socketCommand(service.control(), "allocations");
                return answer.rfind("ok ", 0) == 0 ? std::stoull(answer.substr(3)) : 0ULL;
            };
            const auto before = allocations();
            constexpr int kCounted = 200;
            for (int i = 0; i < kCounted; ++i) bench::deviceRequest(*direct, deviceId);
            const auto after = allocations();
            if (after > before) allocationsPerRequest = static_cast<double>(after - before) / kCounted;
        }
        ::close(rawFd);
        for (pid_t p : children) ::waitpid(p, nullptr, 0);
        // The agent first: once the device service ends it would start it again (to
        // initialise it), writing into the private folders as they go.
        for (const auto& name : endBundleProcesses(kBenchBundle, runtime, kDemoService))
            std::printf("  (%s did not end on SIGTERM)\n", name.c_str());
    }
    for (const auto& name : endBundleProcesses(kBenchBundle, runtime))
        std::printf("  (%s did not end on SIGTERM)\n", name.c_str());
    if (rounds.empty()) {
        addRow("requests", "not measured");
        return;
    }

    // Per round: each path's median, the two hops (service: straight - in process;
    // agent: via agent - straight) and their ratios to the D-Bus call and the raw
    // round trip of the same round.
    std::printf(
        "  round | %10s %10s %10s %10s %10s | %10s %10s | service hop / D-Bus, / raw | agent hop / D-Bus, / raw\n",
        kPathNames[0], kPathNames[1], kPathNames[2], kPathNames[3], kPathNames[4], "service", "agent");
    std::array<std::vector<double>, pathCount> perPath;
    std::vector<double> serviceHop, agentHop, serviceToDbus, agentToDbus, serviceToRaw, agentToRaw, dbusToRaw;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        const auto& m = rounds[r];
        for (std::size_t p = 0; p < pathCount; ++p) perPath[p].push_back(m[p]);
        const double sh = m[straight] - m[inProcess], ah = m[viaAgent] - m[straight];
        serviceHop.push_back(sh);
        agentHop.push_back(ah);
        serviceToDbus.push_back(sh / m[dbus]);
        agentToDbus.push_back(ah / m[dbus]);
        serviceToRaw.push_back(sh / m[raw]);
        agentToRaw.push_back(ah / m[raw]);
        dbusToRaw.push_back(m[dbus] / m[raw]);
        std::printf("  %5zu | %10.1f %10.1f %10.1f %10.1f %10.1f | %10.1f %10.1f | %12.2fx %8.2fx | %10.2fx %8.2fx\n",
                    r + 1, m[raw], m[dbus], m[inProcess], m[straight], m[viaAgent], sh, ah, sh / m[dbus], sh / m[raw],
                    ah / m[dbus], ah / m[raw]);
    }
    using bench::Spread;
    auto below = [](const std::vector<double>& ratios) {
        return static_cast<std::size_t>(std::count_if(ratios.begin(), ratios.end(), [](double x) { return x < 1.0; }));
    };
    addRow(fmt::format("raw Unix-socket round trip (us, median [range] of {} rounds)", rounds.size()),
           spreadText(Spread::of(perPath[raw]), " us", 1));
    addRow("D-Bus method call, private dbus-daemon, same bytes", spreadText(Spread::of(perPath[dbus]), " us", 1));
    addRow("D-Bus call / raw round trip", spreadText(Spread::of(dbusToRaw), "x", 2));
    addRow("request in process (Gearkeeper, Earbase, base)", spreadText(Spread::of(perPath[inProcess]), " us", 1));
    addRow("straight to the device service", spreadText(Spread::of(perPath[straight]), " us", 1));
    addRow("from the stand-in application through the agent", spreadText(Spread::of(perPath[viaAgent]), " us", 1));
    addRow("hop device service (straight - in process)", spreadText(Spread::of(serviceHop), " us", 1));
    addRow("hop agent (via agent - straight)", spreadText(Spread::of(agentHop), " us", 1));
    const auto sd = Spread::of(serviceToDbus), ad = Spread::of(agentToDbus);
    addRow("hop device service / D-Bus call, per round",
           fmt::format("{} ({} of {} rounds below)", spreadText(sd, "x", 2), below(serviceToDbus), rounds.size()),
           "< 1.00x", sd.median < 1.0);
    addRow("hop agent / D-Bus call, per round",
           fmt::format("{} ({} of {} rounds below)", spreadText(ad, "x", 2), below(agentToDbus), rounds.size()),
           "< 1.00x", ad.median < 1.0);
    addRow("hop device service / raw round trip", spreadText(Spread::of(serviceToRaw), "x", 2));
    addRow("hop agent / raw round trip", spreadText(Spread::of(agentToRaw), "x", 2));
    addRow("device service heap allocations per request",
           allocationsPerRequest ? fmt::format("{:.0f}", *allocationsPerRequest) : "not counted");
}

// ---- 2. firmware update through the device service against the bare transfer ------------------

// One report per millisecond, as a full-speed base takes them: the pacing of
// both sides.
constexpr std::chrono::microseconds kReportInterval{1000};

// The bare transfer: the headset layer's firmware engine in this process, without
// the device service, against a paced emulated base of its own. Each update is
// what the device service asks of the engine (the file written even when the base
// runs that build, a restart afterwards), and ends when the base, back from its
// restart, reports itself up to date.
class BareTransfer {
public:
    BareTransfer() {
        backend_ = platform::hid::VirtualHidBackend::create();
        monitor_ = earlink::HeadsetHIDDeviceMonitor::installShared(backend_);
        simulator::BaseOptions options;
        char serial[32];
        std::snprintf(serial, sizeof serial, "F%05d00010000A1", static_cast<int>(::getpid() % 100000));
        options.identity.serialNumber = serial_ = serial;
        options.outputReportInterval = kReportInterval;
        base_ = std::make_unique<simulator::EmulatedBase>(backend_, options, simulator::BaseState{});
        controller_ = earlink::HsFirmwareUpdate::shared();
        controller_->addObserver(end_);
        // The base back from its restart gets the engine's handlers again, and the
        // host speaks to it (a ping), as the headset data source does when it sets
        // the base up again: the base then reports the end of its update at once.
        std::weak_ptr<earlink::HsFirmwareUpdate> weak = controller_;
        std::weak_ptr<earlink::HeadsetHIDDeviceMonitor> weakMonitor = monitor_;
        monitor_->registerDeviceInsertedCallback([weak, weakMonitor](const earlink::HidDeviceCallbackArgs& args) {
            auto c = weak.lock();
            auto monitor = weakMonitor.lock();
            if (!c || !monitor || !c->fwuEnabled()) return;
            auto selected = c->hidDevice();
            if (!selected || selected->serialNumber() != args.serialNumber) return;
            c->refreshDevice();
            if (auto device = monitor->findHeadsetHIDDevice(args.serialNumber))
                earlink::HsCallControl::create(device)->ping();
        });
        base_->plug();
        platform::testsupport::waitUntil([&] { return monitor_->findHeadsetHIDDevice(serial_) != nullptr; }, 30s);
    }
    ~BareTransfer() {
        controller_->removeObserver(end_.get());
        finish();
        base_->unplug();
        earlink::HeadsetHIDDeviceMonitor::resetShared();
    }

    // One update with `file`; false when it did not end up to date.
    bool update(const std::string& file) {
        if (!controller_->selectDevice(serial_)) return false;
        end_->clear();
        const bool started =
            earlink::FirmwareUpdateWrapper::addPath(file, true, true) && earlink::FirmwareUpdateWrapper::startUpdate();
        if (started) {
            controller_->setFwuFilePath(file);
            controller_->setFwuEnabled(true);
        }
        const auto status = started ? end_->waitFor(120s) : std::nullopt;
        finish();
        return status == earlink::FwuDeviceStatusType::DS_UP_TO_DATE;
    }

private:
    // What completing an update does (outside the timing).
    void finish() {
        earlink::FirmwareUpdateWrapper::stopUpdate();
        earlink::FirmwareUpdateWrapper::removeAllPaths();
        controller_->setFwuEnabled(false);
        controller_->setFwuFilePath(std::nullopt);
        controller_->deselectDevice();
    }

    QuietStdout quiet_;
    std::string serial_;
    std::shared_ptr<platform::hid::VirtualHidBackend> backend_;
    std::shared_ptr<earlink::HeadsetHIDDeviceMonitor> monitor_;
    std::unique_ptr<simulator::EmulatedBase> base_;
    std::shared_ptr<earlink::HsFirmwareUpdate> controller_;
    std::shared_ptr<bench::UpdateEnd> end_ = std::make_shared<bench::UpdateEnd>(true);
};

// The answer of a request that replies with an optional error: empty when none,
// else its text.
template <class Send>
std::string errorOf(Send&& send) {
    std::promise<std::string> done;
    send([&](gearbase::OptionalError error) { done.set_value(error ? error->description() : ""); });
    return done.get_future().get();
}

// One update through the device service, as a client sees it: from the start
// request to the first state "UpToDate" (polled every `kPoll`, as the page polls
// the state, only faster); then the update is completed (outside the timing).
// Milliseconds, or none with the reason in `why`.
std::optional<double> serviceUpdate(gearkeeper::Gearkeeper& keeper, const std::shared_ptr<gearbase::DeviceID>& id,
                                    const std::string& file, std::string& why) {
    constexpr auto kPoll = 2ms;
    const auto begin = Clock::now();
    why = errorOf([&](auto done) { keeper.startFirmwareUpdateWithURL(id, file, done); });
    if (!why.empty()) return std::nullopt;
    const auto deadline = begin + 120s;
    std::optional<double> took;
    while (!took && Clock::now() < deadline) {
        std::promise<std::string> state;
        keeper.firmwareUpdateState(id, [&](auto s, auto error) {
            if (error) return state.set_value("error " + error->description());
            state.set_value(s && s->state() == gearbase::UpdateState::upToDate ? "done" : "");
        });
        const auto answer = state.get_future().get();
        if (answer == "done") took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (answer.rfind("error", 0) == 0) {
            why = answer;
            break;
        }
        if (!took) std::this_thread::sleep_for(kPoll);
    }
    if (!took && why.empty()) why = "no end in 120 s";
    const auto completed = errorOf([&](auto done) { keeper.completeFirmwareUpdate(id, done); });
    if (!completed.empty() && why.empty()) why = "complete: " + completed;
    return why.empty() ? took : std::nullopt;
}

// A firmware file for the emulated base and its signature, by the demo's tool;
// its path, empty when the tool failed.
std::string demoFirmware(const fs::path& folder) {
    const fs::path file = folder / "demo.fwu";
    platform::testsupport::ChildProcess::Options o;
    o.executable = KORVEL_DEMO_FIRMWARE_TOOL;
    o.arguments = {file.string()};
    o.captureStdout = true;
    platform::testsupport::ChildProcess tool(o);
    return tool.wait(60s) == 0 && fs::exists(file) ? file.string() : std::string();
}

// Interleaved rounds, each an update through the service and a bare transfer of
// the same file, in an order that turns each round; per round the ratio.
void measureUpdate(const Settings& settings) {
    std::printf(
        "\n== 2. firmware update through the device service vs the bare transfer: %d interleaved rounds, "
        "both bases paced at one output report per %lld us\n",
        settings.updates, static_cast<long long>(kReportInterval.count()));
    fs::path runtime;
    std::vector<std::array<double, 2>> rounds;  // service, bare (ms)
    {
        bench::DemoService service({kBenchBundle / "LoginItems" / kDemoService,
                                    1,
                                    bench::DemoService::kServiceName,
                                    {"--report-interval", std::to_string(kReportInterval.count())}});
        runtime = service.folders().runtime();
        platform::logging::configure("system_bench", {.console = false});
        const auto file = demoFirmware(service.folders().root());
        if (file.empty()) {
            std::printf("the demo firmware tool failed\n");
            addRow("update through the service / bare transfer", "not measured");
            return;
        }
        auto keeper = service.connectedClient(1);
        const auto id = bench::devicesLite(*keeper).front()->deviceId();
        const auto verified = errorOf([&](auto done) { keeper->verifyFirmwareAtURL(file, file + ".sig", done); });
        if (!verified.empty()) {
            std::printf("the service did not verify the file: %s\n", verified.c_str());
            addRow("update through the service / bare transfer", "not measured");
            return;
        }
        std::printf("file: %s, %lld bytes\n", file.c_str(), static_cast<long long>(fs::file_size(file)));
        BareTransfer bare;
        for (int r = 0; r < settings.updates; ++r) {
            std::array<double, 2> round{};
            std::string why;
            for (int k = 0; k < 2; ++k) {
                if ((r + k) % 2 == 0) {
                    const auto took = serviceUpdate(*keeper, id, file, why);
                    if (!took) break;
                    round[0] = *took;
                } else {
                    const auto begin = Clock::now();
                    if (!bare.update(file)) {
                        why = "the bare transfer did not end up to date";
                        break;
                    }
                    round[1] = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                }
            }
            if (!why.empty()) {
                std::fprintf(stderr, "update round %d: %s\n", r + 1, why.c_str());
                printTail(service.log());
                break;
            }
            rounds.push_back(round);
        }
    }
    for (const auto& name : endBundleProcesses(kBenchBundle, runtime))
        std::printf("  (%s did not end on SIGTERM)\n", name.c_str());
    if (rounds.empty()) {
        addRow("update through the service / bare transfer", "not measured");
        return;
    }
    std::printf("  round | %14s %14s | ratio\n", "service (ms)", "bare (ms)");
    std::vector<double> serviceMs, bareMs, ratios;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        const auto [s, b] = rounds[r];
        serviceMs.push_back(s);
        bareMs.push_back(b);
        ratios.push_back(s / b);
        std::printf("  %5zu | %14.1f %14.1f | %.3fx\n", r + 1, s, b, s / b);
    }
    using bench::Spread;
    const auto ratio = Spread::of(ratios);
    addRow(fmt::format("update through the device service (ms, {} rounds, paced base)", rounds.size()),
           spreadText(Spread::of(serviceMs), " ms", 1));
    addRow("bare transfer, same file and pacing, in process", spreadText(Spread::of(bareMs), " ms", 1));
    addRow("update through the service / bare transfer, per round", spreadText(ratio, "x", 3), "<= 1.10x",
           ratio.median <= 1.10);
}

// ---- 3. hotplug and 4. idle ---------------------------------------------------------------------

// A log line's own time: "YYYY-MM-DD HH:MM:SS.mmm ..." in local time, as
// milliseconds since the epoch.
std::optional<long long> lineTime(const std::string& line) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &ms) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm)) * 1000 + ms;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The lines of `file` that hold `text`.
std::vector<std::string> linesWith(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

// Waits until `file` holds more than `count` lines with `text`; the first new one.
std::optional<std::string> nextLineWith(const fs::path& file, const std::string& text, std::size_t count,
                                        std::chrono::milliseconds timeout = 30s) {
    std::optional<std::string> found;
    platform::testsupport::waitUntil(
        [&] {
            auto lines = linesWith(file, text);
            if (lines.size() > count) found = lines[count];
            return found.has_value();
        },
        timeout);
    return found;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Sends `line` to the demo's control socket; the answer.
std::string control(const bench::DemoProcess& demo, const std::string& line) {
    return platform::testsupport::socketCommand(demo.control(), line);
}

std::string msText(const std::vector<double>& values) {
    return fmt::format("{:.0f} ms (worst {:.0f})", median(values), *std::max_element(values.begin(), values.end()));
}

// Each round: a base plugged in (the device service's handshake line to the page's
// "addDevice" handler, and the insert command to that handler), unplugged (the
// remove command to the page's "removeDevice" handler), and plugged in again
// `kReplugAfter` after a second unplug (the insert command to "addDevice").
void measureHotplug(const Settings& settings, const fs::path& appLog, const bench::DemoProcess& demo) {
    constexpr auto kReplugAfter = 200ms;
    std::printf("\n== 3. hotplug: %d rounds of plug, unplug, and a plug %lld ms after an unplug\n", settings.hotplugs,
                static_cast<long long>(kReplugAfter.count()));
    const std::string serviceLine = "`deviceDidInsert`";
    const std::string pageLine = "[JS] Event addDevice for ";
    const std::string removedLine = "[JS] Event removeDevice for ";
    std::vector<double> hotplug, lonePlug, unplug, replug;
    auto fail = [&](const std::string& what, const fs::path& log) {
        std::printf("  %s\n", what.c_str());
        printTail(log);
    };
    for (int i = 0; i < settings.hotplugs; ++i) {
        const auto services = linesWith(demo.log(), serviceLine).size();
        auto pages = linesWith(appLog, pageLine).size();
        auto removals = linesWith(appLog, removedLine).size();
        const long long inserted = nowMs();
        const std::string answer = control(demo, "insert");
        if (answer.rfind("ok ", 0) != 0) {
            std::printf("  insert answered \"%s\"\n", answer.c_str());
            break;
        }
        const std::string serial = answer.substr(3);
        auto handshake = nextLineWith(demo.log(), serviceLine, services);
        auto page = nextLineWith(appLog, pageLine, pages++);
        if (!handshake || !page) {
            fail(handshake ? "the page's \"addDevice\" line never came" : "the service never inserted it",
                 handshake ? appLog : demo.log());
            break;
        }
        const auto serviceAt = lineTime(*handshake), pageAt = lineTime(*page);
        if (!serviceAt || !pageAt) break;
        hotplug.push_back(static_cast<double>(*pageAt - *serviceAt));
        lonePlug.push_back(static_cast<double>(*pageAt - inserted));

        std::this_thread::sleep_for(300ms);  // the page's own requests after the insertion
        const long long removed = nowMs();
        control(demo, "remove " + serial);
        auto gone = nextLineWith(appLog, removedLine, removals++);
        if (!gone || !lineTime(*gone)) {
            fail("the page's \"removeDevice\" line never came", appLog);
            break;
        }
        unplug.push_back(static_cast<double>(*lineTime(*gone) - removed));

        std::this_thread::sleep_for(500ms);
        control(demo, "insert " + serial);
        if (!nextLineWith(appLog, pageLine, pages++)) {
            fail("the page's \"addDevice\" line never came", appLog);
            break;
        }
        std::this_thread::sleep_for(300ms);
        control(demo, "remove " + serial);
        std::this_thread::sleep_for(kReplugAfter);
        const long long replugged = nowMs();
        control(demo, "insert " + serial);
        auto again = nextLineWith(appLog, pageLine, pages++);
        if (!again || !lineTime(*again)) {
            fail("the page's \"addDevice\" line never came after a quick plug", appLog);
            break;
        }
        replug.push_back(static_cast<double>(*lineTime(*again) - replugged));
        std::printf(
            "  base %s: handshake to the page's handler %.0f ms, plug %.0f ms, unplug %.0f ms, plug %lld ms "
            "after an unplug %.0f ms\n",
            serial.c_str(), hotplug.back(), lonePlug.back(), unplug.back(),
            static_cast<long long>(kReplugAfter.count()), replug.back());
        control(demo, "remove " + serial);
        nextLineWith(appLog, removedLine, ++removals);
        std::this_thread::sleep_for(500ms);
    }
    if (hotplug.empty()) {
        addRow("hotplug (deviceDidInsert to page handler)", "not measured", "< 50 ms", false);
        return;
    }
    addRow("hotplug (deviceDidInsert to the page's \"addDevice\")", msText(hotplug), "< 50 ms", median(hotplug) < 50);
    addRow("plug (insert command to the page's \"addDevice\")", msText(lonePlug));
    if (!unplug.empty())
        addRow("unplug (remove command to the page's \"removeDevice\")", msText(unplug), "< 50 ms",
               median(unplug) < 50);
    if (!replug.empty())
        addRow(fmt::format("plug {} ms after an unplug (insert to \"addDevice\")", kReplugAfter.count()),
               msText(replug), "< 50 ms", median(replug) < 50);
}

void measureIdle(const Settings& settings, const fs::path& runtime) {
    std::printf("\n== 4. idle with one base attached, %g s (a session bus with two media players)\n",
                settings.idleSeconds);
    std::this_thread::sleep_for(3s);  // the last removal's work settles
    const auto processes = bench::bundleProcesses(kDemoBundle, runtime);
    std::map<pid_t, std::map<pid_t, long long>> before;
    for (const auto& p : processes) before[p.pid] = bench::threadRunNanoseconds(p.pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    bool agentSeen = false, serviceSeen = false;
    for (const auto& p : processes) {
        const auto after = bench::threadRunNanoseconds(p.pid);
        const long long rss = bench::statusKilobytes(p.pid, "VmRSS");
        if (after.empty() || before[p.pid].empty() || rss < 0) {
            addRow(p.name, "ended during the window", "", false);
            continue;
        }
        std::size_t ended = 0;
        const double ran = static_cast<double>(bench::runNanosecondsBetween(before[p.pid], after, &ended)) * 1e-9;
        const double cpu = 100.0 * ran / elapsed;
        const double mb = static_cast<double>(rss) / 1024.0;
        const bool isApp = p.name == kApp;
        std::printf(
            "  %-30s pid %-7d CPU %.3f %% of a core (%zu threads, %zu ended in the window), VmRSS %.1f MB "
            "(private %.1f MB)\n",
            p.name.c_str(), static_cast<int>(p.pid), cpu, after.size(), ended, mb,
            static_cast<double>(bench::statusKilobytes(p.pid, "RssAnon")) / 1024.0);
        if (!isApp) {
            std::string parts;
            for (const auto& [name, kb] : bench::residentParts(p.pid, 6))
                parts += fmt::format("{}{} {:.1f}", parts.empty() ? "" : ", ", name, static_cast<double>(kb) / 1024.0);
            std::printf("      largest resident parts (MB): %s\n", parts.c_str());
        }
        if (isApp) {
            addRow("application CPU (window process only)", fmt::format("{:.3f} %", cpu));
            addRow("application RSS (window process only)", fmt::format("{:.1f} MB", mb));
            continue;
        }
        addRow(p.name + " CPU", fmt::format("{:.3f} %", cpu), "< 0.5 %", cpu < 0.5);
        if (p.name == kAgent) {
            agentSeen = true;
            addRow(p.name + " RSS (no display)", fmt::format("{:.1f} MB", mb), "< 30 MB", mb < 30);
        } else if (p.name == kDemoService) {
            serviceSeen = true;
            addRow(p.name + " RSS (with its emulated base)", fmt::format("{:.1f} MB", mb), "< 10 MB", mb < 10);
        } else {
            addRow(p.name + " RSS", fmt::format("{:.1f} MB", mb));
        }
    }
    if (!agentSeen) addRow("agent", "not running", "", false);
    if (!serviceSeen) addRow("device service", "not running", "", false);
    std::printf("  (CPU: the scheduler's run time of each thread, /proc/<pid>/task/*/schedstat, over %.1f s)\n",
                elapsed);
}

void measureApplication(const Settings& settings) {
    if (!fs::exists(kDemoBundle / kApp / kApp)) {
        std::printf("\nno application in %s (a build without Qt): no hotplug and idle figures\n", kDemoBundle.c_str());
        addRow("hotplug, idle", "not measured (no application)");
        return;
    }
    bench::PrivateFolders folders("korvel-sysbench");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    const fs::path appLog = folders.root() / "app.log";
    std::printf("\nthe application offscreen from %s\n", kDemoBundle.c_str());
    // A session bus of its own with two media players, as on a desktop: the media
    // player state service watches them while the system idles.
    std::string why;
    auto bus = platform::testsupport::PrivateSessionBus::start(&why);
    std::vector<std::unique_ptr<platform::mediaplayers::FakeMprisPlayer>> players;
    if (bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        players.push_back(
            std::make_unique<platform::mediaplayers::FakeMprisPlayer>(bus->address(), "bench.one", "Playing"));
        players.push_back(
            std::make_unique<platform::mediaplayers::FakeMprisPlayer>(bus->address(), "bench.two", "Paused"));
    } else {
        std::printf("no session bus (%s): the idle figures without media players\n", why.c_str());
    }
    {
        bench::DemoProcess demo({kDemoBundle / "LoginItems" / kDemoService,
                                 1,
                                 bench::DemoProcess::kDeviceServiceName,
                                 folders.root() / "device-service.log",
                                 {}});
        platform::testsupport::ChildProcess::Options o;
        o.executable = kDemoBundle / kApp / kApp;
        o.stderrFile = appLog;
        platform::testsupport::ChildProcess app(o);
        if (!nextLineWith(appLog, "Web view loaded", 0, 120s)) {
            std::printf("the page never loaded\n");
            printTail(appLog);
            addRow("hotplug, idle", "not measured (the page never loaded)");
        } else {
            // The page's first device list and the agent's start-up work.
            std::this_thread::sleep_for(3s);
            measureHotplug(settings, appLog, demo);
            measureIdle(settings, folders.runtime());
        }
        app.stop();
    }
    const auto killed = endBundleProcesses(kDemoBundle, folders.runtime());
    for (const auto& name : killed) std::printf("  (%s did not end on SIGTERM)\n", name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = bench::DbusAnchor::peerMain(argc, argv)) return *status;
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            settings.idleSeconds = std::stod(argv[++i]);
        } else if (arg == "--rounds" && hasValue) {
            settings.rounds = std::stoi(argv[++i]);
        } else if (arg == "--round-requests" && hasValue) {
            settings.roundRequests = std::stoi(argv[++i]);
        } else if (arg == "--requests-only") {
            settings.update = settings.application = false;
        } else if (arg == "--update-only") {
            settings.requests = settings.application = false;
        } else if (arg == "--updates" && hasValue) {
            settings.updates = std::stoi(argv[++i]);
        } else if (arg == "--hotplugs" && hasValue) {
            settings.hotplugs = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: system_bench [--seconds N] [--rounds N] [--round-requests N] [--updates N] "
                         "[--hotplugs N] [--requests-only | --update-only]\n");
            return 2;
        }
    }
    if (settings.idleSeconds <= 0 || settings.rounds <= 0 || settings.roundRequests <= 0 || settings.hotplugs <= 0 ||
        settings.updates <= 0) {
        std::fprintf(stderr, "system_bench: the figures need positive durations and counts\n");
        return 2;
    }
    // The agent runs without a display, as it does on a machine without one.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    printMachine();
    try {
        if (settings.requests) measureRequests(settings);
        if (settings.update) measureUpdate(settings);
        if (settings.application) measureApplication(settings);
    } catch (const std::exception& e) {
        std::printf("system_bench: %s\n", e.what());
    }
    printTable();
    return 0;
}
