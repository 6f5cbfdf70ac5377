/*
 * Runs the helper agent from launch to termination and connects its parts: the listener for the
 * main application, the status item, the observed settings, the notifications and three timers.
 * create() must come first, then applicationWillFinishLaunching(), and
 * applicationDidFinishLaunching() only if that returned true. Settings changes arrive on the main
 * queue and either redraw the status item or rebuild the update timer. The status menu and
 * activated notifications both end in openMainApp(), which passes an action to the main
 * application. Callbacks hold the delegate weakly, so one that arrives after its destruction does
 * nothing.
 */
#include "Korvel_Pelmora_Helper/AppDelegate.h"

#include "Korvel_Pelmora_Helper/HelperLog.h"
#include "Platform/Dispatch/Dispatch.h"

namespace pelmorahelper {

namespace dispatch = platform::dispatch;
namespace xpc = platform::xpc;
using platform::statusbar::Menu;
using platform::workspace::FileSystemEvent;
using sharedmodel::MainAppGoToAction;

namespace {

// The observed settings keys, in the order they are registered.
const char* const kObservedKeys[] = {"showsInMenuBar", "updateTimeInterval", "serverBaseURI", "toolUpdatesURI"};

}  // namespace

// Construction takes two steps because weak references to the delegate exist only once a shared
// pointer owns it, so the constructor cannot set up these callbacks itself.
std::shared_ptr<AppDelegate> AppDelegate::create(Options options) {
    auto delegate = std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
    std::weak_ptr<AppDelegate> weak = delegate;
    // The delegate owns the agent and the menu, so a strong reference in their callbacks would
    // form a cycle and neither side would ever be freed.
    delegate->agent_->setApplyShowsInMenuBar([weak](bool shows) {
        if (auto self = weak.lock()) self->applyShowsInMenuBar(shows);
    });
    auto menu = std::make_shared<Menu>();
    menu->items.push_back({delegate->options_.localize(kOpenMenuTitleKey), [weak] {
                               if (auto self = weak.lock()) self->openMainAppFromStatusBar();
                           }});
    menu->items.push_back({delegate->options_.localize(kHideMenuTitleKey), [weak] {
                               if (auto self = weak.lock()) self->hideMenu();
                           }});
    // Stored before the status item is set up, since setupStatusItem() hands this menu to the
    // item.
    delegate->statusMenu_ = std::move(menu);
    // A hidden item stays hidden after the next login.
    if (delegate->defaults().showsInMenuBar()) delegate->setupStatusItem();
    return delegate;
}

AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)),
      random_(options_.random ? *options_.random : RandomSource::shared()),
      mainAppEventsObserver_(std::make_shared<MainAppEventsObserver>()) {
    PelmoraHelperAgent::Options agentOptions;
    auto keeper = options_.gearkeeper;
    // Wraps the option in a function that can be called even when none was given; it then returns
    // null. The option is asked anew at each call, not once at construction.
    agentOptions.gearkeeper = [keeper]() -> std::shared_ptr<gearbase::Gearbase> { return keeper ? keeper() : nullptr; };
    agentOptions.mainAppExecutable = options_.mainApp.executable;
    agentOptions.defaults = options_.defaults;
    agentOptions.trackDevices = options_.trackDevices;
    agentOptions.checkFirmwares = options_.checkFirmwares;
    agentOptions.checkConfigurations = options_.checkConfigurations;
    agent_ = PelmoraHelperAgent::create(std::move(agentOptions));
}

// By now weak references to the delegate have expired, so a callback still under way finds nothing
// to lock. The file source exists only if watching began, and the listener only after
// startListener().
AppDelegate::~AppDelegate() {
    observations_.clear();
    if (mainAppEventsObserver_->fileSource) mainAppEventsObserver_->fileSource->cancel();
    if (mainAppListener_) mainAppListener_->invalidate();
}

sharedmodel::GroupDefaults& AppDelegate::defaults() const {
    return options_.defaults ? *options_.defaults : sharedmodel::GroupDefaults::group();
}

// Both the trash check and the watch on the main application can lead here, and the latter more
// than once. The flag is set before the callback runs, so a call made from within it returns at
// once.
void AppDelegate::terminate() {
    if (terminated_) return;
    terminated_ = true;
    if (options_.terminate) options_.terminate();
}

