// The agent as its own process, laid out as installed (bin/ beside
// share/korvel/Info.json) with this test named as the main application: it
// serves the test over the socket, and a second agent beside it ends after a
// short wait for the first to end.
// Headless it maps none of Qt's libraries; with a display it runs its display
// module from beside its executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "AgentTestSupport.h"
#include "Gearbase/EventRecords.h"
#include "Platform/TestSupport/LineSocket.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/Workspace/InstanceLock.h"
#include "Platform/Xpc/Listener.h"

namespace pelmorahelper {
namespace {

namespace fs = std::filesystem;
using platform::testsupport::ChildProcess;
using platform::testsupport::TempDirectory;
using platform::testsupport::waitUntil;

// How long an agent may take to listen: a sanitizer build that loads its display
// module has taken over 20 s on a loaded machine.
constexpr auto kAgentStart = std::chrono::seconds(60);
using platform::xpc::Values;

// The agent laid out in a private folder, with its own service name and its
// private XDG folders, headless and without a session bus.
struct AgentLayout {
    testing::PrivateRuntime runtime;
    TempDirectory root{"agent-process"};
    const std::string service = testing::uniqueServiceName("Korvel_Pelmora_Helper");
    fs::path agent;
    ChildProcess::Options options;

    AgentLayout();
    fs::path socket() const { return runtime.dir.path() / "korvel-xpc" / service; }
};

// What the process has mapped, one line per mapping.
std::string mapsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One request to the agent comes back answered (here: with no device service,
// an error), so its main queue runs.
void expectServed(const std::string& service) {
    testing::MainAppClient app(service);
    std::atomic<bool> replied{false};
    std::atomic<bool> withError{false};
    app.proxy->invoke("devicesWithCompletion:", {}, [&](Values values) {
        withError = values.error(1) != nullptr;
        replied = true;
    });
    EXPECT_TRUE(waitUntil([&] { return replied.load(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(withError.load());
    EXPECT_FALSE(app.invalidated());
}

// One list of the bases through the agent: "listed N", "error", or "" while no
// answer came.
std::string listedThrough(testing::MainAppClient& app) {
    auto answer = std::make_shared<std::string>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    app.proxy->invoke("devicesWithCompletion:", {}, [answer, done](Values values) {
        const auto list = values.objects(0);
        *answer = values.error(1) ? "error" : "listed " + std::to_string(list ? list->size() : 0);
        *done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return done->load(); }, std::chrono::seconds(60)));
    return done->load() ? *answer : std::string();
}

AgentLayout::AgentLayout() {
    fs::create_directories(root.path() / "bin");
    fs::create_directories(root.path() / "share" / "korvel");
    for (const char* folder : {"config", "data", "state", "home"}) fs::create_directories(root.path() / folder);
    agent = root.path() / "bin" / "Korvel_Pelmora_Helper";
    fs::copy_file(PELMORA_HELPER_EXECUTABLE, agent);
    std::ofstream(root.path() / "share" / "korvel" / "Info.json") << nlohmann::json{
        {"EarlinkAppVersion", "1.0.0.0"},
        {"MMIProvider", 81},
        {"SYSProvider", 81},
        {"MainExecutable", testing::ownExecutable().string()},
        {"HelperExecutable", service},
        {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", service + "-devices"},
        {"PLAYWATCH_SERVICE_BUNDLE_IDENTIFIER", service + "-players"},
        {"DIALBRIDGE_SERVICE_BUNDLE_IDENTIFIER", service + "-softphone"}}.dump();

    options.executable = agent;
    options.environment = {{"XDG_RUNTIME_DIR", runtime.dir.path().string()},
                           {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                           {"XDG_DATA_HOME", (root.path() / "data").string()},
                           {"XDG_STATE_HOME", (root.path() / "state").string()},
                           {"HOME", (root.path() / "home").string()},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()}};
    options.stderrFile = root.path() / "agent.err";
}

TEST(AgentProcessTest, ServesTheMainApplicationAndStaysAloneForItsUser) {
    AgentLayout layout;
    auto& options = layout.options;
    auto& root = layout.root;
    ChildProcess first(options);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(layout.socket()) || !first.running(); }, kAgentStart))
        << "no listener";
    ASSERT_TRUE(first.running());

    // A request reaches the agent's controller, whose answer comes back as the reply.
    expectServed(layout.service);

    // A second agent waits a little for the first to end; it does not, so the
    // second says so and ends.
    options.stderrFile = root.path() / "second.err";
    ChildProcess second(options);
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
    EXPECT_NE(contentsOf(options.stderrFile).find("another agent runs for this user"), std::string::npos)
        << contentsOf(options.stderrFile);
    EXPECT_TRUE(first.running());
}

// An agent that ends (killed, say) holds its lock until the kernel has closed its
// files, while its client may already have started the next one: that one waits
// for the lock and serves.
TEST(AgentProcessTest, WaitsForTheLockOfAnAgentThatEndsAndServes) {
    AgentLayout layout;
    auto ending = platform::workspace::InstanceLock::acquire(layout.service);
    ASSERT_TRUE(ending);
    ChildProcess agent(layout.options);
    const std::string waiting = "waiting for the agent in process " + std::to_string(::getpid()) + " to end";
    ASSERT_TRUE(waitUntil([&] {
        return contentsOf(layout.options.stderrFile).find(waiting) != std::string::npos || !agent.running();
    })) << contentsOf(layout.options.stderrFile);
    ending.reset();  // the old agent has ended
    ASSERT_TRUE(waitUntil([&] { return fs::exists(layout.socket()) || !agent.running(); }, kAgentStart))
        << contentsOf(layout.options.stderrFile);
    ASSERT_TRUE(agent.running()) << contentsOf(layout.options.stderrFile);
    expectServed(layout.service);
}

// The device service's instance lock is still held by an older service that
// ends, so the agent's first link to it fails ("holds its instance lock but does
// not listen"). Once the lock is free, the next request through the agent starts
// the service, which hears the agent's provider numbers first and lists its base.
TEST(AgentProcessTest, ListsTheBasesOnceTheDeviceServiceCanStartAfterAFailedFirstLink) {
    AgentLayout layout;
    const std::string devices = layout.service + "-devices";
    {
        auto info = nlohmann::json::parse(contentsOf(layout.root.path() / "share" / "korvel" / "Info.json"));
        info["GEARBASE_SERVICE_PROGRAM"] = GEARBASE_DEMO_SERVICE;
        std::ofstream(layout.root.path() / "share" / "korvel" / "Info.json") << info.dump();
    }
    const fs::path folder = platform::xpc::socketFolder();
    const int ending = ::open((folder / (devices + ".instance")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(ending, 0);
    ASSERT_EQ(::flock(ending, LOCK_EX), 0);
    ChildProcess agent(layout.options);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(layout.socket()) || !agent.running(); }, kAgentStart))
        << contentsOf(layout.options.stderrFile);

    testing::MainAppClient app(layout.service);
    auto listed = [&] { return listedThrough(app); };
    // Twice: each link the agent tried while the lock was held has failed by the
    // end of the second (its softphone controller's own link too).
    EXPECT_EQ(listed(), "error");
    EXPECT_EQ(listed(), "error");

    ::close(ending);  // the older service has ended
    std::string answer;
    EXPECT_TRUE(waitUntil(
        [&] {
            answer = listed();
            return answer == "listed 1";
        },
        std::chrono::seconds(90)))
        << answer;
    EXPECT_TRUE(agent.running()) << contentsOf(layout.options.stderrFile);

    // The service the agent started is no child of this test: ended by its id.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (folder / devices).c_str(), sizeof address.sun_path - 1);
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0)
        ::kill(peer.pid, SIGKILL);
    ::close(probe);
}

// ---- links to the device service that it closes --------------------------------------------

// The agent beside a device service that it cannot start itself (the test starts
// and ends it): the demo build, with a cap of four connections, each idle at
// once (so that the agent's two give way to a newcomer while the agent holds
// more than it), and a client program that plays the other processes.
struct CrowdedServiceLayout : AgentLayout {
    const std::string devices = service + "-devices";
    std::optional<ChildProcess> deviceService;
    int serviceStarts = 0;

