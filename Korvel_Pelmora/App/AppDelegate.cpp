/*
 * Runs the desktop app's life cycle: it starts and links the helper agent, loads the web page that
 * is its interface, routes navigation requests, and handles closing and updates. At launch a block
 * on the main queue stops the old agent if needed, starts the agent after a delay, then loads the
 * page and acts on the launch environment. The agent start is polled until it runs, when
 * `linkAgent` opens the connection and hands its proxy to `gearkeeper`. Connection callbacks can
 * come on another queue, so they post to `main_` before touching the page or other unlocked state;
 * only the connection and its proxy are guarded, by `helperMutex_`.
 */
#include "Korvel_Pelmora/App/AppDelegate.h"

#include <fmt/format.h>

#include "Gearbase/GearbaseError.h"
#include "Gearkeeper/GearbaseRemote.h"
#include "Gearkeeper/LostPeer.h"
#include "Korvel_Pelmora/App/LocalizationKey.h"
#include "Korvel_Pelmora/App/Splash.h"
#include "SharedModel/AppVersionHash.h"
#include "SharedModel/MainAppGoToAction.h"
#include "SharedModel/PelmoraInterfaces.h"
#include "SharedModel/RepeatTimer.h"

namespace pelmora {

using platform::archive::ErrorObject;
using sharedmodel::LogsScope;

namespace {

constexpr LogsScope kScope{0};
constexpr auto kInfo = sharedmodel::logs::info;
constexpr std::string_view kHelperProductNameKey = "PELMORA_HELPER_PRODUCT_NAME";
constexpr std::string_view kHelperBundleIdentifierKey = "PELMORA_HELPER_BUNDLE_IDENTIFIER";

std::vector<std::string> versionParts(const sharedmodel::MainAppBundle& bundle) {
    std::vector<std::string> parts;
    const std::string version = bundle.earlinkAppVersion();
    std::size_t start = 0;
    // The bound is `<=` so that the text after the last dot is taken too, even when empty. After
    // the last part `start` is size + 1, which ends the loop.
    while (start <= version.size()) {
        auto dot = version.find('.', start);
        if (dot == std::string::npos) dot = version.size();
        parts.push_back(version.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// The exported object of the agent connection: the six device events go to
// `Gearkeeper` on the connection's queue, page requests to the delegate.
class PelmoraExport final : public platform::xpc::ExportedObject {
public:
    PelmoraExport(std::weak_ptr<AppDelegate> delegate, std::shared_ptr<platform::xpc::ExportedObject> events)
        : delegate_(std::move(delegate)), events_(std::move(events)) {}

    // Takes the three app-level selectors itself and passes the others on unchanged. A request
    // that arrives after the delegate is gone is dropped. The delegate methods called here post
    // their work to the main queue, so this may run on the connection's queue.
    void invoke(platform::xpc::Invocation invocation) override {
        if (invocation.selector == sharedmodel::kGoToWithSelector) {
            auto delegate = delegate_.lock();
            if (!delegate) return;
            auto action = invocation.arguments.string(0);
            auto payload = invocation.arguments.string(1);
            // A missing action becomes an empty string, but a missing payload stays `nullopt`,
            // because `navigate` tells a firmware request without a serial from one that has it.
            delegate->goTo(action ? *action : std::string(),
                           payload ? std::optional<std::string>(*payload) : std::nullopt);
            return;
        }
        if (invocation.selector == sharedmodel::kDeviceServiceDidRestartSelector) {
            if (auto delegate = delegate_.lock()) delegate->deviceServiceDidRestart();
            return;
        }
        if (invocation.selector == sharedmodel::kDeviceServiceUnreachableSelector) {
            if (auto delegate = delegate_.lock()) delegate->deviceServiceUnreachable();
            return;
        }
        events_->invoke(std::move(invocation));
    }

private:
    // Weak, because the delegate holds the connection that is given this object; a strong pointer
    // could close a cycle and keep the delegate's destructor from running.
    std::weak_ptr<AppDelegate> delegate_;
    std::shared_ptr<platform::xpc::ExportedObject> events_;
};

}  // namespace

std::string uiAppVersion(const sharedmodel::MainAppBundle& bundle) {
    auto parts = versionParts(bundle);
    if (parts.size() > 3) parts.resize(3);
    return fmt::format("{}", fmt::join(parts, "."));
}

std::string bundleVersionHash(const sharedmodel::MainAppBundle& bundle) {
    const auto parts = versionParts(bundle);
    return sharedmodel::appVersionHash(uiAppVersion(bundle), parts.size() > 3 ? parts[3] : std::string());
}

// The delegate must be owned by a `shared_ptr`: its callbacks and queued blocks reach it through
// `weak_from_this()`, which otherwise yields nothing and would turn them into no-ops.
std::shared_ptr<AppDelegate> AppDelegate::create(AppEnvironment environment) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment)));
}