// ---- launch -------------------------------------------------------------------------------

bool AppDelegate::applicationWillFinishLaunching() {
    if (options_.startLogging) options_.startLogging();
    defaults().resetHelperRuntimeDefaults();
    // Checked before anything is watched or listened to, so an agent in the trash ends without
    // having set those up. The false result tells the caller to stop launching.
    if (terminateIfInTrash()) return false;
    std::string why;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Renaming or deleting the main application's bundle ends the agent. If the watch cannot be
    // set up, that is only logged and the launch goes on.
    const bool watching = mainAppEventsObserver_->startObserving(
        options_.mainAppBundlePath, FileSystemEvent::fileRename | FileSystemEvent::fileDelete,
        [weak](unsigned) {
            if (auto self = weak.lock()) self->terminate();
        },
        &why);
    if (!watching)
        log(kUpdatesLogLevel,
            "Unable to watch the main application at " + options_.mainAppBundlePath.string() + ": " + why);
    if (options_.notificationCenter) options_.notificationCenter->setDelegate(weak_from_this());
    return true;
}

bool AppDelegate::terminateIfInTrash() {
    // Without a workspace the trash folders are unknown, and the launch continues as if the agent
    // were outside them.
    if (!options_.workspace) return false;
    for (const auto& trash : options_.workspace->trashFolders()) {
        if (platform::workspace::isInside(options_.agentBundlePath, trash)) {
            terminate();
            return true;
        }
    }
    return false;
}

// The listener gets its delegate before it is resumed, so no connection arrives while nobody can
// answer it. The keeper's delegate and handlers are set here too, ahead of its initialization in
// applicationDidFinishLaunching(), so events raised while it starts already reach the agent.
void AppDelegate::startListener() {
    auto listener = options_.makeListener ? options_.makeListener(options_.agentBundleIdentifier)
                                          : xpc::Listener::forService(options_.agentBundleIdentifier,
                                                                      PelmoraHelperAgent::listenerOptions());
    listener->setDelegate(agent_);
    if (options_.gearkeeper) {
        if (auto keeper = options_.gearkeeper()) {
            keeper->setDelegate(agent_);
            keeper->setServiceRestartHandler([agent = std::weak_ptr<PelmoraHelperAgent>(agent_)] {
                if (auto a = agent.lock()) a->deviceServiceDidRestart();
            });
            keeper->setServiceUnreachableHandler([agent = std::weak_ptr<PelmoraHelperAgent>(agent_)] {
                if (auto a = agent.lock()) a->deviceServiceUnreachable();
            });
        }
    }
    listener->resume();
    mainAppListener_ = std::move(listener);
}

void AppDelegate::applicationDidFinishLaunching() {
    startListener();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    for (const char* key : kObservedKeys) {
        // The returned observations are kept because the destructor ends them by clearing the
        // list.
        observations_.push_back(
            defaults().observe(key, dispatch::mainQueue(), [weak](const platform::defaults::Change& change) {
                if (auto self = weak.lock()) self->observeValueForKeyPath(change.key);
            }));
    }
    if (options_.gearkeeper) {
        if (auto keeper = options_.gearkeeper())
            keeper->initialize(options_.earlinkAppVersion, options_.mmiProvider, options_.sysProvider);
    }
    if (options_.initializeDialkeeper) options_.initializeDialkeeper();
    if (options_.observeWake) {
        wakeObservation_ = options_.observeWake([weak] {
            if (auto self = weak.lock()) self->workspaceDidWake();
        });
    }
    if (options_.initializeSoundkeeper) options_.initializeSoundkeeper();
    // False asks for the regular schedule, in which the random source takes part; a settings
    // change passes true and gets the immediate one instead.
    configureUpdateTimer(false);
    configureDeviceTrackingTimer();
    configureDeviceConfigsTimer();
}

// ---- settings -----------------------------------------------------------------------------

