// The whole system from its demo bundle (target KorvelDemoBundle), as `./run --demo
// --offscreen` starts it: the demo device service first, then the application,
// which enables its agent as a login item and starts it; the agent starts the
// other services on demand. Every process runs offscreen with private XDG
// folders, a private session bus, a private sound server with a null sink and
// the scripted softphone played by this test.
//
// The test plugs an emulated base in through the demo service's control socket
// and follows it through the logs (the processes' standard error): the page
// logs its "addDevice" event with the base's key, then asks for the devices, and
// the device service serves that request (enqueued, begin, end) before the
// page's next request, which the page sends only once the first was answered.
// At the end every process of this run must still be alive, then all are
// ended; what they logged stands in the shared log files under the private state
// folder, and no sanitizer report may stand in their output.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Gearbase/DeviceID.h"
#include "Platform/Softphone/Driver/SoftphoneDriver.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/LineSocket.h"
#include "Platform/TestSupport/PrivateDaemons.h"
#include "Platform/TestSupport/PrivateRuntime.h"
#include "SharedModel/GroupDefaults.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = platform::testsupport;

const fs::path kBundle = KORVEL_DEMO_BUNDLE;
constexpr const char* kApplication = "Korvel_Pelmora";
constexpr const char* kAgent = "Korvel_Pelmora_Helper";
constexpr const char* kDeviceService = "Korvel_Gearbase_Service_Demo";
// The programs the agent starts on demand, beside it in LoginItems/.
constexpr const char* kOnDemandServices[] = {"Korvel_Dialbridge_Service", "Korvel_Playwatch_Service"};
constexpr const char* kSoftphone = "system-test";

// Bounds, generous for sanitizer builds on two loaded cores: the web engine alone
// takes seconds to start there.
constexpr auto kStartBound = 180s;
constexpr auto kStepBound = 90s;

// Polls `condition` until it holds or `bound` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One log line: "2026-01-02 03:04:05.678 [<process>:<thread>] <level> <text>". The
// time stamps of all processes come from one clock and compare as texts.
struct LogLine {
    std::string time;
    std::string process;
    std::string level;
    std::string text;
};

// The log lines a process (and the processes that inherit its standard error)
// wrote to a file so far, read as they come.
class LogFile {
public:
    explicit LogFile(fs::path path) : path_(std::move(path)) {}
    const fs::path& path() const { return path_; }

    const std::vector<LogLine>& lines() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        for (std::size_t nl = chunk.find('\n'); nl != std::string::npos; nl = chunk.find('\n', start)) {
            parse(chunk.substr(start, nl - start));
            start = nl + 1;
        }
        offset_ += start;
        return lines_;
    }

    // The index of the first line at or after `from` that `match` accepts.
    std::optional<std::size_t> find(const std::function<bool(const LogLine&)>& match, std::size_t from = 0) {
        const auto& all = lines();
        for (std::size_t i = from; i < all.size(); ++i)
            if (match(all[i])) return i;
        return std::nullopt;
    }

    // The last lines of the file as written, for failure messages; lines that
    // `skip` accepts are left out (and counted).
    std::string tail(std::size_t count = 80, const std::function<bool(const std::string&)>& skip = {}) const {
        std::vector<std::string> kept;
        std::size_t skipped = 0;
        std::istringstream in(readFile(path_));
        for (std::string line; std::getline(in, line);) {
            if (skip && skip(line)) {
                ++skipped;
                continue;
            }
            kept.push_back(line);
            if (kept.size() > count) kept.erase(kept.begin());
        }
        std::string out = "---- " + path_.string() + " (last lines";
        if (skipped > 0) out += ", " + std::to_string(skipped) + " lines of device lists left out";
        out += ")\n";
        for (const auto& line : kept) out += line + "\n";
        return out;
    }

