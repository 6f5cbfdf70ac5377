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
//    and a raw Unix-socket round trip of the same bytes (the request's and the
//    reply's IPC frames) to a forked echo peer. Each hop's cost is the difference
//    of the medians around it: agent hop = application - straight, service hop =
//    straight - in process. Goal: each at most 2x the raw round trip.
// 2. Hotplug. The real application from bundle-demo/, offscreen, with its agent
//    and the demo device service: an emulated base inserted through the control
//    socket, the time from the device service's "`deviceDidInsert`" line (the end
//    of the device handshake) to the page's line for its "addDevice" handler
//    ("[JS] Event addDevice for KEY", written by the application when the handler
//    runs). Both lines are timestamped by the processes that write them, to the
//    millisecond. Goal: under 50 ms (median of the insertions).
// 3. Idle with one base attached, the application still running: CPU of the agent
//    and of each service from /proc/<pid>/stat over the window, resident memory
//    (VmRSS). Goals: under 0.5 % of one core each, device service under 10 MB,
//    agent (no display) under 30 MB.
//
//   system_bench [--seconds N] [--request-seconds N] [--hotplugs N]
//     --seconds          idle window (default 60)
//     --request-seconds  timing of each request path (default 3)
//     --hotplugs         insertions timed (default 5)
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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Earbase/Earbase.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Platform/Logging/Logging.h"
#include "Platform/TestSupport/LineSocket.h"
#include "Platform/Xpc/Wire.h"
#include "Simulator/EmulatedBase.h"
#include "demo_service_common.h"
#include "proc_stats.h"
#include "raw_peer.h"
#include "round_trips.h"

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
    double requestSeconds = 3;
    int hotplugs = 5;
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

// SIGTERM to every process of `bundle` in `runtime`, SIGKILL to those still there
// after a few seconds. The names of the processes that needed SIGKILL.
std::vector<std::string> endBundleProcesses(const fs::path& bundle, const fs::path& runtime) {
    for (const auto& p : bench::bundleProcesses(bundle, runtime)) ::kill(p.pid, SIGTERM);
    platform::testsupport::waitUntil([&] { return bench::bundleProcesses(bundle, runtime).empty(); }, 5s);
    std::vector<std::string> killed;
    for (const auto& p : bench::bundleProcesses(bundle, runtime)) {
        ::kill(p.pid, SIGKILL);
        killed.push_back(p.name);
    }
    return killed;
}

// ---- 1. requests ------------------------------------------------------------------------------

// The bytes the device request puts on a socket: the invocation's frame and the
// reply's, each without its 4-byte length (the raw peer adds its own).
std::pair<std::vector<std::uint8_t>, std::size_t> requestBytes(const std::shared_ptr<gearbase::DeviceID>& deviceId,
                                                               const std::shared_ptr<gearbase::Device>& device) {
    using namespace platform::xpc;
    wire::Message request{wire::MessageKind::invocation, 1, "deviceFor:completion:",
                          wire::archiveValues(Values{ObjectPtr(deviceId)})};
    wire::Message reply{wire::MessageKind::reply, 1, "", wire::archiveValues(Values{ObjectPtr(device), Nil{}})};
    auto requestFrame = wire::encodeFrame(request);
    requestFrame.erase(requestFrame.begin(), requestFrame.begin() + wire::kFrameHeaderSize);
    return {requestFrame, wire::encodeFrame(reply).size() - wire::kFrameHeaderSize};
}

// Gearkeeper over Earbase in this process, on an emulated base of its own. The
// headset layer's lines on standard output go to /dev/null meanwhile, as the
// device service's do.
std::optional<RoundTrips> inProcessRequests(const gearkeeper::Gearkeeper::Environment& environment, double seconds) {
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
    auto backend = platform::hid::VirtualHidBackend::create();
    earlink::HeadsetHIDDeviceMonitor::installShared(backend);
    simulator::BaseOptions options;
    char serial[32];
    std::snprintf(serial, sizeof serial, "S%05d00010000A1", static_cast<int>(::getpid() % 100000));
    options.identity.serialNumber = serial;
    simulator::EmulatedBase base(backend, options, simulator::BaseState{});
    base.plug();
    auto earbase = earbase::Earbase::create();
    auto keeper = gearkeeper::Gearkeeper::create(false, "Common", bench::DemoService::kProvider,
                                                 bench::DemoService::kProvider, environment);
    earbase->setDelegate(keeper);
    earbase->initialize(bench::DemoService::kVersion, bench::DemoService::kProvider, bench::DemoService::kProvider);
    keeper->configure(earbase);
    std::optional<RoundTrips> figures;
    if (bench::waitForBases(*keeper, 1, 30s)) {
        auto id = bench::devicesLite(*keeper).front()->deviceId();
        figures = bench::timeRoundTrips([&] { return bench::deviceRequest(*keeper, id) != nullptr; },
                                        std::chrono::duration<double>(seconds));
    }
    keeper->configure(nullptr);
    earbase->deinitialize();
    base.unplug();
    earlink::HeadsetHIDDeviceMonitor::resetShared();
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    return figures;
}

