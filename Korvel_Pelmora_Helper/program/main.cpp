// The helper agent program: one per user (an instance lock; a second agent ends
// after a short wait for the first to end), headless without a display (alerts are logged; the main queue runs this
// thread), with a tray icon through Qt when one is present (Qt's loop then runs on
// this thread and drives the main queue, as in the main application). The program
// links no Qt: the display mode is a module beside the executable, loaded only when
// a display is present (display/AgentDisplay.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Cloudkeeper/Cloudkeeper.h"
#include "Dialkeeper/Dialkeeper.h"
#include "Gearkeeper/Gearkeeper.h"
#include "Korvel_Pelmora_Helper/AppDelegate.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Korvel_Pelmora_Helper/DeviceFirmwaresChecker.h"
#include "Korvel_Pelmora_Helper/HelperLog.h"
#include "Korvel_Pelmora_Helper/display/AgentDisplay.h"
#include "Platform/CommandLine/CommandLine.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/StatusBar/StatusBar.h"
#include "Platform/UserNotifications/UserNotifications.h"
#include "Platform/Workspace/InstanceLock.h"
#include "Platform/Workspace/WakeNotifications.h"
#include "Platform/Xpc/Listener.h"
#include "Platform/Workspace/Workspace.h"
#include "SharedModel/Alerts.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppInfo.h"
#include "Soundkeeper/Soundkeeper.h"

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;
using namespace pelmorahelper;

namespace {

fs::path ownFolder() {
    auto path = platform::processinfo::ownExecutable();
    return path ? path->parent_path() : fs::current_path();
}

// The main application's executable: the bundle's "MainExecutable" as an
// absolute path, else beside the agent, else in its own folder of the build tree.
fs::path mainExecutable(const sharedmodel::MainAppBundle& bundle, const fs::path& own) {
    const std::string name = bundle.infoValueForKey(sharedmodel::MainAppBundle::kMainExecutableKey);
    if (name.empty()) return {};
    if (fs::path(name).is_absolute()) return name;
    for (const fs::path& candidate : platform::processinfo::programPlaces(own, name)) {
        std::error_code error;
        if (fs::exists(candidate, error)) return candidate;
    }
    return own / name;
}

// Alerts of a headless agent go to the log.
class LoggedAlerts final : public sharedmodel::AlertPresenter {
public:
    void showSheetAlert(const std::string& title, const std::string& message) override { show(title, message); }
    void showModalAlert(const std::string& title, const std::string& message) override { show(title, message); }

private:
    static void show(const std::string& title, const std::string& message) {
        log(kUpdatesLogLevel, "Alert: " + title + " - " + message);
    }
};

// The display mode from its module beside the executable (only there: the
// executable's own folder as the kernel names it, never a search path); null with
// the reason in `error` when it is missing or does not load. The module stays
// loaded for the life of the process.
std::unique_ptr<AgentDisplay> loadDisplay(int& argc, char** argv, std::string& error) {
    const fs::path module = platform::processinfo::siblingProgram(kAgentDisplayModule);
    if (module.empty()) {
        error = "the agent's own path is unknown: /proc/self/exe cannot be read";
        return nullptr;
    }
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        error = reason ? reason : module.string();
        return nullptr;
    }
    auto create = reinterpret_cast<AgentDisplayCreate>(::dlsym(handle, kAgentDisplayEntry));
    if (!create) {
        error = module.string() + ": no entry point " + kAgentDisplayEntry;
        return nullptr;
    }
    std::unique_ptr<AgentDisplay> display(create(&argc, argv));
    if (!display) error = module.string() + ": the display did not start";
    return display;
}

// How long a new agent waits for the locks of an agent that ends.
constexpr std::chrono::seconds kEndingAgentPatience{2};