private:
    // Lines of other forms (continuations, the web engine's own output) are skipped.
    void parse(const std::string& text) {
        static constexpr std::size_t kTime = 23;  // "2026-01-02 03:04:05.678"
        if (text.size() < kTime + 2 || text.compare(kTime, 2, " [") != 0 || !std::isdigit(text[0])) return;
        const std::size_t colon = text.find(':', kTime + 2);
        const std::size_t close = text.find("] ", kTime + 2);
        if (colon == std::string::npos || close == std::string::npos || colon > close) return;
        const std::size_t space = text.find(' ', close + 2);
        if (space == std::string::npos) return;
        lines_.push_back({text.substr(0, kTime), text.substr(kTime + 2, colon - kTime - 2),
                          text.substr(close + 2, space - close - 2), text.substr(space + 1)});
    }

    fs::path path_;
    std::size_t offset_ = 0;
    std::vector<LogLine> lines_;
};

// A line of `process` whose text (after the level) is exactly `text`.
std::function<bool(const LogLine&)> line(std::string process, std::string text) {
    return [process = std::move(process), text = std::move(text)](const LogLine& l) {
        return l.process == process && l.text == text;
    };
}

// A line of `process` whose text starts with `prefix`, written within [from, to].
std::function<bool(const LogLine&)> lineBetween(std::string process, std::string prefix, std::string from,
                                                std::string to) {
    return [=](const LogLine& l) {
        return l.process == process && l.text.rfind(prefix, 0) == 0 && l.time >= from && l.time <= to;
    };
}

// The processes of the bundle whose environment holds `marker` ("NAME=value"): the
// processes of one run (another run of the same bundle is left alone).
std::map<pid_t, fs::path> bundleProcessesMarked(const std::string& marker) {
    std::map<pid_t, fs::path> found;
    const std::string bundle = kBundle.string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
        if (linkError || exe.string().rfind(bundle, 0) != 0) continue;
        const std::string environment = readFile(entry.path() / "environ");
        std::size_t start = 0;
        bool ours = false;
        while (start < environment.size() && !ours) {
            std::size_t end = environment.find('\0', start);
            if (end == std::string::npos) end = environment.size();
            ours = environment.compare(start, end - start, marker) == 0;
            start = end + 1;
        }
        if (ours) found.emplace(static_cast<pid_t>(std::stol(name)), exe);
    }
    return found;
}

// The processes this run started from the bundle: their executable lies in the
// bundle and their environment names this run's private runtime folder.
std::map<pid_t, fs::path> bundleProcesses(const fs::path& runtime) {
    return bundleProcessesMarked("XDG_RUNTIME_DIR=" + runtime.string());
}

// Ends every process of this run that is not the test's own child (the agent and
// the services it started), also when the test fails: TERM, a bounded wait, KILL.
class BundleSweeper {
public:
    explicit BundleSweeper(fs::path runtime) : runtime_(std::move(runtime)) {}
    ~BundleSweeper() { sweep(); }
    BundleSweeper(const BundleSweeper&) = delete;
    BundleSweeper& operator=(const BundleSweeper&) = delete;

    // A process that appears while the others end (an agent starting a service
    // again) gets its TERM too.
    void sweep() {
        std::set<pid_t> told;
        const auto termNew = [&] {
            const auto running = bundleProcesses(runtime_);
            for (const auto& [pid, exe] : running)
                if (told.insert(pid).second) ::kill(pid, SIGTERM);
            return running.empty();
        };
        if (eventually(termNew, 20s)) return;
        for (const auto& [pid, exe] : bundleProcesses(runtime_)) ::kill(pid, SIGKILL);
        eventually([&] { return bundleProcesses(runtime_).empty(); }, 5s);
    }

private:
    fs::path runtime_;
};

// What a sanitizer or the C++ runtime writes when a process goes wrong.
std::vector<std::string> faultReports(const fs::path& file) {
    static const char* const kMarks[] = {"ERROR: AddressSanitizer",  "ERROR: LeakSanitizer", "runtime error:",
                                         "WARNING: ThreadSanitizer", "terminate called",     "Assertion `"};
    std::vector<std::string> found;
    std::istringstream in(readFile(file));
    for (std::string text; std::getline(in, text);) {
        for (const char* mark : kMarks) {
            if (text.find(mark) != std::string::npos) {
                found.push_back(text);
                break;
            }
        }
    }
    return found;
}

// What the scripted softphone received, for failure messages.
std::string softphoneEventsText(const std::vector<platform::softphone::ReceivedEvent>& events) {
    std::string out = "---- the softphone received " + std::to_string(events.size()) + " events\n";
    for (const auto& e : events)
        out += "session " + std::to_string(e.session) + ": event " + std::to_string(e.event) + " uid '" + e.uid + "'\n";
    return out;
}