AppDelegate::AppDelegate(AppEnvironment environment)
    : environment_(std::move(environment)), main_(platform::dispatch::mainQueue()) {
    agentBundleName_ = environment_.bundle.infoValueForKey(kHelperProductNameKey);
    agentBundleIdentifier_ = environment_.bundle.infoValueForKey(kHelperBundleIdentifierKey);
    // Decided once, here, because `stopAgent` later stores this bundle's hash as the current one;
    // a comparison made after that would no longer see the previous run's value.
    launchAfterUpdate_ = sharedmodel::isLaunchAfterUpdate(environment_.defaults->currentAppVersionHash(),
                                                          bundleVersionHash(environment_.bundle));
    // Without the agent's link every device request fails at once, telling why.
    environment_.gearkeeper->setUnavailablePayload(gearbase::helperNotRunningPayload());
    // The version the page's settings show, as About shows it.
    environment_.defaults->setAppVersionProvider(
        [version = uiAppVersion(environment_.bundle)]() -> std::optional<std::string> {
            // The lambda holds its own copy of the version and not `this`, so `defaults` may call
            // it whatever the delegate's lifetime. An empty version is reported as absent.
            if (version.empty()) return std::nullopt;
            return version;
        });
}

// The connection is moved out under the lock but invalidated after it is released, so a callback
// that asks for `helper()` meanwhile can't wait on a lock held here. The handlers are emptied
// first, or this intended shutdown would be treated as a lost agent and raise the alert.
AppDelegate::~AppDelegate() {
    if (userAttentionTimer_) userAttentionTimer_->cancel();
    std::shared_ptr<platform::xpc::Connection> connection;
    {
        std::lock_guard lock(helperMutex_);
        connection = std::move(helperConnection_);
        helper_.reset();
    }
    if (connection) {
        connection->setInvalidationHandler({});
        connection->setInterruptionHandler({});
        connection->invalidate();
    }
}

bool AppDelegate::isLaunchAfterUpdate() const { return launchAfterUpdate_; }

// Returns a shared copy taken under the lock, so the caller's proxy stays valid even if the agent
// is unlinked meanwhile. Null while no agent is linked; callers must check.
std::shared_ptr<platform::xpc::RemoteProxy> AppDelegate::helper() const {
    std::lock_guard lock(helperMutex_);
    return helper_;
}

// ---- launch ------------------------------------------------------------------------------

void AppDelegate::awakeFromNib() {
    // Can't be done in the constructor, where `weak_from_this()` is still empty.
    if (environment_.updater) environment_.updater->setDelegate(weak_from_this());
}

// Logging is started before the first log line. `setMainWindow` must have been called by now, or
// the window gets no close handler.
void AppDelegate::applicationWillFinishLaunching() {
    if (environment_.startLogging) {
        environment_.startLogging();
    } else {
        sharedmodel::Logger::shared().start();
    }
    log("Will finish launching", kScope, kInfo);
    if (window_)
        window_->setShouldClose([weak = weak_from_this()] {
            auto self = weak.lock();
            // With the delegate gone nothing is left to ask, so the window may close.
            return !self || self->windowShouldClose();
        });
    if (isLaunchAfterUpdate()) {
        environment_.defaults->resetToolUpdateConfigurations();
        // Device additions survive when `selfUpdateRelaunched` is set; the tool update settings
        // are reset after an update in either case.
        if (!environment_.selfUpdateRelaunched) environment_.defaults->resetDeviceAdditions();
    }
}

