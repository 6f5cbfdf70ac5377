#include "Platform/LoginItems/LoginItems.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/InheritableDescriptor.h"

using namespace platform::loginitems;
namespace fs = std::filesystem;
using platform::archive::ErrorObject;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process has gone, or is a zombie waiting for its reaper.
bool ends(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        ::usleep(10'000);
    }
    return false;
}

void makeExecutable(const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
}

// A main bundle with private runtime and configuration folders for this test.
class LoginItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.path() / "runtime");
        ::chmod((root.path() / "runtime").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (root.path() / "runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
        fs::create_directories(bundle() / "LoginItems");
    }
    void TearDown() override {
        ::unsetenv("LOGIN_ITEM_TEST_LOG");
        ::unsetenv("LOGIN_ITEM_TEST_PARENT");
    }
    fs::path bundle() const { return root.path() / "bundle"; }
    // The agent stand-in as the login item NAME; it writes its pid to the returned
    // start log each time it starts.
    fs::path placeTestAgent(const std::string& name) const {
        fs::copy_file(LOGIN_ITEM_TEST_AGENT, loginItem(name));
        const fs::path startLog = root.path() / "starts.log";
        ::setenv("LOGIN_ITEM_TEST_LOG", startLog.c_str(), 1);
        ::setenv("LOGIN_ITEM_TEST_PARENT", std::to_string(::getpid()).c_str(), 1);
        return startLog;
    }
    fs::path loginItem(const std::string& name) const { return bundle() / "LoginItems" / name; }

    platform::testsupport::TempDirectory root{"login-items-test"};
};

}  // namespace