TEST(SystemTest, ABaseReachesThePageAndThePageReachesTheBase) {
    // ---- private folders, bus, sound server and softphone --------------------------------
    ts::PrivateRuntime runtime("korvel-system-run");
    ts::TempDirectory root("korvel-system");
    const fs::path config = root.path() / "config";
    for (const char* folder : {"config", "state", "data", "cache", "home"})
        fs::create_directories(root.path() / folder);

    std::string why;
    auto bus = ts::PrivateSessionBus::start(&why);
    if (!bus) GTEST_SKIP() << why;
    auto sound = ts::PrivatePulseAudio::start({"module-null-sink sink_name=korvel_system_test"}, &why);
    if (!sound) GTEST_SKIP() << why;

    // The softphone is switched on in the user's settings, so the softphone service
    // links to the scripted softphone.
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    sharedmodel::GroupDefaults::group().setIsAvayaEquinoxEnabled(true);
    platform::softphone::SoftphoneDriver softphone(kSoftphone);
    softphone.setConnected(true);

    std::map<std::string, std::string> environment = {
        {"XDG_CONFIG_HOME", config.string()},
        {"XDG_STATE_HOME", (root.path() / "state").string()},
        {"XDG_DATA_HOME", (root.path() / "data").string()},
        {"XDG_CACHE_HOME", (root.path() / "cache").string()},
        {"XDG_RUNTIME_DIR", runtime.dir.path().string()},
        {"HOME", (root.path() / "home").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root.path() / "no-system-bus").string()},
        {"PULSE_SERVER", sound->server()},
        {"KORVEL_SCRIPTED_SOFTPHONE", kSoftphone},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"KORVEL_XPC_SERVICE", ""},
    };
    // The web engine's sandbox needs a user namespace that root does not get here.
    if (::geteuid() == 0) environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1";

    // Declared before the processes: it ends what they started after they went.
    BundleSweeper sweeper(runtime.dir.path());

    // ---- the demo device service, then the application -------------------------------------
    ts::ChildProcess::Options serviceOptions;
    serviceOptions.executable = kBundle / "LoginItems" / kDeviceService;
    serviceOptions.arguments = {"--bases", "0"};
    serviceOptions.environment = environment;
    serviceOptions.stderrFile = root.path() / "device-service.err";
    ts::ChildProcess deviceService(serviceOptions);
    LogFile serviceLog(serviceOptions.stderrFile);
    const fs::path control = runtime.dir.path() / "korvel-xpc" / "Korvel_Gearbase_Service.control";
    ASSERT_TRUE(eventually([&] { return fs::exists(control) || !deviceService.running(); }, kStartBound));
    ASSERT_TRUE(deviceService.running()) << serviceLog.tail();

    ts::ChildProcess::Options appOptions;
    appOptions.executable = kBundle / kApplication / kApplication;
    appOptions.environment = environment;
    // The agent and the services it starts write here too (they inherit it).
    appOptions.stderrFile = root.path() / "application.err";
    ts::ChildProcess application(appOptions);
    LogFile appLog(appOptions.stderrFile);
    auto logs = [&] { return appLog.tail() + serviceLog.tail(); };
    // The page asks for the device lists again and again while it shows them: after
    // a long wait those lines are all a plain tail holds.
    const auto deviceListLine = [](const std::string& text) {
        for (const char* mark : {"[scope 0] `devices", "USB_CFG_API_CMD_GET_HS_INFO", "device list is empty"})
            if (text.find(mark) != std::string::npos) return true;
        return false;
    };
    auto logsBesideLists = [&] { return appLog.tail(200, deviceListLine) + serviceLog.tail(80, deviceListLine); };

    // The page is up and its first requests went through the agent to the service.
    ASSERT_TRUE(eventually(
        [&] {
            return !application.running() ||
                   (appLog.find(line(kApplication, "[scope 0] `devicesLite`")) && serviceLog.find([](const LogLine& l) {
                       return l.process == kDeviceService && l.text.rfind("[scope 0] `devicesLite` end", 0) == 0;
                   }));
        },
        kStartBound))
        << logs();
    ASSERT_TRUE(application.running()) << logs();

    // The application enabled its agent from the bundle as a login item and started it.
    const std::string entry = readFile(config / "autostart" / (std::string(kAgent) + ".desktop"));
    EXPECT_NE(entry.find((kBundle / "LoginItems" / kAgent).string()), std::string::npos) << entry;
    auto running = [&](const std::string& program) {
        for (const auto& [pid, exe] : bundleProcesses(runtime.dir.path()))
            if (exe == kBundle / "LoginItems" / program) return true;
        return false;
    };
    EXPECT_TRUE(running(kAgent));
    // The softphone service linked to the scripted softphone.
    ASSERT_TRUE(softphone.waitForSessions(1, 1, kStepBound)) << logs();

    // ---- a base is plugged in ------------------------------------------------------------------
    const std::size_t softphoneEvents = softphone.events().size();
    const std::string answer = ts::socketCommand(control, "insert");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const std::string key = gearbase::DeviceID::fromSerialNumber(answer.substr(3))->key();

    // The page handles "addDevice" with the base's key ...
    std::optional<std::size_t> event;
    ASSERT_TRUE(eventually(
        [&] {
            return (event = appLog.find(line(kApplication, "[scope 0] [JS] Event addDevice for " + key))).has_value();
        },
        kStepBound))
        << logs();
    // ... asks for the devices, and once answered for the devices' short forms.
    std::optional<std::size_t> asked;
    std::optional<std::size_t> answered;
    ASSERT_TRUE(eventually(
        [&] {
            asked = appLog.find(line(kApplication, "[scope 0] `devices`"), *event);
            if (asked) answered = appLog.find(line(kApplication, "[scope 0] `devicesLite`"), *asked);
            return answered.has_value();
        },
        kStepBound))
        << logs();
    const std::string from = appLog.lines()[*asked].time;
    const std::string to = appLog.lines()[*answered].time;

    // In between, the agent relayed the request and the device service served it.
    // Each process writes its log through a writer thread: a line stamped in
    // between may reach its file a moment after the page moved on.
    EXPECT_TRUE(eventually(
        [&] { return appLog.find(lineBetween(kAgent, "[scope 0] `devices`", from, to)).has_value(); }, kStepBound))
        << logs();
    std::optional<std::size_t> enqueued;
    std::optional<std::size_t> begun;
    ASSERT_TRUE(eventually(
        [&] {
            enqueued = serviceLog.find(lineBetween(kDeviceService, "[scope 0] `devices` enqueued", from, to));
            if (enqueued)
                begun = serviceLog.find(
                    lineBetween(kDeviceService, "[scope 0] `devices` begin (waiting time: ", from, to), *enqueued);
            return begun.has_value();
        },
        kStepBound))
        << logs();
    // The end line follows the reply, so it may come a moment after the page moved on.
    EXPECT_TRUE(eventually(
        [&] {
            return serviceLog
                .find(
                    [](const LogLine& l) {
                        return l.process == kDeviceService &&
                               l.text.rfind("[scope 0] `devices` end (command time: ", 0) == 0;
                    },
                    *begun)
                .has_value();
        },
        kStepBound))
        << logs();
    // No request of the page failed on the way.
    EXPECT_FALSE(appLog.find([](const LogLine& l) {
        return l.process == kApplication && l.level == "error" && l.text.rfind("[scope 0] [JS] ", 0) == 0;
    })) << logs();
    // The base reached the softphone too: the agent asked it for its active audio devices.
    EXPECT_TRUE(eventually(
        [&] {
            const auto events = softphone.events();
            for (std::size_t i = softphoneEvents; i < events.size(); ++i)
                if (events[i].event == platform::softphone::kActiveAudioDevicesRequestEvent) return true;
            return false;
        },
        kStepBound))
        << softphoneEventsText(softphone.events()) << logsBesideLists();

    // ---- nothing crashed; every process ends --------------------------------------------------
    EXPECT_TRUE(application.running());
    EXPECT_TRUE(deviceService.running());
    EXPECT_TRUE(running(kAgent));
    for (const char* service : kOnDemandServices) EXPECT_TRUE(running(service)) << service << " is not running";

    // The programs keep no handler for TERM: ended by it is the expected end.
    ::kill(application.pid(), SIGTERM);
    EXPECT_EQ(application.wait(30s), 128 + SIGTERM) << logs();
    sweeper.sweep();
    EXPECT_TRUE(bundleProcesses(runtime.dir.path()).empty());
    ::kill(deviceService.pid(), SIGTERM);
    EXPECT_EQ(deviceService.wait(30s), 128 + SIGTERM) << logs();

    // What they logged stands in the shared log files too, though TERM ended them.
    const fs::path logFolder = root.path() / "state" / "korvel";
    const std::pair<const char*, std::string> logged[] = {
        {kApplication, "[scope 0] [JS] Event addDevice for " + key},
        {kAgent, "[scope 0] `devices`"},
        {kDeviceService, "[scope 0] `devices` begin (waiting time: "},
    };
    for (const auto& [program, text] : logged) {
        const std::string file = readFile(logFolder / (std::string(program) + ".log"));
        EXPECT_NE(file.find(text), std::string::npos) << program << ": " << text << "\n" << file;
    }

    for (const fs::path& file : {appLog.path(), serviceLog.path()}) {
        const auto reports = faultReports(file);
        EXPECT_TRUE(reports.empty()) << file << ": " << reports.front() << "\n" << readFile(file);
    }
}

}  // namespace