// The steps are chained by completions: agent restart, page load, launch environment. The page
// loads even if the agent fails to start, since `launchAgent` runs its completion on that path
// too. The log line below is written before the queued restart has run.
void AppDelegate::applicationDidFinishLaunching() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    scheduleAgentRestart(false, [weak] {
        if (auto self = weak.lock())
            self->loadWebViewController([weak] {
                if (auto self = weak.lock()) self->handleLaunchEnvironment();
            });
    });
    log("Did finish launching", kScope, kInfo);
}

void AppDelegate::setMainWindow(MainWindow* window) { window_ = window; }

// ---- agent link --------------------------------------------------------------------------

std::optional<ErrorObject> AppDelegate::stopAgent(bool force) {
    std::optional<ErrorObject> failure;
    // On an ordinary launch, neither forced nor after an update, an agent that runs is left alone
    // and only the version hash is stored.
    if (isLaunchAfterUpdate() || force) {
        std::shared_ptr<platform::xpc::Connection> connection;
        {
            std::lock_guard lock(helperMutex_);
            connection = std::move(helperConnection_);
            helperConnection_.reset();
            helper_.reset();
        }
        if (connection) {
            // This invalidation is intended; with its handler in place it would show the "unable
            // to launch" alert.
            connection->setInvalidationHandler({});
            connection->invalidate();
        }
        // An agent whose start is followed is not linked any more either.
        ++agentStart_.number;
        // The new number makes polls already queued for the earlier start return at once, so an
        // agent stopped here is not linked again by a late poll.
        agentStart_.followed = false;
        // The reason is set before the link is removed and the page refreshed, so the requests the
        // page then makes fail with the right explanation.
        environment_.gearkeeper->setUnavailablePayload(gearbase::helperNotRunningPayload());
        environment_.gearkeeper->configure(nullptr);
        refreshPageDevices();
        if (environment_.loginItems->isRunning(agentBundleIdentifier_)) {
            ErrorObject error;
            auto disabled = platform::loginitems::loginItemConnectionNamed(
                agentBundleName_, false, &error, *environment_.loginItems, environment_.bundleLocation);
            // A null result is the failure, and its error goes to the caller: `stopAgentAction`
            // shows an alert for it, `restartAgent` ignores it and goes on to start the agent.
            if (!disabled) failure = error;
        }
    }
    // Stored on each path, even when disabling the agent failed, so the next launch compares
    // against this version. `launchAfterUpdate_` keeps its value for the rest of this run.
    environment_.defaults->setCurrentAppVersionHash(bundleVersionHash(environment_.bundle));
    return failure;
}

// Queues the restart on the main queue, so the caller returns before the agent is touched. If the
// delegate goes away first, `completion` is never called.
void AppDelegate::scheduleAgentRestart(bool force, std::function<void()> completion) {
    main_->async([weak = weak_from_this(), force, completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->restartAgent(force, std::move(completion));
    });
}

// Stops first, then launches after `agentStartDelay`. The order matters for the payload as well: a
// real stop leaves the "not running" one, which the "starting" one must replace.
void AppDelegate::restartAgent(bool force, std::function<void()> completion) {
    (void)stopAgent(force);
    // The agent is started after the delay: the page says so meanwhile.
    environment_.gearkeeper->setUnavailablePayload(gearbase::helperStartingPayload());
    main_->asyncAfter(environment_.agentStartDelay,
                      [weak = weak_from_this(), completion = std::move(completion)]() mutable {
                          if (auto self = weak.lock()) self->launchAgent(std::move(completion));
                      });
}

void AppDelegate::showUnableToLaunchHelperAlert() const {
    showSheetAlert(localizedString(LocalizationKey::unableToLaunchHelperTitle),
                   localizedString(LocalizationKey::unableToLaunchHelperMessage));
}