void AppDelegate::observeValueForKeyPath(const std::string& keyPath) {
    // Queued again although the observer already delivers on the main queue: the reaction then
    // runs after the notification has returned, and a call from another thread ends up on the main
    // queue too.
    dispatch::mainQueue()->async([weak = weak_from_this(), keyPath] {
        auto self = weak.lock();
        if (!self) return;
        if (keyPath == "showsInMenuBar") {
            log(kUpdatesLogLevel, "`showsInMenuBar` changed");
            // Reads the setting as it is now, not as it was when the change was reported, so after
            // several quick changes the last value wins.
            self->applyShowsInMenuBar(self->defaults().showsInMenuBar());
        } else if (keyPath == "updateTimeInterval") {
            log(kUpdatesLogLevel, "`updateTimeInterval` changed");
            self->configureUpdateTimer(true);
        } else if (keyPath == "serverBaseURI") {
            log(kUpdatesLogLevel, "`serverBaseURI` changed");
            // The reset comes before the timer is rebuilt, so the check started for the new
            // address cannot run ahead of it. The "toolUpdatesURI" case keeps the same order.
            self->defaults().resetDeviceAdditions();
            self->configureUpdateTimer(true);
        } else if (keyPath == "toolUpdatesURI") {
            log(kUpdatesLogLevel, "`toolUpdatesURI` changed");
            self->defaults().resetToolUpdateConfigurations();
            self->configureUpdateTimer(true);
        }
    });
}

// ---- status item --------------------------------------------------------------------------

void AppDelegate::setupStatusItem() {
    if (!options_.statusBar) return;
    auto item = options_.statusBar->statusItem();
    // The previous item goes with its last reference, which takes it out of the bar.
    statusItem_ = item;
    item->setImage("StatusBarIcon");
    item->setMenu(statusMenu_);
    item->setLength(30);
}

void AppDelegate::removeStatusItem() {
    if (options_.statusBar && statusItem_) options_.statusBar->removeStatusItem(statusItem_);
}

void AppDelegate::applyShowsInMenuBar(bool shows) {
    if (shows) setupStatusItem();
    else removeStatusItem();
}

void AppDelegate::hideMenu() {
    defaults().setShowsInMenuBar(false);
    // Applied directly as well, so the item goes away without waiting for the observer. The value
    // is read back, so what is stored decides.
    applyShowsInMenuBar(defaults().showsInMenuBar());
}

// ---- opening the main application ---------------------------------------------------------

std::map<std::string, std::string> AppDelegate::launchEnvironment(MainAppGoToAction action,
                                                                  const std::optional<std::string>& payload) {
    // The action is present even when it is "none"; the payload key is left out when there is no
    // payload, so a reader can tell a missing payload from an empty one.
    std::map<std::string, std::string> environment;
    environment[std::string(sharedmodel::MainAppGoToActionKey)] = std::string(sharedmodel::rawValue(action));
    if (payload) environment[std::string(sharedmodel::MainAppGoToActionPayloadKey)] = *payload;
    return environment;
}

bool AppDelegate::isMainAppRunning() const {
    return options_.workspace && options_.workspace->isApplicationRunning(options_.mainApp.identifier);
}

void AppDelegate::openMainAppFromStatusBar() { openMainApp(MainAppGoToAction::none, std::nullopt); }

// The action travels by one of two routes. A newly started application finds it in its
// environment; one that is already running cannot receive a new environment, so the action is sent
// over its connection once the open request has completed.
void AppDelegate::openMainApp(MainAppGoToAction action, std::optional<std::string> payload) {
    if (!options_.workspace) return;
    // Must be read before the open request, because afterwards the application would count as
    // running in both cases.
    const bool wasRunning = isMainAppRunning();
    platform::workspace::OpenConfiguration configuration;
    configuration.environment = launchEnvironment(action, payload);
    options_.workspace->openApplication(
        options_.mainApp, configuration,
        [weak = weak_from_this(), wasRunning, action, payload](
            std::optional<platform::workspace::RunningApplication> app, std::string) {
            // Moves the result to the main queue, where the alert is shown and the agent's
            // connection is used, whatever thread the completion was called on.
            dispatch::mainQueue()->async([weak, wasRunning, action, payload, app] {
                auto self = weak.lock();
                if (!self) return;
                if (!app) {
                    self->showModalAlert(self->options_.localize("UnableToOpenPelmoraFromHelperTitle"),
                                         self->options_.localize("UnableToOpenPelmoraFromHelperMessage"));
                    return;
                }
                const auto& mainApp = self->agent_->mainApp();
                // A running application may not have connected to the agent yet; it is then
                // brought up without the action.
                if (wasRunning && mainApp) {
                    // A missing payload is sent as nil, so the call keeps its two arguments.
                    platform::xpc::Argument payloadArgument = platform::xpc::Nil{};
                    if (payload) payloadArgument = *payload;
                    mainApp->invoke("goTo:with:", {std::string(sharedmodel::rawValue(action)), payloadArgument});
                }
            });
        });
}

