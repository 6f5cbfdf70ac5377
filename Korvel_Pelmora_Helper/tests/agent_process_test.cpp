// The agent as its own process, laid out as installed (bin/ beside
// share/korvel/Info.json) with this test named as the main application: it
// serves the test over the socket, and a second agent beside it ends at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "AgentTestSupport.h"
#include "Platform/TestSupport/ChildProcess.h"

namespace pelmorahelper {
namespace {

namespace fs = std::filesystem;
using platform::testsupport::ChildProcess;
using platform::testsupport::TempDirectory;
using platform::testsupport::waitUntil;
using platform::xpc::Values;

TEST(AgentProcessTest, ServesTheMainApplicationAndStaysAloneForItsUser) {
    testing::PrivateRuntime runtime;
    TempDirectory root{"agent-process"};
    const std::string service = testing::uniqueServiceName("Korvel_Pelmora_Helper");
    fs::create_directories(root.path() / "bin");
    fs::create_directories(root.path() / "share" / "korvel");
    for (const char* folder : {"config", "data", "state", "home"}) fs::create_directories(root.path() / folder);
    const fs::path agent = root.path() / "bin" / "Korvel_Pelmora_Helper";
    fs::copy_file(PELMORA_HELPER_EXECUTABLE, agent);
    std::ofstream(root.path() / "share" / "korvel" / "Info.json")
        << nlohmann::json{{"EarlinkAppVersion", "1.0.0.0"},
                          {"MMIProvider", 81},
                          {"SYSProvider", 81},
                          {"MainExecutable", testing::ownExecutable().string()},
                          {"HelperExecutable", service},
                          {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", service + "-devices"},
                          {"PLAYWATCH_SERVICE_BUNDLE_IDENTIFIER", service + "-players"},
                          {"DIALBRIDGE_SERVICE_BUNDLE_IDENTIFIER", service + "-softphone"}}
               .dump();

    ChildProcess::Options options;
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
    ChildProcess first(options);
    const fs::path socket = runtime.dir.path() / "korvel-xpc" / service;
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket) || !first.running(); })) << "no listener";
    ASSERT_TRUE(first.running());

    // A request reaches the agent's controller, whose answer (here: no device
    // service) comes back as the reply.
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

    options.stderrFile = root.path() / "second.err";
    ChildProcess second(options);
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace pelmorahelper
