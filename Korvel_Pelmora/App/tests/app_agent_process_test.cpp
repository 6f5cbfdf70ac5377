// Start-up linked to the real helper agent, which runs as its own process from a
// bundle laid out for the test: the agent in <bundle>/LoginItems/ beside
// share/korvel/Info.json, and the bundle's main executable a link to this test
// program, so that the agent admits this process as the main application. The
// login items are a double that starts the agent as a child of the test (it ends
// with the test whatever happens) and stops it as the desktop's login items do;
// the device service, where a test wants one, is the demo build with one
// emulated base. Every test has its own runtime and XDG folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "Gearbase/DeviceID.h"
#include "Gearbase/GearbaseError.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/LoginItems/LoginItems.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/LineSocket.h"
#include "Platform/TestSupport/PrivateRuntime.h"
#include "Platform/Xpc/Connection.h"
#include "support/AppTestSupport.h"

namespace pelmoratest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::loginitems::XdgLoginItems;
using platform::testsupport::ChildProcess;
using platform::testsupport::TempDirectory;
using Clock = std::chrono::steady_clock;

const std::string kAgent = "Korvel_Pelmora_Helper";
const std::string kDeviceService = "Korvel_Gearbase_Service";
// Sanitizer builds start slowly on a loaded machine.
constexpr auto kPatience = 60s;

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Sets variables of this process while it lives (an empty value removes one) and
// puts the previous values back. The agents this test starts inherit them.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            previous_.emplace(name, before ? std::optional<std::string>(before) : std::nullopt);
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : previous_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> previous_;
};

// Login items that start the agent as a child of this process and stop it with
// SIGTERM and a bounded wait, as the desktop's do; a running agent is the holder
// of its service's lock, as for the desktop's. Records every call with its time.
class ProcessLoginItems final : public platform::loginitems::LoginItemService {
    using StartProgress = platform::loginitems::StartProgress;

public:
    struct Call {
        std::string identifier;
        fs::path bundle;
        bool enabled;
        Clock::time_point started;
        Clock::time_point ended;
    };
    explicit ProcessLoginItems(fs::path logFolder) : logFolder_(std::move(logFolder)) {}

    bool setEnabled(const std::string& identifier, const fs::path& bundle, bool enabled) override {
        Call call{identifier, bundle, enabled, Clock::now(), {}};
        const bool done = enabled ? start(identifier, bundle) : stop(identifier);
        call.ended = Clock::now();
        calls_.push_back(call);
        return done;
    }
    bool startEnabled(const std::string& identifier, const fs::path& bundle) override {
        const auto now = Clock::now();
        calls_.push_back({identifier, bundle, true, now, now});
        if (!isRunning(identifier)) launch(bundle);
        return true;
    }
    StartProgress startProgress(const std::string& identifier) override {
        if (isRunning(identifier)) return StartProgress::running;
        return !agents_.empty() && agents_.back()->running() ? StartProgress::starting : StartProgress::ended;
    }
    bool isRunning(const std::string& identifier) override { return XdgLoginItems::lockHolder(identifier).has_value(); }

    const std::vector<Call>& calls() const { return calls_; }
    // The processes started, in order; the standard error of each (its log) is
    // `logOf(index)`.
    std::size_t started() const { return agents_.size(); }
    pid_t pidOf(std::size_t index) const { return agents_.at(index)->pid(); }
    bool runs(std::size_t index) { return agents_.at(index)->running(); }
    fs::path logOf(std::size_t index) const { return logFolder_ / fmt::format("agent-{}.log", index); }

    // Ends every agent: the ones this object started, and one started on demand.
    void endAll() {
        for (auto& agent : agents_) agent->stop();
        stopHolder(kAgent);
    }

private:
    bool start(const std::string& identifier, const fs::path& bundle) {
        if (isRunning(identifier)) return true;
        auto& agent = launch(bundle);
        return platform::testsupport::waitUntil([&] { return isRunning(identifier) || !agent.running(); }, kPatience) &&
               agent.running();
    }

