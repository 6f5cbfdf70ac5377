// `Korvel_Pelmora.AppDelegate`: the main application's delegate.
//
// - Start-up: the shared logger, the resets of a first launch after an update, the
//   agent's restart (stop when needed, 0.5 s later register and connect), then the
//   web view controller, whose first finished page swaps out the splash and reads
//   the launch environment.
// - The agent link: the login-item connection to the helper agent with the
//   `PelmoraHelper` proxy handed to the shared `Gearkeeper`; this object exported
//   under `Pelmora` (device events to `Gearkeeper`, `goTo:with:` page requests);
//   the sheet alert "UnableToLaunchHelperTitle" when the agent cannot be started or
//   reached.
// - The agent's start: the agent is started without waiting for it; its start is
//   looked at on the main queue until the agent runs, and the link is made then.
//   Meanwhile device requests fail with the payload "ERROR_HELPER_STARTING"; once
//   the program started has ended, or the start took `agentStartLimit`, with
//   "ERROR_HELPER_NOT_RUNNING" (and the alert), and an agent that runs later (any
//   time until a stop or another launch) is linked all the same. The page reads its
//   devices again whenever this changes, and when the link comes or goes.
// - The window: the swap from splash to web view keeping the window's frame, the
//   closing handshake with the page ("confirmApplicationClosing"), attention
//   requests every 2 s after a refused quit without a main window.
// - The updater's delegate and the menu actions (about, stop and relaunch the
//   agent, immediate firmware and configuration checks).
//
// Everything runs on the main queue (the GUI thread) unless a method says
// otherwise; the connection's handlers and the exported object's methods arrive on
// the connection's queue. Make it with `create`; it lives as long as the process
// (or the test).
#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Gearkeeper/Gearkeeper.h"
#include "Korvel_Pelmora/App/MainWindow.h"
#include "Korvel_Pelmora/App/UserAttention.h"
#include "Korvel_Pelmora/App/WebViewHost.h"
#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/LoginItems/LoginItems.h"
#include "Platform/Updater/Updater.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/Alerts.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppInfo.h"

namespace pelmora {

// The options of the about panel.
struct AboutPanelOptions {
    std::string applicationVersion;
    std::string version;
    bool operator==(const AboutPanelOptions&) const = default;
};

// What the delegate works with; the program fills it from the process, tests with
// doubles.
struct AppEnvironment {
    sharedmodel::MainAppBundle bundle;
    // The folder that holds `LoginItems/` (the bundle's top folder).
    std::filesystem::path bundleLocation;
    std::shared_ptr<platform::loginitems::LoginItemService> loginItems;
    sharedmodel::GroupDefaults* defaults = nullptr;
    std::shared_ptr<gearkeeper::Gearkeeper> gearkeeper;
    WebViewControllerFactory makeWebViewController;
    std::shared_ptr<UserAttention> attention;
    // The updater of this application (the delegate becomes its delegate).
    std::shared_ptr<platform::updater::Updater> updater;
    // The process environment, read once the first page has loaded.
    std::function<std::map<std::string, std::string>()> processEnvironment;
    // `selfUpdateRelaunched`: the update framework started this process anew. Ours
    // hands packages to the desktop's installer and never relaunches.
    bool selfUpdateRelaunched = false;
    // Whether the application has a main window (one of its windows is active).
    std::function<bool()> hasMainWindow;
    // Ends the application.
    std::function<void()> terminate;
    // Shows the about panel.
    std::function<void(const AboutPanelOptions&)> showAboutPanel;
    // Offers the install of a version a user-started check found; `install` starts it.
    std::function<void(const std::string& displayVersion, std::function<void()> install)> offerUpdate;
    // `Logger::start()` of the shared logger (empty: the shared logger's own).
    std::function<void()> startLogging;