    // Starts the device service; true once it takes commands.
    bool startService() {
        fs::remove(controlPath());  // left by one that was killed
        ChildProcess::Options o;
        o.executable = GEARBASE_DEMO_SERVICE;
        o.arguments = {"--bases", "1", "--max-connections", "4", "--idle-time", "1"};
        o.environment = {{"XDG_RUNTIME_DIR", runtime.dir.path().string()},
                         {"XDG_STATE_HOME", (root.path() / "service-state").string()},
                         {platform::xpc::kServiceNameVariable, devices}};
        o.stderrFile = serviceLogFile(++serviceStarts);
        deviceService.emplace(o);
        return waitUntil([&] { return fs::exists(controlPath()) || !deviceService->running(); }, kAgentStart) &&
               deviceService->running();
    }
    fs::path serviceLogFile(int start) const { return root.path() / ("service-" + std::to_string(start) + ".log"); }
    fs::path controlPath() const { return runtime.dir.path() / "korvel-xpc" / (devices + ".control"); }
    std::string control(const std::string& line) const {
        return platform::testsupport::socketCommand(controlPath(), line);
    }
    // The lines of the running service's log that hold `text`.
    std::vector<std::string> serviceLines(const std::string& text) const {
        std::vector<std::string> lines;
        std::ifstream in(serviceLogFile(serviceStarts));
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }
    // A client of the device service in a process of its own, answered once.
    std::unique_ptr<ChildProcess> client() const {
        ChildProcess::Options o;
        o.executable = GEARBASE_TEST_CLIENT;
        o.arguments = {"--service", devices, "--requests", "1"};
        o.environment = {{"XDG_RUNTIME_DIR", runtime.dir.path().string()}};
        o.captureStdout = true;
        auto process = std::make_unique<ChildProcess>(o);
        std::optional<std::string> line;
        do {
            line = process->readLine(std::chrono::seconds(60));
        } while (line && line->rfind("reply devicesLite", 0) != 0);
        EXPECT_EQ(line.value_or("no answer"), "reply devicesLite 1");
        return process;
    }
};

// Whether `text` is in the agent's log (its standard error) after `from` bytes.
std::size_t agentLines(const AgentLayout& layout, const std::string& text, std::size_t from = 0) {
    const std::string log = contentsOf(layout.options.stderrFile);
    std::size_t count = 0;
    for (auto at = log.find(text, std::min(from, log.size())); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

// The service, full, closes a link of the agent's for a newcomer and refuses the
// agent's next one. Once there is room again, the agent's links hold again, and a
// headset button reaches the agent's softphone controller and, through the agent,
// the main application. The same when a link of the agent's was closed and the
// service is killed and started again.
TEST(AgentProcessTest, LinksThatTheDeviceServiceClosedAreMadeAgainAndEventsReachTheAgent) {
    CrowdedServiceLayout layout;
    ASSERT_TRUE(layout.startService()) << contentsOf(layout.serviceLogFile(1));
    ChildProcess agent(layout.options);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(layout.socket()) || !agent.running(); }, kAgentStart))
        << contentsOf(layout.options.stderrFile);
    testing::MainAppClient app(layout.service);
    ASSERT_EQ(listedThrough(app), "listed 1");
    // The agent's two links and two other processes fill the service.
    ASSERT_TRUE(waitUntil([&] { return layout.serviceLines("Accepts connection").size() == 2; }, kAgentStart));
    auto filler1 = layout.client();
    auto filler2 = layout.client();
    const std::string agentPid = "pid " + std::to_string(agent.pid());