    ChildProcess& launch(const fs::path& bundle) {
        ChildProcess::Options options;
        options.executable = bundle;
        options.stderrFile = logOf(agents_.size());
        agents_.push_back(std::make_unique<ChildProcess>(options));
        return *agents_.back();
    }

    bool stop(const std::string& identifier) {
        for (auto& agent : agents_) {
            if (agent->running() && XdgLoginItems::lockHolder(identifier) == agent->pid()) agent->stop(10s);
        }
        return stopHolder(identifier);
    }

    // A holder this object did not start (the connection started it on demand).
    static bool stopHolder(const std::string& identifier) {
        const auto pid = XdgLoginItems::lockHolder(identifier);
        if (!pid) return true;
        ::kill(*pid, SIGTERM);
        if (platform::testsupport::waitUntil([&] { return !processExists(*pid); }, 10s)) return true;
        ::kill(*pid, SIGKILL);
        return platform::testsupport::waitUntil([&] { return !processExists(*pid); }, 10s);
    }

    fs::path logFolder_;
    std::vector<Call> calls_;
    std::vector<std::unique_ptr<ChildProcess>> agents_;
};

class AppAgentProcessTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        const fs::path bundle = root.path() / "bundle";
        // The program, as installed: <bundle>/Korvel_Pelmora/Korvel_Pelmora, here this test.
        fs::create_directories(bundle / "Korvel_Pelmora");
        fs::create_symlink(platform::processinfo::ownExecutable().value(),
                           bundle / "Korvel_Pelmora" / "Korvel_Pelmora");
        // The agent, a file of its own (it finds its bundle from its own path).
        fs::remove(agentPath());
        std::error_code linked;
        fs::create_hard_link(PELMORA_HELPER_EXECUTABLE, agentPath(), linked);
        if (linked) fs::copy_file(PELMORA_HELPER_EXECUTABLE, agentPath());
        fs::create_directories(bundle / "share" / "korvel");
        const auto info = bundleInfo();
        std::ofstream(bundle / "share" / "korvel" / "Info.json") << info.dump();

        environment().loginItems = loginItems;
        environment().agentStartDelay = 500ms;
        environment().agentStartLimit = kPatience;
    }

    void TearDown() override {
        if (HasFailure()) {
            for (std::size_t i = 0; i < loginItems->started(); ++i)
                std::cerr << "---- agent " << i << ":\n" << fileText(loginItems->logOf(i));
            if (demo) std::cerr << "---- device service:\n" << fileText(root.path() / "device-service.log");
        }
        AppFixture::TearDown();
        loginItems->endAll();
        // Agents started through the desktop's login items, held or not.
        for (pid_t pid : desktopStarted) ::kill(pid, SIGKILL);
        if (demo) demo->stop();
        // The agent stops its device service connection on its own; a service it
        // started on demand is not ours to keep either.
    }

    static nlohmann::json bundleInfo() {
        // The providers of the emulated base.
        nlohmann::json info = {{"EarlinkAppVersion", "1.2.3.45"},
                               {"MMIProvider", 81},
                               {"SYSProvider", 81},
                               {"MainExecutable", "Korvel_Pelmora"},
                               {"PELMORA_HELPER_PRODUCT_NAME", kAgent},
                               {"PELMORA_HELPER_BUNDLE_IDENTIFIER", kAgent},
                               {"HelperExecutable", kAgent},
                               {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", kDeviceService},
                               {"PLAYWATCH_SERVICE_BUNDLE_IDENTIFIER", "Korvel_Playwatch_Service"},
                               {"DIALBRIDGE_SERVICE_BUNDLE_IDENTIFIER", "Korvel_Dialbridge_Service"}};
        return info;
    }

    fs::path agentPath() const { return root.path() / "bundle" / "LoginItems" / kAgent; }
    // The agent's program beside its login item, when the item is a script.
    fs::path realAgentPath() const { return root.path() / "bundle" / "LoginItems" / (kAgent + ".program"); }

    // The agent's login item becomes a script that runs `before` (shell commands)
    // and then the agent.
    void agentItemRuns(const std::string& before) {
        fs::rename(agentPath(), realAgentPath());
        std::ofstream(agentPath()) << "#!/bin/sh\n" << before << "\nexec '" << realAgentPath().string() << "'\n";
        fs::permissions(agentPath(), fs::perms::owner_all);
    }

    // The process whose pid `file` holds, once it has stopped (its state is 'T').
    static std::optional<pid_t> stoppedProcess(const fs::path& file) {
        const pid_t pid = std::atoi(fileText(file).c_str());
        if (pid <= 0) return std::nullopt;
        const std::string stat = fileText(fmt::format("/proc/{}/stat", pid));
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return std::nullopt;
        return pid;
    }

    // The demo device service with one emulated base; the serial of that base.
    std::string startDeviceService() {
        const fs::path control = platform::xpc::socketFolder() / (kDeviceService + ".control");
        fs::remove(control);  // left by one that was killed
        ChildProcess::Options options;
        options.executable = GEARBASE_DEMO_SERVICE;
        options.arguments = {"--bases", "1"};
        options.stderrFile = root.path() / "device-service.log";
        demo.emplace(options);
        EXPECT_TRUE(
            platform::testsupport::waitUntil([&] { return fs::exists(control) || !demo->running(); }, kPatience));
        std::string answer = platform::testsupport::socketCommand(control, "list");
        EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        return answer.size() > 3 ? answer.substr(3, answer.find(' ', 3) - 3) : std::string();
    }

    // Launches the application of the current version and waits until its first
    // agent has updated the interface and the application's connection is linked
    // with that agent.
    ::testing::AssertionResult launchLinkedToItsAgent() {
        storeCurrentVersionHash();
        launch();
        if (!runUntil([&] { return agentLogged(0, "updateUI()"); }, kPatience))
            return ::testing::AssertionFailure() << "the agent never logged updateUI()";
        if (!runUntil([&] { return linkedAgent() == loginItems->pidOf(0); }, kPatience))
            return ::testing::AssertionFailure() << "the application never linked with the agent";
        return ::testing::AssertionSuccess();
    }

    // The demo device service, the application linked with its agent, and the
    // service's base listed through them; `serial` is the base's.
    ::testing::AssertionResult linkedWithItsBaseListed(std::string& serial) {
        serial = startDeviceService();
        if (serial.empty()) return ::testing::AssertionFailure() << "the device service lists no base";
        if (auto linked = launchLinkedToItsAgent(); !linked) return linked;
        const auto [keys, failure] = devicesUntil(serial);
        if (failure) return ::testing::AssertionFailure() << "the list failed: " << failure->description();
        return ::testing::AssertionSuccess();
    }

    // The agent process the application's connection is linked with.
    std::optional<pid_t> linkedAgent() const {
        const auto& connection = delegate ? delegate->helperConnection() : nullptr;
        if (!connection) return std::nullopt;
        auto peer = connection->peerCredentials();
        return peer ? std::optional<pid_t>(peer->pid) : std::nullopt;
    }

    // Whether the log of the `index`th agent holds `line` (at the end of a log line).
    bool agentLogged(std::size_t index, const std::string& line) {
        if (loginItems->started() <= index) return false;
        std::istringstream lines(fileText(loginItems->logOf(index)));
        for (std::string text; std::getline(lines, text);)
            if (text.size() >= line.size() && text.compare(text.size() - line.size(), line.size(), line) == 0)
                return true;
        return false;
    }

    // Asks the application's controller for the devices until the base is among
    // them (the service finds it a moment after it starts); the last answer.
    std::pair<std::vector<std::string>, std::optional<platform::archive::ErrorObject>> devicesUntil(
        const std::string& serial) {
        std::vector<std::string> keys;
        std::optional<platform::archive::ErrorObject> failure;
        const std::string wanted = gearbase::DeviceID::fromSerialNumber(serial)->key();
        const auto end = Clock::now() + kPatience;
        while (Clock::now() < end) {
            bool answered = false;
            keeper->devices([&](std::vector<std::shared_ptr<gearbase::Device>> devices, auto error) {
                keys.clear();
                for (const auto& device : devices)
                    if (device && device->deviceId()) keys.push_back(device->deviceId()->key());
                failure = error;
                answered = true;
            });
            if (!runUntil([&] { return answered; }, kPatience)) break;
            if (std::find(keys.begin(), keys.end(), wanted) != keys.end()) break;
            runFor(100ms);
        }
        return {keys, failure};
    }

    platform::testsupport::PrivateRuntime runtime{"pelmora-agent-runtime"};
    TempDirectory xdg{"pelmora-agent-xdg"};
    // The agent's folders, its session bus a socket that does not exist, no display.
    ScopedEnvironment variables{{{"XDG_CONFIG_HOME", (xdg.path() / "config").string()},
                                 {"XDG_STATE_HOME", (xdg.path() / "state").string()},
                                 {"XDG_DATA_HOME", (xdg.path() / "data").string()},
                                 {"XDG_CACHE_HOME", (xdg.path() / "cache").string()},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (xdg.path() / "no-bus").string()},
                                 {"DISPLAY", ""},
                                 {"WAYLAND_DISPLAY", ""}}};
    std::shared_ptr<ProcessLoginItems> loginItems = std::make_shared<ProcessLoginItems>(xdg.path());
    std::optional<ChildProcess> demo;
    std::vector<pid_t> desktopStarted;
};