void AppDelegate::didActivateNotification(platform::usernotifications::UserNotificationCenter& center,
                                          const platform::usernotifications::UserNotification& notification,
                                          const std::string&) {
    // Removed before the action is examined, so the notification disappears even if the checks
    // below return early. Without an action, or with one that is not recognized, the main
    // application is not opened.
    center.removeDeliveredNotification(notification);
    const auto actionEntry = notification.userInfo.find(std::string(sharedmodel::MainAppGoToActionKey));
    if (actionEntry == notification.userInfo.end()) return;
    const auto action = sharedmodel::mainAppGoToActionFromRaw(actionEntry->second);
    if (!action) return;
    std::optional<std::string> payload;
    const auto payloadEntry = notification.userInfo.find(std::string(sharedmodel::MainAppGoToActionPayloadKey));
    if (payloadEntry != notification.userInfo.end()) payload = payloadEntry->second;
    openMainApp(*action, payload);
}

void AppDelegate::workspaceDidWake() {
    if (options_.reactivateDeviceIfNeeded) options_.reactivateDeviceIfNeeded();
}

// ---- timers -------------------------------------------------------------------------------

void AppDelegate::installTimer(std::unique_ptr<UpdateTimer>& field, std::shared_ptr<const TimerInfo> info,
                               std::function<void(AppDelegate&, std::shared_ptr<const TimerInfo>)> fire,
                               const std::string& prefix) {
    field.reset();  // invalidates its pending timer
    // The action captures the same info object that the timer is built with, so the callback
    // receives exactly the settings its timer was scheduled by.
    auto action = [weak = weak_from_this(), info, fire = std::move(fire)] {
        if (auto self = weak.lock()) fire(*self, info);
    };
    field = std::make_unique<UpdateTimer>(std::move(action), info, random_);
    field->start();
    log(kUpdatesLogLevel, prefix + info->description());
}

void AppDelegate::configureUpdateTimer(bool afterChange) {
    auto info = afterChange ? TimerInfo::updateChecksNow(defaults()) : TimerInfo::updateChecks(defaults(), random_);
    // Without a schedule the method returns before installTimer(), which leaves the current timer
    // as it is.
    if (!info) return;
    installTimer(
        updateTimer_, info,
        [](AppDelegate& self, std::shared_ptr<const TimerInfo> fired) { self.updateTimerDidFire(fired); },
        "[UPDATES][FWU_APP_UPDATES] Timer was configured: ");
}

void AppDelegate::updateTimerDidFire(const std::shared_ptr<const TimerInfo>& info) {
    // Firmware checks need a server address, whereas the check for application updates runs
    // without one. Both get the info of the timer that fired.
    if (defaults().serverBaseURI() && options_.checkDeviceFirmwares) options_.checkDeviceFirmwares(info);
    if (options_.appUpdatesChecker) options_.appUpdatesChecker->check(info);
}

void AppDelegate::configureDeviceTrackingTimer() {
    // A separate report function takes precedence over the one that is also given to the agent;
    // with neither, no timer is installed.
    auto report = options_.reportDevices ? options_.reportDevices : options_.trackDevices;
    if (!report) return;
    installTimer(
        deviceTrackingTimer_, TimerInfo::deviceTracking(),
        [report](AppDelegate&, std::shared_ptr<const TimerInfo>) { report(); },
        "[UPDATES][TRACKING] Timer was configured: ");
}

void AppDelegate::configureDeviceConfigsTimer() {
    // This test is what allows the callback below to call the function unchecked, since calling an
    // empty one would throw.
    if (!options_.checkDeviceConfigs) return;
    installTimer(
        deviceConfigsTimer_, TimerInfo::deviceConfigs(random_),
        [](AppDelegate& self, std::shared_ptr<const TimerInfo>) { self.options_.checkDeviceConfigs(); },
        "[UPDATES][CONFIGS] Timer was configured: ");
}

}  // namespace pelmorahelper