// The stand-in application's figures through the agent (it starts the agent).
std::optional<RoundTrips> throughAgentRequests(const fs::path& log, double seconds) {
    platform::testsupport::ChildProcess::Options o;
    o.executable = kBenchBundle / kApp / kApp;
    o.arguments = {"--seconds", std::to_string(seconds)};
    o.captureStdout = true;
    o.stderrFile = log;
    platform::testsupport::ChildProcess app(o);
    auto line = app.readLine(std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 120'000));
    app.wait(10s);
    return line ? RoundTrips::fromLine(*line) : std::nullopt;
}

void hopRow(const std::string& name, const std::optional<RoundTrips>& outer, const std::optional<RoundTrips>& inner,
            const RoundTrips& raw) {
    if (!outer || !inner) {
        addRow(name, "not measured", "<= 2.00x raw", false);
        return;
    }
    const double hop = outer->medianUs - inner->medianUs;
    char text[96];
    std::snprintf(text, sizeof text, "%.1f us = %.2fx raw", hop, hop / raw.medianUs);
    addRow(name, text, "<= 2.00x raw", hop / raw.medianUs <= 2.0);
}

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

struct RequestFigures {
    std::optional<RoundTrips> raw, inProcess, straight, viaAgent;
};

// Times the four paths; the demo service and the bench's client end with it.
RequestFigures timeRequestPaths(const Settings& settings, fs::path& runtime) {
    RequestFigures figures;
    bench::DemoService service({kBenchBundle / "LoginItems" / kDemoService, 1, bench::DemoProcess::kDeviceServiceName});
    runtime = service.folders().runtime();
    // This process's log lines go to its file, as the services' and the agent's do.
    platform::logging::configure("system_bench", {.console = false});

    auto direct = service.connectedClient(1);
    auto deviceId = bench::devicesLite(*direct).front()->deviceId();
    auto device = bench::deviceRequest(*direct, deviceId);
    if (!device) {
        std::printf("the first device request failed\n");
        printTail(service.log());
        return figures;
    }
    const auto [request, replySize] = requestBytes(deviceId, device);
    std::printf("payload: request %zu bytes, reply %zu bytes (the IPC frames)\n", request.size(), replySize);
    const std::chrono::duration<double> duration(settings.requestSeconds);

    std::vector<pid_t> children;
    const int rawFd = bench::forkEchoPeer(replySize, children);
    std::vector<std::uint8_t> reply;
    figures.raw = bench::timeRoundTrips([&] { return bench::rawRoundTrip(rawFd, request, reply); }, duration);
    ::close(rawFd);
    for (pid_t p : children) ::waitpid(p, nullptr, 0);

    figures.inProcess = inProcessRequests(service.environment(), settings.requestSeconds);
    figures.straight =
        bench::timeRoundTrips([&] { return bench::deviceRequest(*direct, deviceId) != nullptr; }, duration);
    const fs::path appLog = service.folders().root() / "app.log";
    figures.viaAgent = throughAgentRequests(appLog, settings.requestSeconds);
    if (!figures.viaAgent) printTail(appLog);
    return figures;
}

void measureRequests(const Settings& settings) {
    std::printf("\n== 1. device(for:) request, %g s per path (medians; mean and p90 in brackets)\n",
                settings.requestSeconds);
    fs::path runtime;
    const auto figures = timeRequestPaths(settings, runtime);
    for (const auto& name : endBundleProcesses(kBenchBundle, runtime))
        std::printf("  (%s did not end on SIGTERM)\n", name.c_str());

    auto show = [](const char* what, const std::optional<RoundTrips>& r) {
        if (r)
            std::printf("  %-44s %9.1f us  (%.1f, %.1f; %zu requests)\n", what, r->medianUs, r->meanUs, r->p90Us,
                        r->count);
        else
            std::printf("  %-44s not measured\n", what);
    };
    show("raw Unix-socket round trip, same bytes", figures.raw);
    show("in process (Gearkeeper, Earbase, base)", figures.inProcess);
    show("straight to the device service", figures.straight);
    show("from the application through the agent", figures.viaAgent);
    if (!figures.raw) {
        addRow("raw Unix-socket round trip", "not measured");
        return;
    }
    addRow("raw Unix-socket round trip", fmt::format("{:.1f} us", figures.raw->medianUs));
    addRow("request in process (the base's own time)",
           figures.inProcess ? fmt::format("{:.1f} us", figures.inProcess->medianUs) : "not measured");
    hopRow("hop device service (straight - in process)", figures.straight, figures.inProcess, *figures.raw);
    hopRow("hop agent (application - straight)", figures.viaAgent, figures.straight, *figures.raw);
}

// ---- 2. hotplug and 3. idle ---------------------------------------------------------------------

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

void measureHotplug(const Settings& settings, const fs::path& appLog, const bench::DemoProcess& demo) {
    std::printf("\n== 2. hotplug: %d insertions\n", settings.hotplugs);
    const std::string serviceLine = "`deviceDidInsert`";
    const std::string pageLine = "[JS] Event addDevice for ";
    const std::string removedLine = "[JS] Event removeDevice for ";
    std::vector<double> hotplug;
    for (int i = 0; i < settings.hotplugs; ++i) {
        const auto services = linesWith(demo.log(), serviceLine).size();
        const auto pages = linesWith(appLog, pageLine).size();
        const auto removals = linesWith(appLog, removedLine).size();
        const long long inserted = nowMs();
        const std::string answer = platform::testsupport::socketCommand(demo.control(), "insert");
        if (answer.rfind("ok ", 0) != 0) {
            std::printf("  insert answered \"%s\"\n", answer.c_str());
            break;
        }
        const std::string serial = answer.substr(3);
        auto handshake = nextLineWith(demo.log(), serviceLine, services);
        auto page = nextLineWith(appLog, pageLine, pages);
        if (!handshake || !page) {
            std::printf("  base %s: %s\n", serial.c_str(),
                        handshake ? "the page's \"addDevice\" line never came" : "the service never inserted it");
            printTail(handshake ? appLog : demo.log());
            break;
        }
        const auto serviceAt = lineTime(*handshake), pageAt = lineTime(*page);
        if (!serviceAt || !pageAt) break;
        hotplug.push_back(static_cast<double>(*pageAt - *serviceAt));
        std::printf("  base %s: handshake %lld ms, handshake to the page's handler %lld ms, total %lld ms\n",
                    serial.c_str(), *serviceAt - inserted, *pageAt - *serviceAt, *pageAt - inserted);
        platform::testsupport::socketCommand(demo.control(), "remove " + serial);
        nextLineWith(appLog, removedLine, removals);
        std::this_thread::sleep_for(500ms);
    }
    if (hotplug.empty()) {
        addRow("hotplug (deviceDidInsert to page handler)", "not measured", "< 50 ms", false);
        return;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%.0f ms (worst %.0f)", median(hotplug),
                  *std::max_element(hotplug.begin(), hotplug.end()));
    addRow("hotplug (deviceDidInsert to page handler)", text, "< 50 ms", median(hotplug) < 50);
}

void measureIdle(const Settings& settings, const fs::path& runtime) {
    std::printf("\n== 3. idle with one base attached, %g s\n", settings.idleSeconds);
    std::this_thread::sleep_for(3s);  // the last removal's work settles
    const auto processes = bench::bundleProcesses(kDemoBundle, runtime);
    std::map<pid_t, long long> before;
    for (const auto& p : processes) before[p.pid] = bench::cpuTicks(p.pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    bool agentSeen = false, serviceSeen = false;
    for (const auto& p : processes) {
        const long long after = bench::cpuTicks(p.pid);
        const long long rss = bench::statusKilobytes(p.pid, "VmRSS");
        if (after < 0 || before[p.pid] < 0 || rss < 0) {
            addRow(p.name, "ended during the window", "", false);
            continue;
        }
        const double cpu = 100.0 * static_cast<double>(after - before[p.pid]) * bench::secondsPerTick() / elapsed;
        const double mb = static_cast<double>(rss) / 1024.0;
        const bool isApp = p.name == kApp;
        std::printf("  %-30s pid %-7d CPU %.3f %% of a core, VmRSS %.1f MB (private %.1f MB)\n", p.name.c_str(),
                    static_cast<int>(p.pid), cpu, mb, static_cast<double>(bench::statusKilobytes(p.pid, "RssAnon")) / 1024.0);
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
    std::printf("  (CPU resolution: one clock tick = %.0f ms over %.1f s)\n", 1000.0 * bench::secondsPerTick(), elapsed);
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
    {
        bench::DemoProcess demo({kDemoBundle / "LoginItems" / kDemoService, 1, bench::DemoProcess::kDeviceServiceName,
                                 folders.root() / "device-service.log"});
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
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            settings.idleSeconds = std::stod(argv[++i]);
        } else if (arg == "--request-seconds" && hasValue) {
            settings.requestSeconds = std::stod(argv[++i]);
        } else if (arg == "--hotplugs" && hasValue) {
            settings.hotplugs = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: system_bench [--seconds N] [--request-seconds N] [--hotplugs N]\n");
            return 2;
        }
    }
    if (settings.idleSeconds <= 0 || settings.requestSeconds <= 0 || settings.hotplugs <= 0) {
        std::fprintf(stderr, "system_bench: the figures need positive durations and counts\n");
        return 2;
    }
    // The agent runs without a display, as it does on a machine without one.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    printMachine();
    try {
        measureRequests(settings);
        measureApplication(settings);
    } catch (const std::exception& e) {
        std::printf("system_bench: %s\n", e.what());
    }
    printTable();
    return 0;
}