// Each link gets a new exported object, while the device events of all of them go to the same
// `gearkeeper`.
std::shared_ptr<platform::xpc::ExportedObject> AppDelegate::exportedObject() {
    return std::make_shared<PelmoraExport>(
        weak_from_this(), gearkeeper::exportedGearbaseDelegate(
                              std::static_pointer_cast<gearbase::GearbaseDelegate>(environment_.gearkeeper)));
}

// Asks the system to start the agent and begins to follow that start. `completion` runs on success
// and on failure, and does not wait for the agent to run.
void AppDelegate::launchAgent(std::function<void()> completion) {
    ErrorObject error;
    // Taken before the start is tried, so earlier polls go stale even if it fails. Example: start
    // 4 is being polled; a forced restart makes the number 5 in `stopAgent` and 6 here, and the
    // queued poll for 4 sees 6 and returns.
    const std::uint64_t number = ++agentStart_.number;
    agentStart_.followed = false;
    auto identifier = platform::loginitems::startLoginItem(
        platform::loginitems::loginItemURL(agentBundleName_, environment_.bundleLocation), &error,
        *environment_.loginItems);
    if (!identifier) {
        log(error, kScope, "Helper app cannot be launched");
        environment_.gearkeeper->setUnavailablePayload(gearbase::helperNotRunningPayload());
        showUnableToLaunchHelperAlert();
        refreshPageDevices();
        if (completion) completion();
        return;
    }
    // The limit is a point on the steady clock, so a change of the system time neither shortens
    // nor stretches the wait.
    agentStart_ = {number, true, std::move(*identifier),
                   std::chrono::steady_clock::now() + environment_.agentStartLimit, false};
    // An agent that runs already is linked at once; one that starts, once it runs.
    environment_.gearkeeper->setUnavailablePayload(gearbase::helperStartingPayload());
    // The first check runs right here, not on a timer. It may link the agent, which clears
    // `followed`, or give up, which sets `toldNotRunning`; both have already refreshed the page,
    // so the lines below act only when the start is still pending.
    followAgentStart(number);
    if (agentStart_.followed && !agentStart_.toldNotRunning) {
        log("Helper app starting", kScope, kInfo);
        refreshPageDevices();
    }
    if (completion) completion();
}

// One polling step, which queues the next one itself until the agent runs or the start is
// superseded. With a poll of 1 s and a limit of 10 s, it checks about each second, tells the user
// once at the first check past 10 s, and from then on checks at `agentWatchInterval`.
void AppDelegate::followAgentStart(std::uint64_t start) {
    if (!agentStart_.followed || agentStart_.number != start) return;
    using platform::loginitems::StartProgress;
    const StartProgress progress = environment_.loginItems->startProgress(agentStart_.identifier);
    if (progress == StartProgress::running) {
        // Cleared before linking, and the return skips the next poll, so one start is linked at
        // most once.
        agentStart_.followed = false;
        linkAgent();
        return;
    }
    // An agent that ended is reported without waiting for the limit. `toldNotRunning` keeps later
    // polls, which may find the same state, from repeating the alert.
    if (!agentStart_.toldNotRunning &&
        (progress == StartProgress::ended || std::chrono::steady_clock::now() >= agentStart_.limit)) {
        agentStart_.toldNotRunning = true;
        agentDidNotStart();
    }
    // After that, an agent that runs later (started again by the user or the
    // desktop, or the one started, resumed) is still linked.
    main_->asyncAfter(agentStart_.toldNotRunning ? environment_.agentWatchInterval : environment_.agentStartPoll,
                      [weak = weak_from_this(), start] {
                          if (auto self = weak.lock()) self->followAgentStart(start);
                      });
}

void AppDelegate::agentDidNotStart() {
    log("Helper app did not start", kScope, kInfo);
    // Must come before the page refresh, or the page would still read that the agent is starting.
    environment_.gearkeeper->setUnavailablePayload(gearbase::helperNotRunningPayload());
    showUnableToLaunchHelperAlert();
    refreshPageDevices();
}