namespace {

// `./run --demo --offscreen` as a user starts it, from this build's demo bundle
// (without installing or building) with its demo folders in a private place.
ts::ChildProcess::Options runCommand(const fs::path& demo, const fs::path& home, const fs::path& output) {
    ts::ChildProcess::Options options;
    options.executable = fs::path(KORVEL_SOURCE_DIR) / "run";
    options.arguments = {"--demo", "--offscreen"};
    options.environment = {
        {"RUN_PREBUILT", "1"},
        {"RUN_BUILD_DIR", KORVEL_BINARY_DIR},
        {"RUN_DEMO_DIR", demo.string()},
        // The test follows the programs' info lines in what the run prints (a user's
        // terminal shows only their warnings and errors).
        {"KORVEL_CONSOLE_LOG_LEVEL", "info"},
        {"HOME", home.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home / "no-system-bus").string()},
        {"PULSE_SERVER", "unix:" + (home / "no-sound-server").string()},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"KORVEL_XPC_SERVICE", ""},
        {"KORVEL_RUN_ID", ""},
    };
    options.captureStdout = true;
    options.stderrFile = output;
    return options;
}

// The control socket the run command prints.
std::optional<fs::path> controlSocketOf(ts::ChildProcess& run, std::chrono::milliseconds bound) {
    const std::string mark = "control socket ";
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        auto text = run.readLine(std::chrono::seconds(1));
        if (!text) {
            if (!run.running()) return std::nullopt;
            continue;
        }
        const auto at = text->find(mark);
        if (at == std::string::npos) continue;
        const auto from = at + mark.size();
        return fs::path(text->substr(from, text->find(' ', from) - from));
    }
    return std::nullopt;
}

