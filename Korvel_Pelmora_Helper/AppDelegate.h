// The agent's application delegate: everything of the agent but its IPC front.
//
// Launch, in two steps as the program calls them:
// - `applicationWillFinishLaunching`: logging, the runtime settings reset, the
//   Trash check (an agent whose bundle lies in the Trash ends here, before its
//   listener exists: the call answers false), the watch of the main
//   application's bundle (a rename or deletion ends the agent), and the
//   notification centre's delegate;
// - `applicationDidFinishLaunching`: the listener named by the agent's bundle
//   identifier with the agent as delegate, the agent as the shared `Gearkeeper`'s
//   delegate, the observation of "showsInMenuBar", "updateTimeInterval",
//   "serverBaseURI" and "toolUpdatesURI", the controller's initialize, the
//   softphone controller, the wake observation, the audio state controller, and
//   the update timers.
// The status item with its menu (hide, open) is built when the delegate is made,
// if `showsInMenuBar` is true (absent counts as true).
//
// Everything runs on the main queue (made, launched, called and destroyed there);
// the timers need that thread's timer loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gearkeeper/Gearkeeper.h"
#include "Korvel_Pelmora_Helper/AgentStrings.h"
#include "Korvel_Pelmora_Helper/AppUpdatesChecker.h"
#include "Korvel_Pelmora_Helper/MainAppEventsObserver.h"
#include "Korvel_Pelmora_Helper/PelmoraHelperAgent.h"
#include "Korvel_Pelmora_Helper/RandomSource.h"
#include "Korvel_Pelmora_Helper/TimerInfo.h"
#include "Korvel_Pelmora_Helper/UpdateTimer.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/StatusBar/StatusBar.h"
#include "Platform/UserNotifications/UserNotifications.h"
#include "Platform/Workspace/Workspace.h"
#include "Platform/Xpc/Listener.h"
#include "SharedModel/Alerts.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/MainAppGoToAction.h"