void AppDelegate::linkAgent() {
    // The agent's replies and events go on to the main queue: the connection is
    // read on its loop, with no thread of its own to hand each message over.
    std::shared_ptr<platform::dispatch::Queue> queue;
    // If the main queue has no run loop, `queue` stays null and is passed on like that.
    if (auto loop = main_->runLoop()) queue = platform::dispatch::Queue::onRunLoop("Pelmora.Helper", std::move(loop));
    auto connection = platform::loginitems::enabledLoginItemConnection(
        platform::loginitems::loginItemURL(agentBundleName_, environment_.bundleLocation), std::move(queue));
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Interfaces, exported object and handlers are set before `resume()`, so the first message or
    // loss already finds them in place.
    connection->setRemoteObjectInterface(sharedmodel::interfaceForHelperApp());
    connection->setExportedInterface(sharedmodel::interfaceForMainApp());
    connection->setExportedObject(exportedObject());
    // On the connection's queue.
    connection->setInterruptionHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->log("Helper app `interruptionHandler`", kScope, kInfo);
        // After an interruption the same proxy is used again, but the agent at the other end may
        // be a new process, so it is given the app version and both providers once more.
        if (auto helper = self->helper()) {
            const auto& bundle = self->environment_.bundle;
            gearkeeper::GearbaseRemote(helper).initialize(bundle.earlinkAppVersion(), bundle.mmiProvider(),
                                                          bundle.sysProvider());
        }
        // Device events sent while the agent was away are lost: the page reads the bases anew.
        self->main_->async([weak] {
            if (auto self = weak.lock()) self->refreshPageDevices();
        });
    });
    // `main_` is captured on its own, so the handler can post to the queue without first needing
    // the delegate. The log line is written at once, while the alert, being user interface, waits
    // for the main queue.
    connection->setInvalidationHandler([weak, main = main_] {
        if (auto self = weak.lock()) self->log("Helper app `invalidationHandler`", kScope, kInfo);
        main->async([weak] {
            if (auto self = weak.lock()) self->showUnableToLaunchHelperAlert();
        });
    });
    connection->resume();
    // A failed call to the agent is logged here, then handled on the main queue: `gearkeeper` gets
    // the error marked as the loss of the helper agent, and the user gets the alert. `error` is
    // copied into the block, because the reference may not outlive this call.
    auto proxy = connection->remoteObjectProxyWithErrorHandler([weak, main = main_](const ErrorObject& error) {
        if (auto self = weak.lock()) self->log(error, kScope, "Helper app `remoteObjectProxyWithErrorHandler`");
        main->async([weak, error] {
            auto self = weak.lock();
            if (!self) return;
            self->environment_.gearkeeper->resetAllHandlers(
                gearkeeper::withLostPeerPayload(gearkeeper::Peer::helperAgent, error));
            self->showUnableToLaunchHelperAlert();
        });
    });
    {
        // Both members change under one lock, so another thread never sees the new connection with
        // the old proxy.
        std::lock_guard lock(helperMutex_);
        helperConnection_ = connection;
        helper_ = proxy;
    }
    // The new remote is set before the page refresh below, so the page's device requests go to the
    // agent just linked.
    environment_.gearkeeper->configure(std::make_shared<gearkeeper::GearbaseRemote>(proxy));
    proxy->invoke(sharedmodel::kUpdateUISelector);
    log("Helper app launched", kScope, kInfo);
    refreshPageDevices();
}

// Called from the exported object on the connection's queue, hence the hop to the main queue
// before the page is used.
void AppDelegate::deviceServiceDidRestart() {
    main_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->log("Device service restarted", kScope, kInfo);
        // An update the old service ran ended with it: the page is told before it reads the bases.
        if (self->webViewController_) self->webViewController_->callWebHandler("deviceServiceRestarted");
        self->refreshPageDevices();
    });
}

// Unlike a restart, this sends the page no message of its own; the page only reads the devices
// again.
void AppDelegate::deviceServiceUnreachable() {
    main_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->log("Device service cannot be reached", kScope, kInfo);
        self->refreshPageDevices();
    });
}