TEST_F(LoginItemsTest, TheConnectionFailsWithTheReasonOfTheStepThatFailed) {
    makeExecutable(loginItem("Agent_One"));
    makeExecutable(loginItem("agent one"));
    std::ofstream(loginItem("Plain")) << "not a program\n";
    fs::create_directories(loginItem("Folder"));
    struct Case {
        std::string name;
        bool refuses;
        std::string reason;  // empty: a connection
        bool withURL;
    };
    const Case cases[] = {
        {"Missing", false, "failed to load bundle", true},
        {"Folder", false, "failed to load bundle", true},
        {"Plain", false, "failed to load bundle", true},
        {"agent one", false, "bundle has no identifier", true},
        {"Agent_One", true, "SMLoginItemSetEnabled() failed", false},
        {"Agent_One", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoginItems items;
        items.setRefuses(c.refuses);
        ErrorObject error;
        auto connection = loginItemConnectionNamed(c.name, true, &error, items, bundle());
        if (c.reason.empty()) {
            ASSERT_NE(connection, nullptr);
            EXPECT_EQ(connection->serviceName(), c.name);
            EXPECT_TRUE(items.isRunning(c.name));
            EXPECT_EQ(error, ErrorObject());
            continue;
        }
        EXPECT_EQ(connection, nullptr);
        EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(error.code, 22);
        EXPECT_EQ(error.userInfo.at("NSLocalizedFailureReasonErrorKey"), c.reason);
        EXPECT_EQ(error.userInfo.count("NSURLErrorKey"), c.withURL ? 1u : 0u);
        if (c.withURL) {
            EXPECT_EQ(error.userInfo.at("NSURLErrorKey"), loginItem(c.name).string());
        }
        // Only a bundle that loads and has an identifier reaches registration.
        EXPECT_EQ(items.calls().size(), c.refuses ? 1u : 0u);
        // Without an out-parameter the failure is only the missing connection.
        EXPECT_EQ(loginItemConnectionNamed(c.name, true, nullptr, items, bundle()), nullptr);
    }
}

TEST_F(LoginItemsTest, TheEntryStartsTheProgramQuotedForTheDesktop) {
    EXPECT_EQ(XdgLoginItems::desktopEntry("Agent", "/opt/a b/$x\\y%z\"q"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Agent\n"
              "Exec=\"/opt/a b/\\\\$x\\\\\\\\y%%z\\\\\"q\"\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// The agent stand-in, copied into the bundle, serves under its file name.
TEST_F(LoginItemsTest, EnablingStartsTheAgentOnceAndDisablingStopsIt) {
    const std::string name = "Korvel_Test_Agent";
    const fs::path startLog = placeTestAgent(name);

    XdgLoginItems items;
    const fs::path entry = root.path() / "config" / "autostart" / (name + ".desktop");
    EXPECT_EQ(items.entryPath(name), entry);
    EXPECT_FALSE(items.isRunning(name));

    ErrorObject error;
    const platform::testsupport::InheritableDescriptor ours;
    auto connection = loginItemConnectionNamed(name, true, &error, items, bundle());
    ASSERT_NE(connection, nullptr) << error.description();
    EXPECT_EQ(readFile(entry), XdgLoginItems::desktopEntry(name, loginItem(name)));
    ASSERT_TRUE(items.isRunning(name));
    const auto pid = XdgLoginItems::lockHolder(name);
    ASSERT_TRUE(pid.has_value());
    // It got none of our descriptors beyond the standard three.
    EXPECT_FALSE(ours.heldBy(*pid)) << ours.name() << " in "
                                    << ::testing::PrintToString(platform::testsupport::openDescriptors(*pid));
    // The agent takes its lock before it writes its start line.
    EXPECT_TRUE(platform::testsupport::waitUntil([&] { return readFile(startLog) == std::to_string(*pid) + "\n"; }))
        << readFile(startLog);

    // Enabled again while it runs: the entry stays, no second start.
    EXPECT_TRUE(items.setEnabled(name, loginItem(name), true));
    EXPECT_EQ(readFile(startLog), std::to_string(*pid) + "\n");

    EXPECT_NE(loginItemConnectionNamed(name, false, &error, items, bundle()), nullptr);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(items.isRunning(name));
    EXPECT_TRUE(ends(*pid));
    // Disabled again: nothing runs, nothing to remove, still a success.
    EXPECT_TRUE(items.setEnabled(name, loginItem(name), false));
}

TEST_F(LoginItemsTest, TheConnectionOfAnEnabledItemStartsItAgainWhenItHasEnded) {
    const std::string name = "Korvel_Test_Agent";
    const fs::path startLog = placeTestAgent(name);

    XdgLoginItems items;
    ErrorObject error;
    auto connection = loginItemConnectionNamed(name, true, &error, items, bundle());
    ASSERT_NE(connection, nullptr) << error.description();
    const auto first = XdgLoginItems::lockHolder(name);
    ASSERT_TRUE(first.has_value());
    // The agent takes its lock before it writes its start line.
    ASSERT_TRUE(platform::testsupport::waitUntil([&] { return readFile(startLog) == std::to_string(*first) + "\n"; }))
        << readFile(startLog);
    ::kill(*first, SIGKILL);
    // Gone once its lock is (its leader turns zombie before its other threads end).
    ASSERT_TRUE(platform::testsupport::waitUntil([&] { return !items.isRunning(name); }));

    // The first message finds it gone and starts it from its bundle (the stand-in
    // then refuses the connection).
    using platform::xpc::Interface;
    using platform::xpc::Method;
    connection->setRemoteObjectInterface(Interface::make(name, {Method::oneWay("ping", {})}));
    connection->resume();
    connection->remoteObjectProxy()->invoke("ping");
    ASSERT_TRUE(platform::testsupport::waitUntil([&] {
        auto holder = XdgLoginItems::lockHolder(name);
        return holder && *holder != *first;
    }));
    const auto second = XdgLoginItems::lockHolder(name);
    ASSERT_TRUE(second.has_value());
    const std::string starts = std::to_string(*first) + "\n" + std::to_string(*second) + "\n";
    EXPECT_TRUE(platform::testsupport::waitUntil([&] { return readFile(startLog) == starts; })) << readFile(startLog);
    connection->invalidate();

    EXPECT_NE(loginItemConnectionNamed(name, false, &error, items, bundle()), nullptr);
    EXPECT_TRUE(ends(*second));
}

TEST_F(LoginItemsTest, AProgramThatDoesNotStartIsAFailure) {
    // It runs and ends without ever holding its lock.
    std::ofstream(loginItem("Quitter")) << "#!/bin/sh\nexit 0\n";
    ::chmod(loginItem("Quitter").c_str(), 0755);
    XdgLoginItemsOptions options;
    options.startTimeout = std::chrono::milliseconds(300);
    XdgLoginItems items(options);
    EXPECT_FALSE(items.setEnabled("Quitter", loginItem("Quitter"), true));
}

// A start is followed without waiting for the program: it starts for as long as the
// program runs without serving, runs once it serves, and has ended when the program
// ended without serving.
TEST_F(LoginItemsTest, AStartIsFollowedUntilTheProgramServesOrEnds) {
    placeTestAgent("Korvel_Test_Agent");
    const fs::path go = root.path() / "go";
    // It serves, as "Korvel_Held_Agent", once the test lets it go on.
    std::ofstream(loginItem("Korvel_Held_Agent"))
        << "#!/bin/sh\n"
        << "for i in $(seq 1200); do\n"
        << "  [ -e '" << go.string() << "' ] && KORVEL_XPC_SERVICE=Korvel_Held_Agent exec '"
        << loginItem("Korvel_Test_Agent").string() << "'\n"
        << "  sleep 0.05\n"
        << "done\n";
    ::chmod(loginItem("Korvel_Held_Agent").c_str(), 0755);
    std::ofstream(loginItem("Quitter")) << "#!/bin/sh\nexit 0\n";
    ::chmod(loginItem("Quitter").c_str(), 0755);

    XdgLoginItems items;
    EXPECT_EQ(items.startProgress("Korvel_Held_Agent"), StartProgress::ended);  // never started
    ASSERT_TRUE(items.startEnabled("Korvel_Held_Agent", loginItem("Korvel_Held_Agent")));
    EXPECT_TRUE(fs::exists(items.entryPath("Korvel_Held_Agent")));
    EXPECT_EQ(items.startProgress("Korvel_Held_Agent"), StartProgress::starting);
    std::ofstream(go) << "";
    EXPECT_TRUE(platform::testsupport::waitUntil(
        [&] { return items.startProgress("Korvel_Held_Agent") == StartProgress::running; }));
    // Enabled again while it runs: it is running at once.
    ASSERT_TRUE(items.startEnabled("Korvel_Held_Agent", loginItem("Korvel_Held_Agent")));
    EXPECT_EQ(items.startProgress("Korvel_Held_Agent"), StartProgress::running);
    const auto pid = XdgLoginItems::lockHolder("Korvel_Held_Agent");
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(items.setEnabled("Korvel_Held_Agent", loginItem("Korvel_Held_Agent"), false));
    EXPECT_TRUE(ends(*pid));
    EXPECT_TRUE(platform::testsupport::waitUntil(
        [&] { return items.startProgress("Korvel_Held_Agent") == StartProgress::ended; }));

    ASSERT_TRUE(items.startEnabled("Quitter", loginItem("Quitter")));
    EXPECT_TRUE(
        platform::testsupport::waitUntil([&] { return items.startProgress("Quitter") == StartProgress::ended; }));
}