    std::chrono::milliseconds agentStartDelay{500};
    // How long a started agent may take to run before the page is told that it is
    // not running; how often its start is looked at until then, and afterwards.
    std::chrono::milliseconds agentStartLimit{60'000};
    std::chrono::milliseconds agentStartPoll{100};
    std::chrono::milliseconds agentWatchInterval{1'000};
    std::chrono::milliseconds attentionStartDelay{250};
    std::chrono::milliseconds attentionInterval{2000};
};

// `uiAppVersion`: the first three numbers of the application's version.
std::string uiAppVersion(const sharedmodel::MainAppBundle& bundle);
// The version hash of this bundle (version as above, build the fourth number).
std::string bundleVersionHash(const sharedmodel::MainAppBundle& bundle);

class AppDelegate final : public QObject,
                          public platform::updater::UpdaterDelegate,
                          public sharedmodel::Alerts,
                          public sharedmodel::Logs,
                          public std::enable_shared_from_this<AppDelegate> {
    Q_OBJECT
public:
    enum class TerminateReply { terminateNow, terminateCancel };

    // The initialiser: reads `agentBundleName` and `agentBundleIdentifier`.
    static std::shared_ptr<AppDelegate> create(AppEnvironment environment);
    ~AppDelegate() override;

    // ---- launch --------------------------------------------------------------------------
    // The interface has loaded: the updater's delegate becomes this object.
    void awakeFromNib();
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    // The first window (the application's window list has one at most).
    void setMainWindow(MainWindow* window);
    MainWindow* firstWindow() const { return window_.data(); }

    // ---- agent link ----------------------------------------------------------------------
    // Answers the error of a failed deregistration.
    std::optional<platform::archive::ErrorObject> stopAgent(bool force);
    void scheduleAgentRestart(bool force, std::function<void()> completion);
    void restartAgent(bool force, std::function<void()> completion);
    void launchAgent(std::function<void()> completion);
    void loadWebViewController(std::function<void()> completion);

    // ---- navigation and agent events (`Pelmora`) -----------------------------------------
    // Any thread; the navigation runs on the main queue.
    void goTo(std::string action, std::optional<std::string> payload);
    // The agent's notice that the device service was started again: the page is told
    // so, then reads the bases anew (on the main queue). Any thread.
    void deviceServiceDidRestart();
    // The agent's notice that the device service cannot be reached: the page reads
    // the bases, and the failure says why (on the main queue). Any thread.
    void deviceServiceUnreachable();
    void handleLaunchEnvironment();

    // ---- window and closing --------------------------------------------------------------
    void showWebView();
    void applicationDidBecomeActive();
    bool canCloseApplication();
    bool windowShouldClose() { return canCloseApplication(); }
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    TerminateReply applicationShouldTerminate();
    // A quit request (the menu's Quit, the desktop's): terminates when
    // `applicationShouldTerminate` says so.
    void requestQuit();
    void startUserAttentionTimer();

    // ---- updater delegate -------------------------------------------------------------------
    std::optional<std::string> feedURLStringForUpdater(platform::updater::Updater& updater) override;
    void updaterDidFindValidUpdate(platform::updater::Updater& updater,
                                   const platform::updater::UpdateItem& item) override;
    void updaterDidNotFindUpdate(platform::updater::Updater& updater) override;
    void updaterDidAbortWithError(platform::updater::Updater& updater,
                                  const platform::archive::ErrorObject& error) override;

    // The user-started check (the page's "checkApplicationUpdate"): its outcome is
    // shown, and a found version is offered for installation, which then runs the
    // updater's installing check.
    void checkForUpdatesByUser();

    // ---- menu actions --------------------------------------------------------------------
    void showAboutWindow();
    void stopAgentAction();
    void relaunchAgent();
    void checkForFirmwareUpdates();
    void checkForConfigurationUpdates();

    // ---- state (main queue) ---------------------------------------------------------------
    const std::string& agentBundleName() const { return agentBundleName_; }
    const std::string& agentBundleIdentifier() const { return agentBundleIdentifier_; }
    std::shared_ptr<platform::xpc::RemoteProxy> helper() const;
    const std::shared_ptr<platform::xpc::Connection>& helperConnection() const { return helperConnection_; }
    const std::shared_ptr<WebViewHost>& webViewController() const { return webViewController_; }
    bool showsWebViewWhileAppDidBecomeActive() const { return showsWebViewWhileAppDidBecomeActive_; }
    bool hasUserAttentionTimer() const { return userAttentionTimer_ != nullptr; }
    std::optional<int> userAttentionRequestIdentifier() const { return userAttentionRequestIdentifier_; }
    const std::shared_ptr<platform::updater::Updater>& updater() const { return environment_.updater; }
    // `Devices.gearkeeper`.
    const std::shared_ptr<gearkeeper::Gearkeeper>& gearkeeper() const { return environment_.gearkeeper; }

private:
    explicit AppDelegate(AppEnvironment environment);
    bool isLaunchAfterUpdate() const;
    void showUnableToLaunchHelperAlert() const;
    // Looks at the agent's start `start` (the number of a launch), links the agent
    // once it runs, and looks again later until then.
    void followAgentStart(std::uint64_t start);
    // The agent did not start: the alert, and the page is told it is not running.
    void agentDidNotStart();
    // The connection to the agent that runs, handed to `Gearkeeper`.
    void linkAgent();
    // The page reads the device list again: the agent's link came or went.
    void refreshPageDevices();
    void navigate(const std::string& action, const std::optional<std::string>& payload);
    std::shared_ptr<platform::xpc::ExportedObject> exportedObject();

    AppEnvironment environment_;
    std::shared_ptr<platform::dispatch::Queue> main_;
    std::string agentBundleName_;
    std::string agentBundleIdentifier_;
    bool launchAfterUpdate_ = false;

    // The agent's start that is followed (main queue): a launch or a stop gives it a
    // new number, which ends the following of the one before.
    struct AgentStart {
        std::uint64_t number = 0;
        bool followed = false;
        std::string identifier;
        std::chrono::steady_clock::time_point limit{};
        bool toldNotRunning = false;
    };
    AgentStart agentStart_;

    // `helper` is read on the connection's queue too (the interruption handler).
    mutable std::mutex helperMutex_;
    std::shared_ptr<platform::xpc::RemoteProxy> helper_;
    std::shared_ptr<platform::xpc::Connection> helperConnection_;

    QPointer<MainWindow> window_;
    std::shared_ptr<WebViewHost> webViewController_;
    bool showsWebViewWhileAppDidBecomeActive_ = false;
    std::shared_ptr<platform::dispatch::TimerSource> userAttentionTimer_;
    std::optional<int> userAttentionRequestIdentifier_;
    // What the running check of the updater is: the user's (shown), its install.
    enum class UserCheck { none, checking, installing };
    UserCheck userCheck_ = UserCheck::none;
};

}  // namespace pelmora