// Does nothing until `loadWebViewController` has made the controller. At first launch the agent
// may be linked before that, and the refresh is then not needed, because the page has yet to load.
void AppDelegate::refreshPageDevices() {
    if (webViewController_) webViewController_->callWebHandler("refreshDevices");
}

void AppDelegate::loadWebViewController(std::function<void()> completion) {
    webViewController_ = environment_.makeWebViewController();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Set before `view()` is called below, so a load which that call sets off can't finish
    // unnoticed.
    webViewController_->setDidFinishLoading([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        self->showWebView();
        self->log("Web view loaded", kScope, kInfo);
        if (completion) completion();
    });
    (void)webViewController_->view();
}

// ---- navigation and agent events -------------------------------------------------------------

void AppDelegate::goTo(std::string action, std::optional<std::string> payload) {
    // The strings are moved into the block because the caller's arguments may be gone when it
    // runs. Requests are carried out in the order they are queued.
    main_->async([weak = weak_from_this(), action = std::move(action), payload = std::move(payload)] {
        if (auto self = weak.lock()) self->navigate(action, payload);
    });
}

void AppDelegate::navigate(const std::string& action, const std::optional<std::string>& payload) {
    // A request that comes before the page exists is dropped, not kept for later.
    if (!webViewController_) return;
    using sharedmodel::MainAppGoToAction;
    // An unknown action matches neither branch and is ignored, as is a firmware request without a
    // payload.
    const auto matched = sharedmodel::mainAppGoToActionFromRaw(action);
    if (matched == MainAppGoToAction::toolUpdate) {
        webViewController_->loadPage(sharedmodel::rawValue(MainAppGoToAction::toolUpdate));
        log("goToApplicationSettings()", kScope, kInfo);
    } else if (matched == MainAppGoToAction::firmwareUpdate && payload) {
        // The serial is stored before the page is loaded, so the firmware page finds the device
        // already selected.
        environment_.defaults->setSelectedDeviceSerial(*payload);
        webViewController_->loadPage(sharedmodel::rawValue(MainAppGoToAction::firmwareUpdate));
        log("goToFirmwareUpdate()", kScope, kInfo);
    }
}

// Runs once the page has loaded, since `navigate` would drop the action earlier. Without the
// action variable nothing happens; without the payload variable a tool update still works, while a
// firmware update is ignored.
void AppDelegate::handleLaunchEnvironment() {
    if (!environment_.processEnvironment) return;
    const auto variables = environment_.processEnvironment();
    if (variables.empty()) return;
    auto action = variables.find(std::string(sharedmodel::MainAppGoToActionKey));
    if (action == variables.end()) return;
    std::optional<std::string> payload;
    if (auto p = variables.find(std::string(sharedmodel::MainAppGoToActionPayloadKey)); p != variables.end())
        payload = p->second;
    main_->async([weak = weak_from_this(), action = action->second, payload] {
        if (auto self = weak.lock()) self->goTo(action, payload);
    });
}

// ---- window and closing ---------------------------------------------------------------------

void AppDelegate::showWebView() {
    MainWindow* window = firstWindow();
    if (!window) {
        // With no window to fill, the swap is put off: `applicationDidBecomeActive` sees the flag
        // and tries again.
        showsWebViewWhileAppDidBecomeActive_ = true;
        return;
    }
    // Only the splash is replaced, so a repeated call, or a window with other content, changes
    // nothing.
    if (!qobject_cast<SplashViewController*>(window->contentViewController())) return;
    // The geometry is saved and put back because a new content widget may resize the window.
    const QRect frame = window->geometry();
    window->setContentViewController(webViewController_->view());
    window->setGeometry(frame);
    window->repaint();
    webViewController_->setDidFinishLoading({});
    showsWebViewWhileAppDidBecomeActive_ = false;
}

// The user is back: the repeating attention requests end, and a page that had no window to go to
// is shown now.
void AppDelegate::applicationDidBecomeActive() {
    if (userAttentionTimer_) {
        userAttentionTimer_->cancel();
        userAttentionTimer_.reset();
        userAttentionRequestIdentifier_.reset();
    }
    if (showsWebViewWhileAppDidBecomeActive_) showWebView();
}