pid_t pidOf(const std::map<pid_t, fs::path>& processes, const std::string& program) {
    for (const auto& [pid, exe] : processes)
        if (exe.filename() == program) return pid;
    return 0;
}

// The serial numbers the demo device service lists on its control socket; none
// when it does not answer.
std::optional<std::vector<std::string>> listedBases(const fs::path& control) {
    const std::string answer = ts::socketCommand(control, "list");
    if (answer != "ok" && answer.rfind("ok ", 0) != 0) return std::nullopt;
    std::vector<std::string> serials;
    std::istringstream in(answer.substr(2));
    for (std::string serial; in >> serial;) serials.push_back(serial);
    return serials;
}

}  // namespace

TEST(RunCommandTest, ASecondRunRaisesTheFirstAndTouchesNothingAndTheDemoServiceComesBackOnDemandWithItsArguments) {
    ts::TempDirectory root("korvel-run");
    const fs::path demo = root.path() / "demo";
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    const std::string marker = "XDG_CONFIG_HOME=" + (demo / "config").string();
    auto processes = [&] { return bundleProcessesMarked(marker); };

    // ---- the first run: the demo with its page ----------------------------------------------
    auto firstOptions = runCommand(demo, home, root.path() / "first.err");
    // Words for the demo device service, also when the agent starts it again.
    firstOptions.environment["RUN_DEMO_SERVICE_ARGS"] = "--bases 2";
    ts::ChildProcess first(firstOptions);
    // Ends what the first run left, also when the test fails.
    struct Sweep {
        std::function<std::map<pid_t, fs::path>()> processes;
        ~Sweep() {
            for (const auto& [pid, exe] : processes()) ::kill(pid, SIGKILL);
        }
    } sweep{processes};
    LogFile firstLog(firstOptions.stderrFile);
    const auto control = controlSocketOf(first, kStartBound);
    ASSERT_TRUE(control) << firstLog.tail();
    ASSERT_TRUE(eventually(
        [&] {
            if (!first.running()) return true;
            const auto running = processes();
            for (const char* program : {kAgent, kOnDemandServices[0], kOnDemandServices[1]})
                if (pidOf(running, program) == 0) return false;
            return firstLog.find(line(kApplication, "[scope 0] Web view loaded")) &&
                   firstLog.find(line(kApplication, "[scope 0] `devicesLite`"));
        },
        kStartBound))
        << firstLog.tail();
    ASSERT_TRUE(first.running()) << firstLog.tail();
    const auto firmware = demo / "firmware" / "emulated_base.fwu";
    ASSERT_TRUE(fs::exists(firmware));
    const auto firmwareWritten = fs::last_write_time(firmware);
    const auto before = processes();
    for (const char* program : {kApplication, kAgent, kDeviceService})
        EXPECT_NE(pidOf(before, program), 0) << program << " is not running";
    const auto firstBases = listedBases(*control);
    ASSERT_TRUE(firstBases);
    EXPECT_EQ(firstBases->size(), 2u);

    // ---- a second run: the first's window comes forward, nothing else happens ---------------
    auto secondOptions = runCommand(demo, home, root.path() / "second.err");
    ts::ChildProcess second(secondOptions);
    std::string said;
    while (auto text = second.readLine(kStepBound)) said += *text + "\n";
    EXPECT_EQ(second.wait(kStepBound), 0) << said << readFile(secondOptions.stderrFile);
    EXPECT_NE(said.find("Korvel already runs (pid " + std::to_string(pidOf(before, kApplication)) + ")"),
              std::string::npos)
        << said;
    ASSERT_TRUE(eventually([&] { return firstLog.find(line(kApplication, "[scope 0] Window raised")).has_value(); },
                           kStepBound))
        << firstLog.tail();
    EXPECT_EQ(processes(), before);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(fs::last_write_time(firmware), firmwareWritten);

    // ---- a second start of the application itself: it exits, the first is raised -----------
    ts::ChildProcess::Options appOptions;
    appOptions.executable = kBundle / kApplication / kApplication;
    appOptions.environment = firstOptions.environment;
    // The demo's folders, as the run command sets them.
    const std::pair<const char*, const char*> folders[] = {{"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_STATE_HOME", "state"},
                                                           {"XDG_DATA_HOME", "data"},
                                                           {"XDG_CACHE_HOME", "cache"}};
    for (const auto& [variable, folder] : folders) appOptions.environment[variable] = (demo / folder).string();
    appOptions.environment["XDG_RUNTIME_DIR"] = control->parent_path().parent_path().string();
    appOptions.environment["QT_QPA_PLATFORM"] = "offscreen";
    appOptions.stderrFile = root.path() / "second-application.err";
    EXPECT_EQ(ts::runToCompletion(appOptions, kStepBound), 0) << readFile(appOptions.stderrFile);
    ASSERT_TRUE(eventually(
        [&] {
            std::size_t raised = 0;
            for (const auto& l : firstLog.lines())
                raised += l.process == kApplication && l.text == "[scope 0] Window raised";
            return raised == 2;
        },
        kStepBound))
        << firstLog.tail();
    EXPECT_EQ(processes(), before);

    // ---- the demo device service dies; the next request starts it again --------------------
    const pid_t deadService = pidOf(before, kDeviceService);
    const std::size_t killedAt = firstLog.lines().size();
    ::kill(deadService, SIGKILL);
    pid_t service = 0;
    ASSERT_TRUE(eventually(
        [&] {
            service = pidOf(processes(), kDeviceService);
            return service != 0 && service != deadService && fs::exists(*control);
        },
        kStepBound))
        << firstLog.tail();
    // The agent's initialize request (sent when its connection was interrupted) started
    // the new service, which writes to the agent's output. A base plugged in before the
    // service has served that request is never announced (no client named its
    // providers yet) and shows only in the device lists: the base goes in once it has.
    ASSERT_TRUE(eventually(
        [&] {
            return firstLog
                .find(
                    [](const LogLine& l) {
                        return l.process == kDeviceService && l.text.rfind("[scope 0] `initialize` end", 0) == 0;
                    },
                    killedAt)
                .has_value();
        },
        kStepBound))
        << firstLog.tail();
    // The agent saw its connection to the service interrupted and told the application,
    // whose page reads the bases anew: the old service's bases leave its list.
    std::optional<std::size_t> told;
    ASSERT_TRUE(eventually(
        [&] {
            told = firstLog.find(line(kApplication, "[scope 0] Device service restarted"), killedAt);
            return told && firstLog.find(line(kApplication, "[scope 0] [JS] Event refreshDevices"), *told);
        },
        kStepBound))
        << firstLog.tail();
    // It runs with the words the first was started with: two bases.
    std::optional<std::vector<std::string>> bases;
    ASSERT_TRUE(eventually([&] { return (bases = listedBases(*control)).has_value(); }, kStepBound));
    EXPECT_EQ(bases->size(), 2u);
    std::string answer;
    ASSERT_TRUE(eventually(
        [&] {
            answer = ts::socketCommand(*control, "insert");
            return answer.rfind("ok ", 0) == 0;
        },
        kStepBound))
        << answer;
    const std::string key = gearbase::DeviceID::fromSerialNumber(answer.substr(3))->key();
    // The page hears of the new base and reads the list from the new service. The
    // processes write this file each through its own writer, so a line of one may
    // stand before an earlier line of another: lines of different processes are
    // ordered by their times, those of one process by their place.
    std::optional<std::size_t> event;
    ASSERT_TRUE(eventually(
        [&] {
            return (event = firstLog.find(line(kApplication, "[scope 0] [JS] Event addDevice for " + key))).has_value();
        },
        kStepBound))
        << firstLog.tail();
    std::optional<std::size_t> asked;
    ASSERT_TRUE(eventually(
        [&] { return (asked = firstLog.find(line(kApplication, "[scope 0] `devices`"), *event)).has_value(); },
        kStepBound))
        << firstLog.tail();
    const std::string askedAt = firstLog.lines()[*asked].time;
    ASSERT_TRUE(eventually(
        [&] {
            return firstLog
                .find([&](const LogLine& l) {
                    return l.process == kDeviceService && l.text.rfind("[scope 0] `devices` end", 0) == 0 &&
                           l.time >= askedAt;
                })
                .has_value();
        },
        kStepBound))
        << firstLog.tail();
    EXPECT_EQ(pidOf(processes(), kApplication), pidOf(before, kApplication));
    EXPECT_EQ(pidOf(processes(), kAgent), pidOf(before, kAgent));

    // ---- the first run ends, and with it every process it started -----------------------------
    ::kill(first.pid(), SIGTERM);
    const auto ended = first.wait(std::chrono::seconds(30));
    // What the run said on its way out and what is left of it, when it did not end.
    auto leftOver = [&] {
        std::string out = "the run said:\n";
        while (auto text = first.readLine(std::chrono::milliseconds(100))) out += *text + "\n";
        out += "still running:";
        for (const auto& [pid, exe] : processes())
            out += " " + exe.filename().string() + " (" + std::to_string(pid) + ")";
        return out + "\n" + firstLog.tail();
    };
    EXPECT_TRUE(ended.has_value()) << leftOver();
    EXPECT_TRUE(eventually([&] { return processes().empty(); }, kStepBound)) << leftOver();
}