// Whether no process holds the instance lock of the agent's service (a shared
// probe of an instant; a folder or file that cannot be opened is for the
// listener to report).
bool serviceLockFree(const std::string& identifier) {
    fs::path path;
    try {
        path = platform::xpc::socketFolder() / (identifier + ".instance");
    } catch (const std::exception&) {
        return true;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace

int main(int argc, char** argv) {
    platform::commandline::Parser parser(
        "Korvel_Pelmora_Helper",
        "The helper agent of Korvel: one per user, started by the application as a login item. It\n"
        "follows the headset bases through the device service, checks for updates, and shows a tray\n"
        "icon when a display is present (headless otherwise).");
    if (auto exit = parser.parse(argc, argv)) return *exit;
    const fs::path own = ownFolder();
    const auto& bundle = sharedmodel::MainAppBundle::mainAppBundle();
    std::string identifier = bundle.infoValueForKey("HelperExecutable");
    if (identifier.empty()) identifier = "Korvel_Pelmora_Helper";

    using platform::workspace::InstanceLock;
    std::unique_ptr<InstanceLock> instance;
    try {
        instance = InstanceLock::acquire(identifier, std::chrono::milliseconds(0));
        if (!instance) {
            // Maybe an agent that ends: its client may start this one while the
            // kernel is still closing its files.
            if (const auto holder = InstanceLock::holder(identifier))
                std::fprintf(stderr, "Korvel_Pelmora_Helper: waiting for the agent in process %d to end\n",
                             static_cast<int>(*holder));
            instance = InstanceLock::acquire(identifier, kEndingAgentPatience);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Korvel_Pelmora_Helper: %s\n", e.what());
        return 1;
    }
    if (!instance) {
        std::fprintf(stderr, "Korvel_Pelmora_Helper: another agent runs for this user\n");
        return 0;
    }
    // The lock of the agent's service goes with the same end, maybe a moment later.
    for (const auto end = std::chrono::steady_clock::now() + kEndingAgentPatience;
         !serviceLockFree(identifier) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const std::string mainIdentifier = bundle.infoValueForKey(sharedmodel::MainAppBundle::kMainExecutableKey);
    const fs::path mainApp = mainExecutable(bundle, own);

    // Dialkeeper makes its own device model controller, with its own connection to
    // the device service, the first time it is used.

    // With a display but without its module the agent runs headless (logged below).
    std::unique_ptr<AgentDisplay> display;
    std::string displayError;
    if (platform::statusbar::hasDisplay()) display = loadDisplay(argc, argv, displayError);
    AgentDisplay* const gui = display.get();

    std::shared_ptr<AppDelegate> delegate;
    auto terminate = [gui] {
        if (gui) {
            gui->quit();
            return;
        }
        dispatch::stopMain();
    };

    dispatch::mainQueue()->async([&] {
        // What the set-up has to say waits for the logger, which the delegate's
        // will-finish step starts.
        std::vector<std::string> notes;
        AppDelegate::Options options;
        options.agentBundlePath = own;
        options.agentBundleIdentifier = identifier;
        options.mainApp = {mainIdentifier, mainApp};
        options.mainAppBundlePath = mainApp.parent_path();
        options.earlinkAppVersion = bundle.earlinkAppVersion();
        options.mmiProvider = bundle.mmiProvider();
        options.sysProvider = bundle.sysProvider();
        options.workspace = std::make_shared<platform::workspace::LinuxWorkspace>();
        if (gui) {
            options.statusBar = gui->statusBar();
            sharedmodel::setAlertPresenter(gui->alerts());
        } else {
            sharedmodel::setAlertPresenter(std::make_shared<LoggedAlerts>());
        }
        if (!displayError.empty()) notes.push_back("No display module: " + displayError);
        try {
            options.notificationCenter = std::make_shared<platform::usernotifications::DesktopNotificationCenter>(
                platform::usernotifications::DesktopNotificationCenter::Options{});
        } catch (const std::exception& e) {
            notes.push_back(std::string("No desktop notifications: ") + e.what());
        }
        options.gearkeeper = [] { return gearkeeper::Gearkeeper::shared(); };
        options.initializeDialkeeper = [] { dialkeeper::Dialkeeper::shared()->initialize(); };
        options.initializeSoundkeeper = [] {
            soundkeeper::Soundkeeper::setSharedDevices(gearkeeper::Gearkeeper::shared());
            soundkeeper::Soundkeeper::shared()->initialize();
        };
        options.observeWake = [](std::function<void()> didWake) -> std::shared_ptr<void> {
            try {
                return std::make_shared<platform::workspace::WakeNotifications>(
                    platform::workspace::WakeNotifications::Options{}, std::move(didWake));
            } catch (const std::exception& e) {
                log(kUpdatesLogLevel, std::string("No wake notifications: ") + e.what());
                return nullptr;
            }
        };
        options.terminate = terminate;
        // The update-server work: the timed jobs and the main application's requests
        // go to the process's Cloudkeeper; a wake reactivates the softphone's headset.
        DeviceFirmwaresChecker::Options firmwares;
        firmwares.notificationCenter = options.notificationCenter;
        auto firmwaresChecker = DeviceFirmwaresChecker::create(std::move(firmwares));
        auto deviceTracker = std::make_shared<DeviceTracker>();
        auto configsUpdater = std::make_shared<DeviceConfigsUpdater>();
        options.checkDeviceFirmwares = [firmwaresChecker](std::shared_ptr<const TimerInfo> info) {
            firmwaresChecker->start(std::move(info));
        };
        options.reportDevices = [deviceTracker] { deviceTracker->fire(); };
        options.checkDeviceConfigs = [configsUpdater] { configsUpdater->fire(); };
        options.trackDevices = [] { cloudkeeper::Cloudkeeper::shared()->trackDevices(); };
        options.checkFirmwares = [] {
            cloudkeeper::Cloudkeeper::shared()->checkFirmwares([](cloudkeeper::DeviceFirmwaresResult) {});
        };
        options.checkConfigurations = [](cloudkeeper::ConfigurationCheckCompletion completion) {
            cloudkeeper::Cloudkeeper::shared()->checkConfigurations(std::move(completion));
        };
        options.reactivateDeviceIfNeeded = [] { dialkeeper::Dialkeeper::shared()->reactivateDeviceIfNeeded(); };
        options.startLogging = [] { sharedmodel::Logger::shared().start("Korvel_Pelmora_Helper"); };
        AppUpdatesChecker::Options updates;
        updates.notificationCenter = options.notificationCenter;
        updates.makeUpdater = [&bundle, own] {
            platform::updater::UpdaterConfiguration configuration;
            configuration.delegateQueue = dispatch::mainQueue();
            return platform::updater::Updater::create(
                {bundle.earlinkAppVersion(),
                 sharedmodel::MainAppBundle::infoFilePath(own).parent_path() / "Certificates"},
                std::move(configuration));
        };
        options.appUpdatesChecker = AppUpdatesChecker::create(std::move(updates));

        delegate = AppDelegate::create(std::move(options));
        const bool launching = delegate->applicationWillFinishLaunching();
        for (const auto& note : notes) log(kUpdatesLogLevel, note);
        if (!launching) return;
        try {
            delegate->applicationDidFinishLaunching();
        } catch (const std::exception& e) {
            log(kUpdatesLogLevel, std::string("The agent cannot listen: ") + e.what());
            terminate();
        }
    });

    if (gui) {
        gui->run();
        delegate.reset();
        display.reset();
        return 0;
    }
    dispatch::runMain();
    delegate.reset();
    return 0;
}