// Closing is allowed without a window, while something other than the page is shown (such as the
// splash), or when the page's controller agrees. Otherwise the page is asked to confirm and the
// answer for now is no, so a call that returns false has a visible effect.
bool AppDelegate::canCloseApplication() {
    MainWindow* window = firstWindow();
    if (!window) return true;
    QWidget* content = window->contentViewController();
    if (!content || !webViewController_ || content != webViewController_->view()) return true;
    if (webViewController_->shouldTerminateApp()) return true;
    log("`confirmApplicationClosing`", kScope, kInfo);
    webViewController_->callWebHandler("confirmApplicationClosing");
    return false;
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (canCloseApplication()) return TerminateReply::terminateNow;
    // The `hasMainWindow` hook, when set, decides instead of `firstWindow()`. Without a main
    // window the user can't see the page's question, so attention requests start after a delay.
    const bool hasMainWindow = environment_.hasMainWindow ? environment_.hasMainWindow() : firstWindow() != nullptr;
    if (!hasMainWindow) {
        main_->asyncAfter(environment_.attentionStartDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->startUserAttentionTimer();
        });
    }
    return TerminateReply::terminateCancel;
}

void AppDelegate::requestQuit() {
    if (applicationShouldTerminate() == TerminateReply::terminateNow && environment_.terminate)
        environment_.terminate();
}

void AppDelegate::startUserAttentionTimer() {
    // An earlier timer is cancelled first, so repeated quit attempts don't leave several running.
    if (userAttentionTimer_) userAttentionTimer_->cancel();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    userAttentionTimer_ = sharedmodel::repeat(
        [weak] {
            auto self = weak.lock();
            if (!self || !self->environment_.attention) return;
            // The previous request is withdrawn before a new one is made, which keeps at most one
            // open from this timer.
            if (self->userAttentionRequestIdentifier_)
                self->environment_.attention->cancelUserAttentionRequest(*self->userAttentionRequestIdentifier_);
            self->userAttentionRequestIdentifier_ =
                self->environment_.attention->requestUserAttention(UserAttention::kCriticalRequest);
        },
        environment_.attentionInterval, main_);
}

// ---- updater delegate -----------------------------------------------------------------------

std::optional<std::string> AppDelegate::feedURLStringForUpdater(platform::updater::Updater&) {
    return environment_.defaults->toolUpdatesURI();
}

void AppDelegate::updaterDidFindValidUpdate(platform::updater::Updater&, const platform::updater::UpdateItem& item) {
    log("updater(_:didFindValidUpdate:)", kScope, kInfo);
    // Recorded for silent checks as well; only the offer below depends on who asked.
    environment_.defaults->setNewApplicationVersion(item.displayVersionString);
    if (userCheck_ != UserCheck::checking) return;  // a silent check, or the install's own run
    // A user's check goes from `checking` to `none` here, and to `installing` only if the offer is
    // accepted. The `checkForUpdates()` run then finds the update again, and the test above stops
    // it from offering a second time.
    userCheck_ = UserCheck::none;
    if (!environment_.offerUpdate) return;
    environment_.offerUpdate(item.displayVersionString, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->environment_.updater) return;
        self->userCheck_ = UserCheck::installing;
        self->environment_.updater->checkForUpdates();
    });
}

void AppDelegate::updaterDidNotFindUpdate(platform::updater::Updater&) {
    environment_.defaults->resetToolUpdateConfigurations();
    // `exchange` ends the user's check and tells in one step whether there was one; a silent check
    // shows nothing.
    if (std::exchange(userCheck_, UserCheck::none) == UserCheck::none) return;
    showSheetInformation("Korvel is up to date",
                         fmt::format("Version {} is the newest version available.", uiAppVersion(environment_.bundle)));
}