    // A headset's hook-off button, pressed until the agent's softphone controller and
    // the main application have heard it: true when both did within the bound.
    auto buttonReachesTheAgent = [&] {
        const std::size_t logged = contentsOf(layout.options.stderrFile).size();
        const auto relayed = [&] {
            std::size_t n = 0;
            for (const auto& m : app.messages()) {
                if (m.selector != "callControlMessageDidReceive:") continue;
                auto message = m.arguments.object<gearbase::DeviceCallControlMessage>(0);
                if (message && message->hsEvent() == gearbase::HeadsetEventType::hookOff) ++n;
            }
            return n;
        };
        const std::size_t relayedBefore = relayed();
        // The service's one base (one started anew has a base of its own).
        const auto base = layout.control("list");
        EXPECT_EQ(base.rfind("ok ", 0), 0u) << base;
        const std::string serial = base.substr(std::min<std::size_t>(3, base.size()));
        return waitUntil(
            [&] {
                EXPECT_EQ(layout.control("button " + serial + " 1"), "ok");
                return waitUntil(
                    [&] {
                        return agentLines(layout, "Avaya Equinox: Control message - hookOff", logged) > 0 &&
                               relayed() > relayedBefore;
                    },
                    std::chrono::seconds(2));
            },
            std::chrono::seconds(90));
    };
    ASSERT_TRUE(buttonReachesTheAgent()) << contentsOf(layout.options.stderrFile);

