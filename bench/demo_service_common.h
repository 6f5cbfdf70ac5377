// What the device-service benchmarks share: private XDG folders, the demo device
// service as a child process, a main queue on a thread, and `Gearkeeper` clients
// connected to the demo.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Gearkeeper/Gearkeeper.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/MainAppInfo.h"

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The device list of `source` (blocks until it answers).
inline std::vector<std::shared_ptr<gearbase::DeviceLite>> devicesLite(gearbase::Gearbase& source) {
    std::promise<std::vector<std::shared_ptr<gearbase::DeviceLite>>> done;
    source.devicesLite([&](auto list, auto) { done.set_value(std::move(list)); });
    return done.get_future().get();
}

// Waits until the device list of `source` holds `bases` bases; false on time-out.
inline bool waitForBases(gearbase::Gearbase& source, std::size_t bases,
                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (devicesLite(source).size() >= bases) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// One `Gearbase::device(deviceId, completion)` request, which reads the device information from the base;
// its answer (null when it failed).
inline std::shared_ptr<gearbase::Device> deviceRequest(gearbase::Gearbase& source,
                                                       const std::shared_ptr<gearbase::DeviceID>& deviceId) {
    std::promise<std::shared_ptr<gearbase::Device>> done;
    source.device(deviceId, [&](auto device, auto error) { done.set_value(error ? nullptr : std::move(device)); });
    return done.get_future().get();
}

// Private XDG folders (runtime, state, config, data, cache) in a fresh temporary
// folder, set in this process's environment for itself and the processes it
// starts. The runtime folder's path is short, as socket paths need.
class PrivateFolders {
public:
    explicit PrivateFolders(const std::string& prefix = "korvel-bench") : folder_(prefix) {
        for (const char* name : {"run", "state", "config", "data", "cache"}) {
            fs::create_directories(folder_.path() / name);
            fs::permissions(folder_.path() / name, fs::perms::owner_all);
        }
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root() / "state").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
    }
    const fs::path& root() const { return folder_.path(); }
    fs::path runtime() const { return folder_.path() / "run"; }

private:
    platform::testsupport::TempDirectory folder_;
};

// The demo device service as a child process in the current XDG folders, with
// its standard error in `log`; ready once its control socket is there.
class DemoProcess {
public:
    // The device service's own name: what the agent and the application reach.
    static constexpr const char* kDeviceServiceName = "Korvel_Gearbase_Service";

    struct Options {
        fs::path executable{};
        int bases = 1;
        std::string serviceName = kDeviceServiceName;
        fs::path log{};
        std::vector<std::string> arguments{};  // more of the demo's arguments
    };

    explicit DemoProcess(const Options& options) : options_(options) {
        platform::testsupport::ChildProcess::Options o;
        o.executable = options.executable;
        o.arguments = {"--bases", std::to_string(options.bases)};
        o.arguments.insert(o.arguments.end(), options.arguments.begin(), options.arguments.end());
        // Empty: the variable is removed and the demo serves under its own name.
        o.environment = {
            {"KORVEL_XPC_SERVICE", options.serviceName == kDeviceServiceName ? std::string() : options.serviceName}};
        o.stderrFile = options.log;
        process_.emplace(o);
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(control()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        if (!fs::exists(control())) throw std::runtime_error("the demo service never listened");
    }

    pid_t pid() const { return process_->pid(); }
    const fs::path& log() const { return options_.log; }
    // Its control socket (insert, remove, list).
    fs::path control() const {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return fs::path(runtime ? runtime : "") / "korvel-xpc" / (options_.serviceName + ".control");
    }
    void stop() { process_->stop(); }

private:
    Options options_;
    std::optional<platform::testsupport::ChildProcess> process_;
};

// The demo service in private folders, with the main queue running on a thread of
// its own and `Gearkeeper` clients that connect to it (read on the main queue's
// loop, as the agent's shared instance is).
class DemoService {
public:
    // A name of its own, so that benchmarks never start or reach a real service.
    static constexpr const char* kServiceName = "korvel_bench_demo_service";
    static constexpr std::int64_t kProvider = 81;
    static constexpr const char* kVersion = "1.0.0.0";

    struct Options {
        fs::path executable{};
        int bases = 1;
        std::string serviceName = kServiceName;
        std::vector<std::string> arguments{};  // more of the demo's arguments
    };

    explicit DemoService(const Options& options)
        : process_({options.executable, options.bases, options.serviceName, folders_.root() / "service.log",
                    options.arguments}) {
        mainThread_ = std::thread([] { platform::dispatch::runMain(); });
        environment_.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
            {{"EarlinkAppVersion", kVersion}, {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", options.serviceName}}));
        defaults_ = std::make_unique<sharedmodel::GroupDefaults>(std::make_shared<platform::defaults::MemoryStore>());
        environment_.defaults = defaults_.get();
        // As the agent's shared instance: the connection is read on the main queue's loop.
        environment_.connection.queue =
            platform::dispatch::Queue::onRunLoop("Gearkeeper.Connection", platform::dispatch::mainQueue()->runLoop());
    }

    ~DemoService() {
        for (auto& keeper : keepers_) keeper->closeServiceConnection();
        keepers_.clear();
        platform::dispatch::stopMain();
        mainThread_.join();
    }

    pid_t pid() const { return process_.pid(); }
    fs::path log() const { return process_.log(); }
    fs::path control() const { return process_.control(); }
    const PrivateFolders& folders() const { return folders_; }
    // What a client made here reads of the application (service name, version)
    // and where it keeps device records.
    const gearkeeper::Gearkeeper::Environment& environment() const { return environment_; }

    // A connected client whose device list holds `bases` bases (waits for them).
    std::shared_ptr<gearkeeper::Gearkeeper> connectedClient(std::size_t bases) {
        auto keeper = gearkeeper::Gearkeeper::create(true, "Common", kProvider, kProvider, environment_);
        keepers_.push_back(keeper);
        if (!waitForBases(*keeper, bases)) throw std::runtime_error("the demo's bases never showed up");
        return keeper;
    }

private:
    PrivateFolders folders_;
    DemoProcess process_;
    std::thread mainThread_;
    gearkeeper::Gearkeeper::Environment environment_;
    std::unique_ptr<sharedmodel::GroupDefaults> defaults_;
    std::vector<std::shared_ptr<gearkeeper::Gearkeeper>> keepers_;
};

}  // namespace bench