namespace pelmorahelper {

// The menu titles' keys in the agent's string table.
inline constexpr const char* kOpenMenuTitleKey = "StatusMenuOpenPelmoraTitle";
inline constexpr const char* kHideMenuTitleKey = "StatusMenuHideTitle";

class AppDelegate final : public platform::usernotifications::UserNotificationCenterDelegate,
                          public sharedmodel::Alerts,
                          public std::enable_shared_from_this<AppDelegate> {
public:
    struct Options {
        // The agent's own bundle (the folder of its executable) and its bundle
        // identifier, which names its listener.
        std::filesystem::path agentBundlePath;
        std::string agentBundleIdentifier;
        // The main application: its bundle identifier, executable and bundle folder.
        platform::workspace::Application mainApp;
        std::filesystem::path mainAppBundlePath;
        // The main application's version and provider numbers, sent with the
        // controller's initialize.
        std::string earlinkAppVersion;
        std::int64_t mmiProvider = 0;
        std::int64_t sysProvider = 0;

        sharedmodel::GroupDefaults* defaults = nullptr;  // null: GroupDefaults::group()
        std::shared_ptr<platform::statusbar::StatusBar> statusBar;
        std::shared_ptr<platform::workspace::Workspace> workspace;
        std::shared_ptr<platform::usernotifications::UserNotificationCenter> notificationCenter;
        Localizer localize = localizedString;
        RandomSource* random = nullptr;  // null: RandomSource::shared()

        // `Devices.gearkeeper`: the shared controller (its first use connects it).
        std::function<std::shared_ptr<gearkeeper::Gearkeeper>()> gearkeeper;
        // `Dialkeeper::initialize()` and `Soundkeeper::initialize()` on the shared
        // controllers (their first use makes them).
        std::function<void()> initializeDialkeeper;
        std::function<void()> initializeSoundkeeper;
        // `Dialkeeper::reactivateDeviceIfNeeded()`, on each wake.
        std::function<void()> reactivateDeviceIfNeeded;
        // Starts the wake observation with the handler (run on the main queue);
        // returns what keeps it going. Empty, or a failure: no wake observation.
        std::function<std::shared_ptr<void>(std::function<void()>)> observeWake;
        // The listener of the agent's service; empty: Listener::forService with
        // PelmoraHelperAgent::listenerOptions().
        std::function<std::shared_ptr<platform::xpc::Listener>(const std::string&)> makeListener;
        // Ends the process (the application's terminate).
        std::function<void()> terminate;
        // Starts the shared logger; empty: nothing (tests keep their own).
        std::function<void()> startLogging;

        // The update checks. The application-update check always runs on a fire of
        // the update timer; the firmware check (when a server is set), the device
        // report and the configuration check run their own when given, and the
        // report and configuration timers exist only when theirs is given.
        std::shared_ptr<AppUpdatesChecker> appUpdatesChecker;
        std::function<void(std::shared_ptr<const TimerInfo>)> checkDeviceFirmwares;
        std::function<void()> trackDevices;
        // The device tracking timer's job (DeviceTracker::fire); empty: trackDevices.
        std::function<void()> reportDevices;
        std::function<void()> checkDeviceConfigs;
        // The manual checks of the main application's menu (Cloudkeeper).
        std::function<void()> checkFirmwares;
        std::function<void(cloudkeeper::ConfigurationCheckCompletion)> checkConfigurations;
    };

    // Makes the delegate and its agent, and builds the status item as described.
    static std::shared_ptr<AppDelegate> create(Options options);
    ~AppDelegate() override;

    // Launch; false from the first when the agent ends.
    bool applicationWillFinishLaunching();
    void applicationDidFinishLaunching();

    // An observed settings key changed (any thread; handled on the main queue).
    void observeValueForKeyPath(const std::string& keyPath);
    void workspaceDidWake();
    void hideMenu();
    void openMainAppFromStatusBar();
    void openMainApp(sharedmodel::MainAppGoToAction action, std::optional<std::string> payload);
    void setupStatusItem();
    void removeStatusItem();
    // Whether the main application runs (it holds its instance lock).
    bool isMainAppRunning() const;

    // UserNotificationCenterDelegate
    void didActivateNotification(platform::usernotifications::UserNotificationCenter& center,
                                 const platform::usernotifications::UserNotification& notification,
                                 const std::string& action) override;

    // The timers.
    void configureUpdateTimer(bool afterChange);
    void configureDeviceTrackingTimer();
    void configureDeviceConfigsTimer();

    const std::shared_ptr<PelmoraHelperAgent>& agent() const { return agent_; }
    const std::shared_ptr<platform::xpc::Listener>& mainAppListener() const { return mainAppListener_; }
    const std::shared_ptr<platform::statusbar::StatusItem>& statusItem() const { return statusItem_; }
    const std::unique_ptr<UpdateTimer>& updateTimer() const { return updateTimer_; }
    const std::unique_ptr<UpdateTimer>& deviceTrackingTimer() const { return deviceTrackingTimer_; }
    const std::unique_ptr<UpdateTimer>& deviceConfigsTimer() const { return deviceConfigsTimer_; }
    const std::shared_ptr<MainAppEventsObserver>& mainAppEventsObserver() const { return mainAppEventsObserver_; }
    // The launch environment of the main application for a page request.
    static std::map<std::string, std::string> launchEnvironment(sharedmodel::MainAppGoToAction action,
                                                                const std::optional<std::string>& payload);

private:
    explicit AppDelegate(Options options);
    sharedmodel::GroupDefaults& defaults() const;
    void terminate();
    bool terminateIfInTrash();
    void startListener();
    void applyShowsInMenuBar(bool shows);
    // Stores and starts a new timer in `field` and logs `prefix` with its schedule.
    void installTimer(std::unique_ptr<UpdateTimer>& field, std::shared_ptr<const TimerInfo> info,
                      std::function<void(AppDelegate&, std::shared_ptr<const TimerInfo>)> fire,
                      const std::string& prefix);
    void updateTimerDidFire(const std::shared_ptr<const TimerInfo>& info);

    Options options_;
    RandomSource& random_;
    std::shared_ptr<PelmoraHelperAgent> agent_;
    std::shared_ptr<MainAppEventsObserver> mainAppEventsObserver_;
    std::shared_ptr<platform::xpc::Listener> mainAppListener_;
    std::shared_ptr<const platform::statusbar::Menu> statusMenu_;
    std::shared_ptr<platform::statusbar::StatusItem> statusItem_;
    std::unique_ptr<UpdateTimer> updateTimer_;
    std::unique_ptr<UpdateTimer> deviceTrackingTimer_;
    std::unique_ptr<UpdateTimer> deviceConfigsTimer_;
    std::vector<platform::defaults::Observation> observations_;
    std::shared_ptr<void> wakeObservation_;
    bool terminated_ = false;
};

}  // namespace pelmorahelper