TEST_F(AppAgentProcessTest, OrdinaryLaunchLinksTheAgentProcessWhichRelaysTheDeviceRequests) {
    const std::string serial = startDeviceService();
    ASSERT_FALSE(serial.empty());
    storeCurrentVersionHash();
    launch();

    // One agent process, started by enabling its login item; the application is
    // linked with it and its `updateUI` reached it.
    ASSERT_TRUE(runUntil([&] { return agentLogged(0, "updateUI()"); }, kPatience));
    ASSERT_EQ(loginItems->started(), 1u);
    ASSERT_EQ(loginItems->calls().size(), 1u);
    EXPECT_TRUE(loginItems->calls()[0].enabled);
    EXPECT_EQ(loginItems->calls()[0].bundle, agentPath());
    ASSERT_TRUE(runUntil([&] { return linkedAgent().has_value(); }, kPatience));
    EXPECT_EQ(linkedAgent(), loginItems->pidOf(0));

    // The page loads: "Did finish launching" < "Helper app launched" < "Web view loaded".
    web->finishLoading();
    EXPECT_EQ(window->contentViewController(), web->view());
    EXPECT_TRUE(logs.appearInOrder({"Did finish launching", "Helper app launched", "Web view loaded"}));

    // A device request of the application goes through the agent to the device
    // service, and the emulated base comes back.
    const auto [keys, failure] = devicesUntil(serial);
    EXPECT_FALSE(failure.has_value()) << failure->description();
    EXPECT_EQ(keys, std::vector<std::string>{gearbase::DeviceID::fromSerialNumber(serial)->key()});
    EXPECT_TRUE(alerts->alerts().empty());
    EXPECT_TRUE(loginItems->runs(0));
}