// A firmware update runs when the application ends: the run says that it waits
// for it, and the device service goes on with it; once the update has ended (here:
// failed, its base pulled), the run ends every process it started.
TEST(RunCommandTest, AFirmwareUpdateThatRunsWhenTheApplicationEndsIsWaitedFor) {
    ts::TempDirectory root("korvel-run-update");
    const fs::path demo = root.path() / "demo";
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    const std::string marker = "XDG_CONFIG_HOME=" + (demo / "config").string();
    auto processes = [&] { return bundleProcessesMarked(marker); };

    auto options = runCommand(demo, home, root.path() / "run.err");
    // The firmware engine waits long for the base's answers: the stalled update
    // below runs until the test pulls the base.
    options.environment["RUN_DEMO_SERVICE_ARGS"] = "--firmware-waits 120000";
    ts::ChildProcess run(options);
    struct Sweep {
        std::function<std::map<pid_t, fs::path>()> processes;
        ~Sweep() {
            for (const auto& [pid, exe] : processes()) ::kill(pid, SIGKILL);
        }
    } sweep{processes};
    LogFile log(options.stderrFile);
    const auto control = controlSocketOf(run, kStartBound);
    ASSERT_TRUE(control) << log.tail();
    ASSERT_TRUE(eventually(
        [&] {
            return !run.running() || (pidOf(processes(), kAgent) != 0 &&
                                      log.find(line(kApplication, "[scope 0] Web view loaded")).has_value());
        },
        kStartBound))
        << log.tail();
    ASSERT_TRUE(run.running()) << log.tail();
    const std::string listed = ts::socketCommand(*control, "list");
    ASSERT_EQ(listed.rfind("ok ", 0), 0u) << listed;
    const std::string serial = listed.substr(3);

    // An update that stalls: the base takes the first firmware data, then answers none.
    ASSERT_EQ(ts::socketCommand(*control, "fault " + serial + " firmware-silent-from 4096"), "ok");
    ts::ChildProcess::Options clientOptions;
    clientOptions.executable = GEARBASE_TEST_CLIENT;
    clientOptions.arguments = {"--service",       "Korvel_Gearbase_Service",
                               "--program",       (kBundle / "LoginItems" / kDeviceService).string(),
                               "--firmware-file", (demo / "firmware" / "emulated_base.fwu").string(),
                               "--update",        serial};
    clientOptions.environment = options.environment;
    clientOptions.environment["XDG_RUNTIME_DIR"] = control->parent_path().parent_path().string();
    clientOptions.environment["XDG_STATE_HOME"] = (demo / "state").string();
    clientOptions.captureStdout = true;
    ts::ChildProcess client(clientOptions);
    std::string replies;
    ASSERT_TRUE(eventually(
        [&] {
            if (auto text = client.readLine(std::chrono::milliseconds(200))) replies += *text + "\n";
            return replies.find("reply startFirmwareUpdate") != std::string::npos || !client.running();
        },
        kStepBound))
        << replies;
    ASSERT_NE(replies.find("reply startFirmwareUpdate started"), std::string::npos) << replies;
    ASSERT_EQ(ts::socketCommand(*control, "updating"), "ok " + serial);

    // The application ends (as Close in its closing question ends it): the run
    // waits for the update and says so, the device service runs on.
    const auto before = processes();
    const pid_t service = pidOf(before, kDeviceService);
    ASSERT_NE(service, 0);
    ::kill(pidOf(before, kApplication), SIGTERM);
    std::string said;
    const std::string waiting = "run: waiting for the firmware update of " + serial + " to end";
    ASSERT_TRUE(eventually(
        [&] {
            if (auto text = run.readLine(std::chrono::milliseconds(200))) said += *text + "\n";
            return said.find(waiting) != std::string::npos || !run.running();
        },
        kStepBound))
        << said;
    ASSERT_NE(said.find(waiting), std::string::npos) << said << log.tail();
    EXPECT_EQ(pidOf(processes(), kDeviceService), service);
    EXPECT_EQ(ts::socketCommand(*control, "updating"), "ok " + serial);

    // The base is pulled: the update fails, and the run ends everything it started.
    ASSERT_EQ(ts::socketCommand(*control, "remove " + serial), "ok");
    const auto ended = run.wait(kStepBound);
    while (auto text = run.readLine(std::chrono::milliseconds(100))) said += *text + "\n";
    EXPECT_TRUE(ended.has_value()) << said;
    EXPECT_NE(said.find("run: the firmware update has ended"), std::string::npos) << said;
    EXPECT_TRUE(eventually([&] { return processes().empty(); }, kStepBound)) << said << log.tail();
}