    // A newcomer: a link of the agent's gives way, and the agent's next is refused.
    // The agent is held meanwhile, so that the newcomer has spoken before the
    // agent tries again (a link that has sent nothing would give way to it).
    const std::string closes = "it closes one of " + agentPid + " ";
    auto newcomerTakesALinkOfTheAgent = [&] {
        const std::size_t closed = layout.serviceLines(closes).size();
        const std::size_t refused = layout.serviceLines("refused " + agentPid).size();
        EXPECT_TRUE(platform::testsupport::stopProcess(agent.pid()));
        auto newcomer = layout.client();
        EXPECT_TRUE(waitUntil([&] { return layout.serviceLines(closes).size() == closed + 1; }));
        EXPECT_EQ(::kill(agent.pid(), SIGCONT), 0);
        EXPECT_TRUE(waitUntil([&] { return layout.serviceLines("refused " + agentPid).size() > refused; }))
            << contentsOf(layout.serviceLogFile(layout.serviceStarts));
        return newcomer;
    };
    auto newcomer = newcomerTakesALinkOfTheAgent();
    // Room again.
    newcomer.reset();
    ASSERT_TRUE(buttonReachesTheAgent()) << contentsOf(layout.options.stderrFile);

    // Again a link of the agent's closed for a newcomer; then the service is killed,
    // the other clients go, and the service is started again.
    newcomer = newcomerTakesALinkOfTheAgent();
    ASSERT_EQ(::kill(layout.deviceService->pid(), SIGKILL), 0);
    layout.deviceService.reset();
    newcomer.reset();
    filler1.reset();
    filler2.reset();
    ASSERT_TRUE(layout.startService()) << contentsOf(layout.serviceLogFile(2));
    EXPECT_TRUE(buttonReachesTheAgent()) << contentsOf(layout.options.stderrFile);
    EXPECT_TRUE(agent.running());
}

// A group defaults file nested far too deep (it parses, and copying it would
// overflow the stack) is unreadable: set aside, and the agent runs on defaults.
TEST(AgentProcessTest, StartsOnDefaultsWhenTheGroupFileIsNestedTooDeep) {
    AgentLayout layout;
    const fs::path folder = layout.root.path() / "config" / "korvel";
    fs::create_directories(folder);
    const std::size_t depth = 100000;
    const std::string text = "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    std::ofstream(folder / "group.json") << text;

    ChildProcess agent(layout.options);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(layout.socket()) || !agent.running(); }, kAgentStart))
        << "no listener";
    ASSERT_TRUE(agent.running()) << contentsOf(layout.options.stderrFile);
    expectServed(layout.service);

    auto setAside = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("group.json.unreadable-")) found.push_back(entry.path());
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return setAside().size() == 1; }, std::chrono::seconds(30)))
        << contentsOf(layout.options.stderrFile);
    EXPECT_EQ(contentsOf(setAside().front()), text);
    expectServed(layout.service);
    EXPECT_TRUE(agent.running()) << contentsOf(layout.options.stderrFile);
}

#ifdef PELMORA_HELPER_DISPLAY_MODULE
// The display mode is a module the agent loads from beside its executable only
// when a display is named; Qt's offscreen platform stands for the display. With a
// display but no module the agent logs why and runs headless.
TEST(AgentProcessTest, LoadsItsDisplayModuleOnlyWithADisplay) {
    const fs::path module = PELMORA_HELPER_DISPLAY_MODULE;
    struct Case {
        const char* name;
        const char* display;
        bool moduleBeside;
        bool withQt;
    };
    for (const Case& c : {Case{"headless", "", true, false}, Case{"display", ":97", true, true},
                          Case{"display without module", ":97", false, false}}) {
        SCOPED_TRACE(c.name);
        AgentLayout layout;
        const fs::path besideAgent = layout.agent.parent_path() / module.filename();
        if (c.moduleBeside) fs::copy_file(module, besideAgent);
        layout.options.environment["DISPLAY"] = c.display;
        layout.options.environment["QT_QPA_PLATFORM"] = "offscreen";
        ChildProcess agent(layout.options);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(layout.socket()) || !agent.running(); }, kAgentStart))
            << "no listener";
        ASSERT_TRUE(agent.running());
        expectServed(layout.service);

        const std::string maps = mapsOf(agent.pid());
        EXPECT_EQ(maps.find("libQt6") != std::string::npos, c.withQt) << maps;
        EXPECT_EQ(maps.find(besideAgent.string()) != std::string::npos, c.withQt) << maps;
        EXPECT_EQ(contentsOf(layout.options.stderrFile).find("No display module: " + besideAgent.string()) !=
                      std::string::npos,
                  *c.display && !c.moduleBeside)
            << contentsOf(layout.options.stderrFile);
    }
}
#endif

}  // namespace
}  // namespace pelmorahelper
