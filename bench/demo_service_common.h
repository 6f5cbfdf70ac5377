// What the device-service benchmarks share: private XDG folders, the demo device
// service as a child process under a name of its own, a main queue on a thread,
// and `Gearkeeper` clients connected to the demo.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Gearkeeper/Gearkeeper.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/MainAppInfo.h"

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DemoService {
public:
    static constexpr const char* kServiceName = "korvel_bench_demo_service";
    static constexpr std::int64_t kProvider = 81;

    explicit DemoService(int bases) : folder_("korvel-bench") {
        fs::create_directories(folder_.path() / "run");
        fs::permissions(folder_.path() / "run", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (folder_.path() / "run").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (folder_.path() / "state").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
        platform::testsupport::ChildProcess::Options o;
        o.executable = KORVEL_DEMO_SERVICE;
        o.arguments = {"--bases", std::to_string(bases)};
        o.environment = {{"KORVEL_XPC_SERVICE", kServiceName}};
        o.stderrFile = folder_.path() / "service.log";
        process_.emplace(o);
        const auto control = folder_.path() / "run" / "korvel-xpc" / (std::string(kServiceName) + ".control");
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(control) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        if (!fs::exists(control)) throw std::runtime_error("the demo service never listened");

        mainThread_ = std::thread([] { platform::dispatch::runMain(); });
        environment_.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
            {{"EarlinkAppVersion", "1.0.0.0"}, {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", kServiceName}}));
        defaults_ = std::make_unique<sharedmodel::GroupDefaults>(std::make_shared<platform::defaults::MemoryStore>());
        environment_.defaults = defaults_.get();
    }

    ~DemoService() {
        for (auto& keeper : keepers_)
            if (keeper->connection()) keeper->connection()->invalidate();
        keepers_.clear();
        platform::dispatch::stopMain();
        mainThread_.join();
        process_.reset();
    }

    pid_t pid() const { return process_->pid(); }
    fs::path log() const { return folder_.path() / "service.log"; }

    // A connected client whose device list holds `bases` bases (waits for them).
    std::shared_ptr<gearkeeper::Gearkeeper> connectedClient(std::size_t bases) {
        auto keeper = gearkeeper::Gearkeeper::create(true, "Common", kProvider, kProvider, environment_);
        keepers_.push_back(keeper);
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (devicesLite(*keeper).size() >= bases) return keeper;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("the demo's bases never showed up");
    }

    static std::vector<std::shared_ptr<gearbase::DeviceLite>> devicesLite(gearkeeper::Gearkeeper& keeper) {
        std::promise<std::vector<std::shared_ptr<gearbase::DeviceLite>>> done;
        keeper.devicesLite([&](auto list, auto) { done.set_value(std::move(list)); });
        return done.get_future().get();
    }

private:
    platform::testsupport::TempDirectory folder_;
    std::optional<platform::testsupport::ChildProcess> process_;
    std::thread mainThread_;
    gearkeeper::Gearkeeper::Environment environment_;
    std::unique_ptr<sharedmodel::GroupDefaults> defaults_;
    std::vector<std::shared_ptr<gearkeeper::Gearkeeper>> keepers_;
};

}  // namespace bench