void AppDelegate::updaterDidAbortWithError(platform::updater::Updater&, const ErrorObject& error) {
    // Only an unavailable feed clears the stored update settings; after other errors they stay.
    if (platform::archive::errorIs(error, platform::updater::UpdaterError::feedUnavailable))
        environment_.defaults->resetToolUpdateConfigurations();
    const auto check = std::exchange(userCheck_, UserCheck::none);
    if (check == UserCheck::none) return;
    // The text is used only if it is a string: "Disk is full" gives "Disk is full. Please try
    // again later.", while code 7 without a description gives "error 7. Please try again later."
    const std::string reason = error.userInfo.count("description") && error.userInfo.at("description").is_string()
                                   ? error.userInfo.at("description").get<std::string>()
                                   : fmt::format("error {}", error.code);
    showSheetAlert(
        check == UserCheck::installing ? "Unable to install the Korvel update" : "Unable to check for Korvel updates",
        fmt::format("{}. Please try again later.", reason));
}

void AppDelegate::checkForUpdatesByUser() {
    if (!environment_.updater) return;
    // Set before the check starts, because the updater's callbacks read it to tell a user's check
    // from a silent one.
    userCheck_ = UserCheck::checking;
    environment_.updater->checkForUpdateInformation();
}

// ---- menu actions ---------------------------------------------------------------------------

void AppDelegate::showAboutWindow() {
    if (environment_.showAboutPanel) environment_.showAboutPanel({uiAppVersion(environment_.bundle), ""});
}

void AppDelegate::stopAgentAction() {
    // A returned value is an error, so the alert shows only on failure.
    if (stopAgent(true)) {
        showSheetAlert(localizedString(LocalizationKey::unableToStopAgentWhileDebugTitle),
                       localizedString(LocalizationKey::unableToStopAgentWhileDebugMessage));
    }
}

// Forced, so the agent is stopped even when no update took place. No completion is needed, as
// linking refreshes the page by itself.
void AppDelegate::relaunchAgent() { scheduleAgentRestart(true, {}); }

// Both checks are said on the page, alike: that the check runs, then what came of it
// (or why none could run); no window of their own comes on top of it.
//
// The agent runs its firmware check and answers nothing: the page checks each base
// too and says what it found, or that no update server is set, or that the helper
// does not run.
void AppDelegate::checkForFirmwareUpdates() {
    // The page is told even without an agent, so the user gets an answer in that case too.
    if (auto helper = this->helper()) helper->invoke(sharedmodel::kCheckForFirmwareUpdatesSelector);
    if (webViewController_) webViewController_->callWebHandler("checkForFirmwareUpdates");
}

// The agent answers what came of the configuration check (or that no update server is
// set); without the agent the page is told that the helper does not run.
void AppDelegate::checkForConfigurationUpdates() {
    auto helper = this->helper();
    if (!helper) {
        if (webViewController_)
            webViewController_->callWebHandler(
                "configurationCheckDone",
                {{"result", "failed"}, {"reason", "helper-not-running"}, {"devices", nlohmann::json::array()}});
        return;
    }
    // Sent before the request, so the page hears that the check runs before it hears the result.
    if (webViewController_) webViewController_->callWebHandler("checkForConfigurationUpdates");
    helper->invoke(
        sharedmodel::kCheckForConfigurationUpdatesWithReplySelector, {},
        [weak = weak_from_this(), main = main_](platform::xpc::Values values) {
            auto text = values.string(0);
            // Parsing is told not to throw: malformed text gives a discarded value, and a missing
            // reply gives null. Neither is an object, so both end as "unreadable-answer", as does
            // an object without "result", such as {}.
            auto summary = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
            if (!summary.is_object() || !summary.contains("result"))
                summary = {{"result", "failed"}, {"reason", "unreadable-answer"}, {"devices", nlohmann::json::array()}};
            // The summary is moved to the main queue, where the page controller is used; if the
            // delegate or the page is gone by then, the result is dropped.
            main->async([weak, summary = std::move(summary)] {
                auto self = weak.lock();
                if (self && self->webViewController_)
                    self->webViewController_->callWebHandler("configurationCheckDone", summary);
            });
        });
}

}  // namespace pelmora