TEST_F(AppAgentProcessTest, FirstLaunchAfterAnUpdateReplacesTheRunningAgentProcess) {
    // The agent of the previous version runs.
    ASSERT_TRUE(loginItems->setEnabled(kAgent, agentPath(), true));
    const pid_t previous = loginItems->pidOf(0);
    defaults.setCurrentAppVersionHash("hash of the version before");
    launch(false);

    ASSERT_TRUE(runUntil([&] { return agentLogged(1, "updateUI()"); }, kPatience));
    ASSERT_TRUE(runUntil([&] { return linkedAgent().has_value(); }, kPatience));
    const auto& calls = loginItems->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[1].enabled);
    EXPECT_TRUE(calls[2].enabled);
    // The previous agent ended before its successor started, half a second later.
    EXPECT_FALSE(loginItems->runs(0));
    EXPECT_FALSE(processExists(previous));
    EXPECT_GE(calls[2].started - calls[1].ended, 500ms);
    EXPECT_EQ(loginItems->started(), 2u);
    EXPECT_NE(loginItems->pidOf(1), previous);
    EXPECT_EQ(linkedAgent(), loginItems->pidOf(1));
    EXPECT_FALSE(agentLogged(0, "updateUI()"));
    EXPECT_EQ(defaults.currentAppVersionHash(), pelmora::bundleVersionHash(bundle()));
    runFor(100ms);
    EXPECT_TRUE(alerts->alerts().empty());
}

