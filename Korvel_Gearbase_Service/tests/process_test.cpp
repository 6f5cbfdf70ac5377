// The demo build of the service as its own process, with real client processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Earbase/FirmwareCopies.h"
#include "Gearbase/DeviceID.h"
#include "Korvel_Gearbase_Service/demo/DemoControl.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/LineSocket.h"

namespace {

using namespace std::chrono_literals;
using platform::testsupport::ChildProcess;
using platform::testsupport::TempDirectory;

// The demo runs under a name of its own: a client whose service went away starts
// the executable of that name, and beside the test programs lies the hidraw
// service too, which a test must never start.
constexpr const char* kServiceName = "Korvel_Gearbase_Service_Demo";

class DemoServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(runtime.path() / "run");
        std::filesystem::permissions(runtime.path() / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(runtime.path() / "tmp");
        environment = {{"XDG_RUNTIME_DIR", (runtime.path() / "run").string()},
                       {"XDG_STATE_HOME", (runtime.path() / "state").string()},
                       {"TMPDIR", (runtime.path() / "tmp").string()},
                       {"KORVEL_XPC_SERVICE", kServiceName}};
        beforeStart();
        ChildProcess::Options o;
        o.executable = GEARBASE_DEMO_SERVICE;
        o.arguments = {"--bases", "1"};
        o.environment = environment;
        o.stderrFile = runtime.path() / "service.log";
        service.emplace(o);
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(controlPath()); }))
            << "the demo service never listened";
    }

    // What a test prepares before the service starts.
    virtual void beforeStart() {}

    std::filesystem::path controlPath() const {
        return runtime.path() / "run" / "korvel-xpc" / (std::string(kServiceName) + ".control");
    }

    static bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds timeout = 30s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return f();
    }

    std::string control(const std::string& line) { return platform::testsupport::socketCommand(controlPath(), line); }

    std::unique_ptr<ChildProcess> client(std::vector<std::string> arguments) {
        ChildProcess::Options o;
        o.executable = GEARBASE_TEST_CLIENT;
        o.arguments = {"--service", kServiceName};
        o.arguments.insert(o.arguments.end(), arguments.begin(), arguments.end());
        o.environment = environment;
        o.captureStdout = true;
        return std::make_unique<ChildProcess>(o);
    }

    // Reads lines until one equals `line`.
    static bool readUntil(ChildProcess& p, const std::string& line, std::chrono::milliseconds timeout = 30s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto l = p.readLine(100ms);
            if (l && *l == line) return true;
        }
        return false;
    }

    std::vector<std::string> serviceLog() {
        std::ifstream in(runtime.path() / "service.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The service-log lines that contain `part`, in order.
    std::vector<std::string> logLinesWith(const std::string& part) {
        std::vector<std::string> out;
        for (auto& l : serviceLog())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

    TempDirectory runtime{"gearbase-service-test"};
    std::map<std::string, std::string> environment;
    std::optional<ChildProcess> service;
};

TEST_F(DemoServiceTest, TwoClientsQueueInOrderSeeEveryEventAndSurviveAKilledClient) {
    auto a = client({"--requests", "3"});
    auto b = client({"--requests", "3"});
    for (auto* c : {a.get(), b.get()})
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(readUntil(*c, "reply devicesLite 1")) << "request " << i;

    // One request at the data source at a time: begin and end lines alternate.
    // (A request's end line is written after its reply has gone out.)
    std::vector<std::string> sequence;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        sequence.clear();
        for (auto& l : serviceLog()) {
            if (l.find("`devicesLite` begin") != std::string::npos) sequence.push_back("begin");
            if (l.find("`devicesLite` end") != std::string::npos) sequence.push_back("end");
        }
    } while (sequence.size() < 12u && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(20ms), true));
    ASSERT_EQ(sequence.size(), 12u);
    for (std::size_t i = 0; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], i % 2 ? "end" : "begin") << i;
    EXPECT_EQ(logLinesWith("`devicesLite` enqueued").size(), 6u);
    EXPECT_EQ(logLinesWith("`initialize` enqueued").size(), 1u);

    // Every event reaches both clients.
    auto inserted = control("insert");
    ASSERT_EQ(inserted.rfind("ok ", 0), 0u) << inserted;
    const std::string key = gearbase::DeviceID::fromSerialNumber(inserted.substr(3))->key();
    for (auto* c : {a.get(), b.get()}) EXPECT_TRUE(readUntil(*c, "event deviceDidInsert: " + key));

    // A client killed while its request runs leaves the others served.
    auto killed = client({"--send-and-wait"});
    ASSERT_TRUE(readUntil(*killed, "sent"));
    killed.reset();
    ASSERT_EQ(control("remove " + inserted.substr(3)), "ok");
    for (auto* c : {a.get(), b.get()}) EXPECT_TRUE(readUntil(*c, "event deviceDidRemove: " + key));
    EXPECT_TRUE(service->running());
    auto c = client({"--requests", "1"});
    EXPECT_TRUE(readUntil(*c, "reply devicesLite 1"));
}

TEST_F(DemoServiceTest, ButtonAndCommandsControlLines) {
    ASSERT_EQ(control("insert DEMO00000001"), "ok DEMO00000001");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"commands DEMO00000001", "ok"},  // nothing sent to the headset yet; pings are left out
        {"button DEMO00000001 1", "ok"},
        {"button DEMO00000001 11", "ok"},
        {"button DEMO00000001 12", "error bad request"},
        {"button DEMO00000001 x", "error bad request"},
        {"button DEMO00000001", "error bad request"},
        {"button NOSUCHBASE 1", "error no such base"},
        {"commands NOSUCHBASE", "error no such base"},
        {"frobnicate", "error unknown command"},
        {"help", std::string("ok ") + gearbaseservice::demo::kControlCommands},
    };
    for (const auto& [line, answer] : rows) EXPECT_EQ(control(line), answer) << line;
}

// A service killed during an update left its private firmware copy behind; the
// next service process of the user removes it when it starts, and leaves alone
// the copies of a process that still runs (this test's own).
class StaleCopyTest : public DemoServiceTest {
protected:
    void beforeStart() override {
        const std::filesystem::path temporary = runtime.path() / "tmp";
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t child = ::fork();
        if (child == 0) {
            auto folder = earbase::firmwareCopiesFolder(temporary);
            std::filesystem::create_directory(folder / "copy");
            std::ofstream(folder / "copy" / "base.fwu") << "firmware";
            std::string text = folder.string();
            ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        ::close(out[1]);
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_GT(n, 0);
        stale = std::string(buffer, static_cast<std::size_t>(n));
        ASSERT_TRUE(std::filesystem::exists(stale / "copy" / "base.fwu"));
        living = earbase::firmwareCopiesFolder(temporary);
        std::ofstream(living / "kept") << "kept";
    }
    std::filesystem::path stale;
    std::filesystem::path living;
};

TEST_F(StaleCopyTest, IsRemovedAtStart) {
    // The service's log reaches its file through a writer thread: wait for the line,
    // which is written once the copies are gone.
    const std::string removed = "[Gearbase Service] Removed 1 stale firmware copies";
    ASSERT_TRUE(waitFor([&] { return !logLinesWith(removed).empty(); })) << "no line: " << removed;
    EXPECT_EQ(logLinesWith(removed).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(living / "kept"));
}

}  // namespace