TEST_F(AppAgentProcessTest, AMissingAgentBundleShowsOneAlertAndThePageStillLoads) {
    removeAgentBundle();
    storeCurrentVersionHash();
    launch();
    ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }, kPatience));
    web->finishLoading();
    EXPECT_EQ(window->contentViewController(), web->view());
    EXPECT_EQ(loginItems->started(), 0u);
    EXPECT_EQ(delegate->helperConnection(), nullptr);

    std::optional<platform::archive::ErrorObject> failure;
    keeper->devices([&](auto, auto error) { failure = error; });
    ASSERT_TRUE(runUntil([&] { return failure.has_value(); }));
    EXPECT_TRUE(
        platform::archive::errorIs(*failure, gearkeeper::Gearkeeper::GearkeeperError::connectionWithDataSourceInvalid));
    runFor(100ms);
    EXPECT_EQ(alerts->alerts().size(), 1u);
    EXPECT_FALSE(XdgLoginItems::lockHolder(kAgent).has_value());
}

TEST_F(AppAgentProcessTest, AnAgentKilledWhileLinkedIsStartedAgainAndInitializedWithoutAlert) {
    const std::string serial = startDeviceService();
    ASSERT_FALSE(serial.empty());
    ASSERT_TRUE(launchLinkedToItsAgent());
    const pid_t killed = loginItems->pidOf(0);

    ::kill(killed, SIGKILL);
    // The interruption handler sends the initialisation again; that message starts
    // the registered agent anew and links the application with it.
    ASSERT_TRUE(runUntil([&] { return logs.count("Helper app `interruptionHandler`") >= 1; }, kPatience));
    ASSERT_TRUE(runUntil(
        [&] {
            auto linked = linkedAgent();
            return linked && *linked != killed && processExists(*linked);
        },
        kPatience));
    const pid_t successor = *linkedAgent();
    EXPECT_EQ(XdgLoginItems::lockHolder(kAgent), successor);
    EXPECT_FALSE(loginItems->runs(0));
    // Started from the registered item by the connection, not registered again.
    EXPECT_EQ(loginItems->calls().size(), 1u);
    EXPECT_EQ(loginItems->started(), 1u);

    // The new agent relays the device requests.
    const auto [keys, failure] = devicesUntil(serial);
    EXPECT_FALSE(failure.has_value()) << failure->description();
    EXPECT_EQ(keys, std::vector<std::string>{gearbase::DeviceID::fromSerialNumber(serial)->key()});
    EXPECT_EQ(linkedAgent(), successor);
    runFor(100ms);
    EXPECT_TRUE(alerts->alerts().empty());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("remoteObjectProxyWithErrorHandler"), std::string::npos);
    EXPECT_EQ(logs.count("Helper app `invalidationHandler`"), 0u);
}

// The device service ends while a request of the page waits on it: the page's
// answer, relayed by the agent, says so in words rather than ERROR_UNKNOWN.
TEST_F(AppAgentProcessTest, APageRequestPendingWhenTheDeviceServiceIsKilledAnswersThatItStopped) {
    std::string serial;
    ASSERT_TRUE(linkedWithItsBaseListed(serial));

    // A stopped service reads nothing: the request is surely waiting when it is killed.
    ASSERT_TRUE(platform::testsupport::stopProcess(demo->pid()));
    std::optional<nlohmann::json> answer;
    keeper->settings(gearbase::DeviceID::fromSerialNumber(serial),
                     gearkeeper::Gearkeeper::JSONCompletion([&](nlohmann::json j) { answer = j; }));
    // The agent's controller logs each request as it sends it on (the settings
    // begin with the device's own request).
    ASSERT_TRUE(runUntil([&] { return agentLogged(0, "`device`"); }, kPatience));
    ASSERT_EQ(::kill(demo->pid(), SIGKILL), 0);
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, kPatience));
    EXPECT_EQ(*answer, (nlohmann::json{{"apiErrorType", "ERROR_SERVICE_STOPPED"},
                                       {"apiErrorMessage", "The device service stopped; trying again"},
                                       {"messageParams", nlohmann::json::array()}}));
}

// The device service ends and the agent's connection starts it again: the new service
// knows none of the old one's bases, so the agent tells the application, whose page
// reads the bases anew (nobody has to press Refresh).
TEST_F(AppAgentProcessTest, AKilledDeviceServiceHasThePageReadTheBasesAnew) {
    std::string serial;
    ASSERT_TRUE(linkedWithItsBaseListed(serial));
    const auto before = pageCalls("refreshDevices");
    ASSERT_EQ(::kill(demo->pid(), SIGKILL), 0);
    ASSERT_TRUE(runUntil([&] { return logs.count("Device service restarted") == 1; }, kPatience));
    ASSERT_TRUE(runUntil([&] { return pageCalls("refreshDevices") > before; }, kPatience))
        << pageCalls("refreshDevices");
    // Told first that the service was started again (an update it ran ended with it).
    const auto calls = web->handlerCalls();
    const auto told = std::find(calls.begin(), calls.end(), std::string("deviceServiceRestarted"));
    ASSERT_NE(told, calls.end());
    EXPECT_EQ(static_cast<std::size_t>(std::count(calls.begin(), told, std::string("refreshDevices"))), before);
}

// The device service ends and the agent cannot start it again: the agent's link
// is made again, and again, and meanwhile the page is made to read the bases, and
// what it is answered says that the device service cannot be reached (the
// application's log says so too). Once a service runs again, the agent's link
// holds by itself, and the page reads the bases of the new service.
TEST_F(AppAgentProcessTest, ADeviceServiceThatCannotBeReachedIsSaidUntilItAnswersAgain) {
    std::string serial;
    ASSERT_TRUE(linkedWithItsBaseListed(serial));
    const auto before = pageCalls("refreshDevices");
    ASSERT_EQ(::kill(demo->pid(), SIGKILL), 0);
    demo.reset();
    ASSERT_TRUE(runUntil([&] { return logs.count("Device service cannot be reached") == 1; }, kPatience));
    ASSERT_TRUE(runUntil([&] { return pageCalls("refreshDevices") >= before + 2; }, kPatience))
        << pageCalls("refreshDevices");
    std::optional<nlohmann::json> answer;
    keeper->devices(gearkeeper::Gearkeeper::JSONCompletion([&](nlohmann::json j) { answer = j; }));
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, kPatience));
    EXPECT_EQ(*answer, (nlohmann::json{{"apiErrorType", "ERROR_SERVICE_UNREACHABLE"},
                                       {"apiErrorMessage", "The device service cannot be reached; trying again"},
                                       {"messageParams", nlohmann::json::array()}}));

    const std::string again = startDeviceService();
    ASSERT_FALSE(again.empty());
    ASSERT_TRUE(runUntil([&] { return logs.count("Device service restarted") == 2; }, kPatience));
    const auto [keysAgain, failureAgain] = devicesUntil(again);
    ASSERT_FALSE(failureAgain.has_value()) << failureAgain->description();
    EXPECT_EQ(keysAgain, std::vector<std::string>{gearbase::DeviceID::fromSerialNumber(again)->key()});
    EXPECT_EQ(logs.count("Device service cannot be reached"), 1u);
}

// The agent held right after its start (stopped) for 15 s, longer than the
// application used to wait for it, its window frozen, before it gave up and said
// the helper was not running, never to notice the agent that served a moment later.
// The window is drawn and the page told that the helper starts meanwhile; the agent
// is linked once it runs, and the page reads the bases.
TEST_F(AppAgentProcessTest, AnAgentHeldAfterItsStartIsLinkedOnceItRunsAndThePageSaysItStartsMeanwhile) {
    const std::string serial = startDeviceService();
    ASSERT_FALSE(serial.empty());
    const fs::path pidFile = root.path() / "agent.pid";
    agentItemRuns(fmt::format("echo $$ > '{}'\nkill -STOP $$", pidFile.string()));
    environment().loginItems = std::make_shared<XdgLoginItems>();
    storeCurrentVersionHash();
    launch();

    std::optional<pid_t> held;
    ASSERT_TRUE(runUntil([&] { return (held = stoppedProcess(pidFile)).has_value(); }, kPatience));
    desktopStarted.push_back(*held);
    // The page replaces the splash while the agent is held.
    ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }, kPatience));
    web->finishLoading();
    EXPECT_EQ(window->contentViewController(), web->view());
    EXPECT_EQ(pageFailure(kPatience), gearbase::helperStartingPayload());

    // Still held after 15 s: still starting, no alert.
    runFor(15s);
    EXPECT_TRUE(stoppedProcess(pidFile).has_value());
    EXPECT_EQ(pageFailure(kPatience), gearbase::helperStartingPayload());
    EXPECT_TRUE(alerts->alerts().empty());
    const std::size_t refreshes = pageCalls("refreshDevices");

    ASSERT_EQ(::kill(*held, SIGCONT), 0);
    ASSERT_TRUE(runUntil([&] { return linkedAgent() == held; }, kPatience));
    // The page is told to read the bases again, and the list has the base.
    EXPECT_GE(pageCalls("refreshDevices"), refreshes + 1);
    const auto [keys, failure] = devicesUntil(serial);
    EXPECT_FALSE(failure.has_value()) << failure->description();
    EXPECT_EQ(keys, std::vector<std::string>{gearbase::DeviceID::fromSerialNumber(serial)->key()});
    EXPECT_TRUE(alerts->alerts().empty());
}

// An agent program that ends at once is not waited for: the page is told that the
// helper does not run long before the start's limit. An agent started later is
// linked, and the page reads the bases without a Refresh.
TEST_F(AppAgentProcessTest, AnAgentThatEndsAtOnceIsNotRunningAndOneStartedLaterIsLinked) {
    const std::string serial = startDeviceService();
    ASSERT_FALSE(serial.empty());
    agentItemRuns("exit 3");
    environment().loginItems = std::make_shared<XdgLoginItems>();
    environment().agentStartLimit = std::chrono::hours(1);
    storeCurrentVersionHash();
    launch();
    ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }, kPatience));
    web->finishLoading();
    ASSERT_TRUE(runUntil([&] { return alerts->alerts().size() == 1; }, kPatience));
    EXPECT_EQ(pageFailure(kPatience), gearbase::helperNotRunningPayload());
    EXPECT_EQ(delegate->helperConnection(), nullptr);
    const std::size_t refreshes = pageCalls("refreshDevices");

    // The user starts the agent by hand.
    ASSERT_TRUE(loginItems->setEnabled(kAgent, realAgentPath(), true));
    ASSERT_TRUE(runUntil([&] { return linkedAgent() == loginItems->pidOf(0); }, kPatience));
    EXPECT_GE(pageCalls("refreshDevices"), refreshes + 1);
    const auto [keys, failure] = devicesUntil(serial);
    EXPECT_FALSE(failure.has_value()) << failure->description();
    EXPECT_EQ(keys, std::vector<std::string>{gearbase::DeviceID::fromSerialNumber(serial)->key()});
    EXPECT_EQ(alerts->alerts().size(), 1u);
}

// Korvel › Check for Configuration Updates told the user nothing. The agent process
// answers what came of the check; with no update server set it says so, and the
// page hears it.
TEST_F(AppAgentProcessTest, TheMenusConfigurationCheckReachesThePageWithTheAgentsAnswer) {
    ASSERT_TRUE(launchLinkedToItsAgent());
    delegate->checkForConfigurationUpdates();
    ASSERT_TRUE(runUntil([&] { return !web->handlerData().empty(); }, kPatience));
    EXPECT_EQ(web->handlerData().front(),
              (std::pair<std::string, nlohmann::json>{
                  "configurationCheckDone",
                  {{"result", "failed"}, {"reason", "no-update-server"}, {"devices", nlohmann::json::array()}}}));
    // The agent's log reaches its file through a writer thread, a moment after the answer.
    EXPECT_TRUE(runUntil([&] { return agentLogged(0, "checkForConfigurationUpdates()"); }, kPatience));
    EXPECT_TRUE(alerts->alerts().empty());
}

}  // namespace
}  // namespace pelmoratest
