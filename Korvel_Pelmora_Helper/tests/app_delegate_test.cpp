// The agent's application delegate with capture doubles of the status bar, the
// workspace and the notification centre, settings in memory, a manual clock on
// the main thread, and the socket layer for the main application's connection.
#include "Korvel_Pelmora_Helper/AppDelegate.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <fstream>

#include "AgentTestSupport.h"
#include "HelperTestSupport.h"
#include "Platform/Dispatch/Timer.h"
#include "Platform/TestSupport/PrivateDaemons.h"
#include "Platform/Workspace/WakeNotifications.h"
#include "SharedModel/Alerts.h"
#include "SharedModel/DeviceAdditions.h"
#include "support/Fixture.h"

namespace pelmorahelper {
namespace {

using gearkeepertest::waitUntil;
using platform::statusbar::CaptureStatusBar;
using platform::usernotifications::CaptureNotificationCenter;
using platform::usernotifications::UserNotification;
using platform::workspace::CaptureWorkspace;
using sharedmodel::MainAppGoToAction;
using testing::drawAt;
using testing::MainAppClient;
using testing::ScriptedRandom;
namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;

// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new testing::EnglishEnvironment);

// The desktop's notification server on a private bus: shows every notification
// and lets the test click it.
class FakeNotificationServer {
public:
    // The connection is declared before the object that is built on it, so the object is also
    // destroyed first.
    explicit FakeNotificationServer(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
          object_(sdbus::createObject(*connection_, "/org/freedesktop/Notifications")) {
        // Answers each call with the next id, counting from 1, and ignores the arguments, the id
        // of a notification to replace included. The handler runs on the connection's event loop
        // thread.
        object_->registerMethod("Notify")
            .onInterface(kInterface)
            .implementedAs([this](const std::string&, std::uint32_t, const std::string&, const std::string&,
                                  const std::string&, const std::vector<std::string>&,
                                  const std::map<std::string, sdbus::Variant>&,
                                  std::int32_t) -> std::uint32_t { return ++shown_; });
        // Accepts the call so that a caller gets a reply, but emits no NotificationClosed signal
        // in turn.
        object_->registerMethod("CloseNotification").onInterface(kInterface).implementedAs([](std::uint32_t) {});
        object_->registerSignal("ActionInvoked").onInterface(kInterface).withParameters<std::uint32_t, std::string>();
        object_->registerSignal("NotificationClosed")
            .onInterface(kInterface)
            .withParameters<std::uint32_t, std::uint32_t>();
        // Methods and signals are declared before this call, and the name is requested after it: a
        // client that finds the name on the bus finds the whole interface behind it.
        object_->finishRegistration();
        connection_->requestName(kInterface);
        // Serves the bus on a thread of the connection's own, so the test can block in waitUntil
        // while calls are answered.
        connection_->enterEventLoopAsync();
    }
    ~FakeNotificationServer() { connection_->leaveEventLoop(); }
    // Emits the signal from the calling thread. "default" is the action key that the desktop
    // notification specification gives to a click on the notification itself. The id has to be one
    // that Notify handed out, as the centre uses it to tell which notification was meant.
    void click(std::uint32_t id) {
        object_->emitSignal("ActionInvoked").onInterface(kInterface).withArguments(id, std::string("default"));
    }

private:
    // Serves as both the bus name and the interface name; for desktop notifications the two are
    // the same.
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::atomic<std::uint32_t> shown_{0};
};

// logind's manager object on a private bus.
class FakeLogind {
public:
    // Opened by address as a session bus connection, although logind lives on the system bus: the
    // test points the system bus address at the same private bus.
    explicit FakeLogind(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
          object_(sdbus::createObject(*connection_, "/org/freedesktop/login1")) {
        object_->registerSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withParameters<bool>();
        object_->finishRegistration();
        connection_->requestName("org.freedesktop.login1");
        connection_->enterEventLoopAsync();
    }
    ~FakeLogind() { connection_->leaveEventLoop(); }
    // logind sends this signal with true before the machine sleeps and with false after it has
    // woken, so false alone plays the wake.
    void wake() {
        object_->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(false);
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

// Builds a delegate from doubles and keeps what its callbacks report. The delegate and the clock
// belong to the main thread, so tests make, use and drop them through onMain, and call drainMain
// before they look at the effects of queued work. The usual order is options, changes to them,
// make, then launch; connectedApp needs a delegate that already listens.
class AppDelegateTest : public gearkeepertest::GearkeeperFixture {
protected:
    void SetUp() override {
        GearkeeperFixture::SetUp();
        // The delegate watches the main application's folder from launch on, so it has to exist
        // first; a missing one is a test case of its own.
        fs::create_directories(mainBundle());
        fs::create_directories(agentBundle());
        // Made before any delegate, so that the delegate's timers follow this clock and fire only
        // when a test calls runDue or advance.
        onMain([&] { clock = std::make_unique<dispatch::ManualClock>(); });
        sharedmodel::setAlertPresenter(alerts);
    }
    void TearDown() override {
        // The delegate goes first, while the clock its timers run on still exists, and both go on
        // the main thread. Its callbacks write to members of this fixture, so it must not outlive
        // them either.
        onMain([&] {
            delegate.reset();
            clock.reset();
        });
        // The presenter is set for the whole process; clearing it keeps later tests from reporting
        // into this fixture's capture.
        sharedmodel::setAlertPresenter(nullptr);
        GearkeeperFixture::TearDown();
    }

    fs::path mainBundle() const { return root.path() / "apps" / "Korvel"; }
    // Lies inside the main application's folder, so whatever holds for that folder, such as being
    // in the Trash, holds for the agent too.
    fs::path agentBundle() const { return root.path() / "apps" / "Korvel" / "Helper"; }

    // Each call gives a fresh set with its own service name, so a test can make a second delegate
    // after dropping the first. The settings and the random source are passed as plain pointers
    // and stay owned by the fixture.
    AppDelegate::Options options() {
        AppDelegate::Options o;
        o.agentBundlePath = agentBundle();
        o.agentBundleIdentifier = testing::uniqueServiceName("agent");
        o.mainApp = {"Korvel_Pelmora", testing::ownExecutable()};
        o.mainAppBundlePath = mainBundle();
        o.earlinkAppVersion = "1.2.3.4";
        o.defaults = defaults_.get();
        o.statusBar = statusBar;
        o.workspace = workspace;
        o.notificationCenter = notifications;
        o.random = &random;
        o.gearkeeper = [keeper = keeper_] { return keeper; };
        // Counts instead of ending anything, since the delegate runs inside the test's own
        // process.
        o.terminate = [this] { ++terminations; };
        o.initializeDialkeeper = [this] { launchSteps.push_back("dialkeeper"); };
        o.initializeSoundkeeper = [this] { launchSteps.push_back("soundkeeper"); };
        o.reactivateDeviceIfNeeded = [this] { ++wakes; };
        // Keeps the fire time from the timer's info: 0.0 stands for a check at the clock's start,
        // before any advance.
        o.checkDeviceFirmwares = [this](std::shared_ptr<const TimerInfo> info) {
            firmwareChecks.push_back(info->fire);
        };
        return o;
    }
    void make(AppDelegate::Options o) {
        onMain([&] { delegate = AppDelegate::create(std::move(o)); });
    }
    // Queues the random draws, then runs both launch steps. The source hands draws out in order
    // and throws when none is left, so draws that a test wants used earlier must be pushed before
    // this call. A draw of 0.5 puts the first update at 300 + 0.5 * 6900 = 3750 s; with raw value
    // 7 the check starts at once and takes no such draw.
    void launch() {
        // The update timer's first fire at launch (between 300 and 7200 s).
        if (defaults_->updateTimeInterval() != static_cast<sharedmodel::NotificationTimeInterval>(7))
            random.push(drawAt(0.5));
        // Each re-armed timer draws its spread part.
        for (int i = 0; i < 20; ++i) random.push(drawAt(0.5));
        // If the first step returns false, the assertion leaves the lambda and the second step is
        // not run.
        onMain([&] {
            ASSERT_TRUE(delegate->applicationWillFinishLaunching());
            delegate->applicationDidFinishLaunching();
        });
    }
    // Connects a client to the delegate's listener and returns once the agent has taken it as its
    // main application. The listener exists only after applicationWillFinishLaunching has returned
    // true. If the wait runs out the test is marked failed, but the client is still returned.
    std::unique_ptr<MainAppClient> connectedApp() {
        auto app = std::make_unique<MainAppClient>(delegate->mainAppListener()->serviceName());
        app->proxy->invoke("initializeWithVersion:mmiProvider:sysProvider:", {std::string("1"), 1, 2});
        // The message crosses a socket, so its arrival can only be polled for; the agent's state
        // is read on the main thread.
        EXPECT_TRUE(waitUntil([&] {
            bool connected = false;
            onMain([&] { connected = delegate->agent()->mainApp() != nullptr; });
            return connected;
        }));
        return app;
    }

    platform::testsupport::TempDirectory root{"agent-delegate"};
    testing::PrivateRuntime runtime;
    testing::LogCapture logs;
    std::shared_ptr<CaptureStatusBar> statusBar = std::make_shared<CaptureStatusBar>();
    std::shared_ptr<CaptureWorkspace> workspace = std::make_shared<CaptureWorkspace>();
    std::shared_ptr<CaptureNotificationCenter> notifications = std::make_shared<CaptureNotificationCenter>();
    std::shared_ptr<sharedmodel::AlertCapture> alerts = std::make_shared<sharedmodel::AlertCapture>();
    ScriptedRandom random;
    std::unique_ptr<dispatch::ManualClock> clock;  // main thread
    std::shared_ptr<AppDelegate> delegate;         // main thread
    // These two counters are atomic because tests read them from their own thread. The plain
    // vectors below have no such protection and are read on the main thread.
    std::atomic<int> terminations{0};
    std::atomic<int> wakes{0};
    std::vector<std::string> launchSteps;  // main thread
    std::vector<double> firmwareChecks;    // main thread
};

TEST_F(AppDelegateTest, TheStatusItemFollowsTheSettingFromLaunchOn) {
    make(options());  // "showsInMenuBar" absent counts as true
    // The item is there as soon as the delegate is created; launch has not run.
    ASSERT_EQ(statusBar->itemsShown(), 1);
    {
        auto item = statusBar->shownItem();
        EXPECT_EQ(item->image, "StatusBarIcon");
        EXPECT_EQ(item->length, 30);
        ASSERT_TRUE(item->menu);
        ASSERT_EQ(item->menu->items.size(), 2u);
    }

    // updateUI while shown builds it anew; with false it is taken out, twice without change.
    onMain([&] { delegate->agent()->updateUI(); });
    drainMain();
    // Two made, one shown: the first at creation, and the one that replaced it on the update.
    EXPECT_EQ(statusBar->itemsMade(), 2);
    EXPECT_EQ(statusBar->itemsShown(), 1);
    defaults_->setShowsInMenuBar(false);
    onMain([&] { delegate->agent()->updateUI(); });
    drainMain();
    onMain([&] { delegate->agent()->updateUI(); });
    drainMain();
    EXPECT_EQ(statusBar->itemsShown(), 0);
    // Still two: neither update with the setting off built an item, and the second had nothing
    // left to remove.
    EXPECT_EQ(statusBar->itemsMade(), 2);

    // A hidden item stays hidden when the agent starts again.
    onMain([&] { delegate.reset(); });
    // The settings object outlives the first delegate, so the new one finds the setting still off.
    make(options());
    EXPECT_EQ(statusBar->itemsMade(), 2);
}

TEST_F(AppDelegateTest, HideFromTheMenuWritesTheSettingAndObserversSeeIt) {
    make(options());
    launch();
    ASSERT_TRUE(statusBar->clickMenuItem(localizedString(kHideMenuTitleKey)));
    // Drained twice, because work that runs in the first pass can queue more: the click writes the
    // setting, and the change then has to reach its observers.
    drainMain();
    drainMain();
    EXPECT_FALSE(defaults_->showsInMenuBar());
    EXPECT_EQ(statusBar->itemsShown(), 0);
    EXPECT_NE(std::find(logs.texts().begin(), logs.texts().end(), "`showsInMenuBar` changed"), logs.texts().end());
    // Written straight to the settings rather than through the menu, so it is the observer alone
    // that brings the item back.
    defaults_->setShowsInMenuBar(true);
    drainMain();
    drainMain();
    EXPECT_EQ(statusBar->itemsShown(), 1);
}

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrderAndStartsTheTimers) {
    defaults_->setUpdateTimeInterval(static_cast<sharedmodel::NotificationTimeInterval>(7));
    defaults_->setServerBaseURI("https://updates.example.test/api");
    auto o = options();
    o.trackDevices = [this] { launchSteps.push_back("track"); };
    o.checkDeviceConfigs = [this] { launchSteps.push_back("configs"); };
    // Pushed before launch adds its own draws, so the configuration timer takes these two first. A
    // draw of 0.0 picks the lower end of the range for the first fire, which is why advancing by
    // 60 s below is just enough.
    random.push(drawAt(0.5));  // configuration spread
    random.push(drawAt(0.0));  // configuration first fire: 60 s
    make(std::move(o));
    launch();
    onMain([&] {
        // Launch only arms the timers; no tracking or configuration step runs until the clock is
        // driven.
        EXPECT_EQ(launchSteps, (std::vector<std::string>{"dialkeeper", "soundkeeper"}));
        ASSERT_TRUE(delegate->updateTimer());
        ASSERT_TRUE(delegate->deviceTrackingTimer());
        ASSERT_TRUE(delegate->deviceConfigsTimer());
        // Fires what is due at the current time without moving the clock on.
        clock->runDue();
        // Raw value 7: the firmware check starts at once; the report too.
        EXPECT_EQ(firmwareChecks, std::vector<double>{0.0});
        EXPECT_EQ(launchSteps.back(), "track");
        clock->advance(std::chrono::seconds(60));
        EXPECT_EQ(launchSteps.back(), "configs");
    });
    const auto texts = logs.texts();
    const std::vector<std::string> prefixes{
        "[UPDATES][FWU_APP_UPDATES] Timer was configured: ", "[UPDATES][TRACKING] Timer was configured: ",
        "[UPDATES][CONFIGS] Timer was configured: "};
    for (const auto& prefix : prefixes) {
        // Counted after the timers have fired, so the line may appear once for each timer at
        // launch and not again for a later round.
        EXPECT_EQ(
            std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }), 1)
            << prefix;
    }
}

TEST_F(AppDelegateTest, TheTrackingTimerReportsAndAnInsertionTracks) {
    auto o = options();
    o.trackDevices = [this] { launchSteps.push_back("track"); };
    o.reportDevices = [this] { launchSteps.push_back("report"); };
    make(std::move(o));
    launch();
    onMain([&] {
        ASSERT_TRUE(delegate->deviceTrackingTimer());
        // The raw value 7 is not needed for this: the tracking timer is due at once with the
        // default interval too.
        clock->runDue();  // the tracking timer fires at once
        EXPECT_EQ(launchSteps.back(), "report");
        // Inserting a device must add a step of its own, as the last one recorded so far is
        // "report".
        delegate->agent()->deviceDidInsert(
            std::make_shared<gearbase::USBDeviceEvent>(gearbase::DeviceID::fromSerialNumber(std::string("K2"))));
    });
    drainMain();
    onMain([&] { EXPECT_EQ(launchSteps.back(), "track"); });
}

TEST_F(AppDelegateTest, AServerAddressChangeResetsTheAdditionsAndChecksAtOnce) {
    make(options());
    launch();
    // Stored before the address changes, so that there is an addition for the change to clear.
    defaults_->setDeviceAddition(sharedmodel::UserDefaultsDevicesAdditionsKey::newFirmwareVersionFP,
                                 sharedmodel::DefaultsValue("2.0"), "K1");
    defaults_->setServerBaseURI("https://updates.example.test/api");
    drainMain();
    drainMain();
    onMain([&] {
        EXPECT_FALSE(
            defaults_->deviceAddition(sharedmodel::UserDefaultsDevicesAdditionsKey::newFirmwareVersionFP, "K1"));
        // The clock has not moved, and launch had put the first check at 3750 s, so a check
        // recorded at 0.0 can only come from the address change.
        clock->runDue();
        EXPECT_EQ(firmwareChecks, std::vector<double>{0.0});
    });
    EXPECT_NE(std::find(logs.texts().begin(), logs.texts().end(), "`serverBaseURI` changed"), logs.texts().end());
}

TEST_F(AppDelegateTest, OpeningFromTheMenuStartsTheApplicationWithActionNone) {
    make(options());
    launch();
    ASSERT_TRUE(statusBar->clickMenuItem(localizedString(kOpenMenuTitleKey)));
    drainMain();
    drainMain();
    auto opens = workspace->opens();
    // Exactly one open, with no payload variable in its environment.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_FALSE(opens[0].wasRunning);
    EXPECT_EQ(opens[0].configuration.environment, (std::map<std::string, std::string>{{"KORVEL_GOTO_ACTION", "none"}}));
    EXPECT_EQ(opens[0].application.executable, testing::ownExecutable());
}

TEST_F(AppDelegateTest, GoToReachesOnlyARunningConnectedApplication) {
    make(options());
    launch();
    // Set without a client connected: the delegate must tell a running application from one it can
    // talk to.
    workspace->setRunning(true);
    // Running, not connected: no page request.
    onMain([&] { delegate->openMainApp(MainAppGoToAction::toolUpdate, std::nullopt); });
    drainMain();
    auto app = connectedApp();
    UserNotification n;
    n.title = "Firmware";
    n.userInfo = {{"KORVEL_GOTO_ACTION", "firmwareUpdate"}, {"KORVEL_GOTO_PAYLOAD", "ABCDEF0123"}};
    // The click below uses the identifier that n holds after delivery.
    ASSERT_TRUE(notifications->deliverNotification(n));
    onMain([&] { ASSERT_TRUE(notifications->click(n.identifier)); });
    drainMain();
    drainMain();
    // Draining covers only the main thread; the message still has to cross the socket to the
    // client.
    ASSERT_TRUE(waitUntil([&] { return !app->messages().empty(); }));
    const auto message = app->messages().at(0);
    EXPECT_EQ(message.selector, "goTo:with:");
    EXPECT_EQ(message.arguments.string(0), "firmwareUpdate");
    EXPECT_EQ(message.arguments.string(1), "ABCDEF0123");
    auto opens = workspace->opens();
    // The call before the connection opened the application as well, so the click's open is the
    // second.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].configuration.environment,
              (std::map<std::string, std::string>{{"KORVEL_GOTO_ACTION", "firmwareUpdate"},
                                                  {"KORVEL_GOTO_PAYLOAD", "ABCDEF0123"}}));
    EXPECT_EQ(notifications->removals(), std::vector<std::uint32_t>{n.identifier});
    // Only the click's page arrived. The toolUpdate request made while nothing was connected was
    // not kept and sent later.
    EXPECT_EQ(app->messages().size(), 1u);
}

TEST_F(AppDelegateTest, NotificationsWithoutAKnownActionAreRemovedAndOpenNothing) {
    make(options());
    launch();
    // One notification with no action at all, and one whose action is not among those the delegate
    // accepts.
    const std::vector<std::map<std::string, std::string>> infos{{}, {{"KORVEL_GOTO_ACTION", "settings"}}};
    for (const auto& info : infos) {
        UserNotification n;
        n.userInfo = info;
        ASSERT_TRUE(notifications->deliverNotification(n));
        onMain([&] { ASSERT_TRUE(notifications->click(n.identifier)); });
        drainMain();
    }
    EXPECT_EQ(notifications->removals().size(), 2u);
    EXPECT_TRUE(workspace->opens().empty());
}

TEST_F(AppDelegateTest, AFailedOpenShowsTheAlert) {
    make(options());
    workspace->setOpenFails(true);
    onMain([&] { delegate->openMainAppFromStatusBar(); });
    drainMain();
    drainMain();
    // The alert arrives through the presenter installed in SetUp; no launch is needed for the
    // status bar's open.
    ASSERT_EQ(alerts->alerts().size(), 1u);
    EXPECT_EQ(alerts->alerts()[0].kind, sharedmodel::AlertCapture::Kind::modal);
    EXPECT_EQ(alerts->alerts()[0].title, localizedString("UnableToOpenPelmoraFromHelperTitle"));
}

TEST_F(AppDelegateTest, AnAgentInTheTrashEndsBeforeItListens) {
    // Both bundles lie under this folder, so the agent counts as being in the Trash.
    workspace->setTrashFolders({root.path() / "apps"});
    make(options());
    onMain([&] { EXPECT_FALSE(delegate->applicationWillFinishLaunching()); });
    EXPECT_EQ(terminations.load(), 1);
    onMain([&] { EXPECT_FALSE(delegate->mainAppListener()); });
    // A folder that only begins with the same letters is not the Trash.
    workspace->setTrashFolders({root.path() / "app"});
    onMain([&] { delegate.reset(); });
    make(options());
    onMain([&] { EXPECT_TRUE(delegate->applicationWillFinishLaunching()); });
}

TEST_F(AppDelegateTest, RenamingOrDeletingTheMainApplicationEndsTheAgent) {
    for (bool rename : {true, false}) {
        SCOPED_TRACE(rename ? "rename" : "delete");
        // The previous round moved the folder away, so each round makes it anew.
        fs::create_directories(mainBundle());
        terminations = 0;
        auto o = options();
        // Puts the agent outside the folder that is moved or deleted, so only the main
        // application's fate is under test.
        o.agentBundlePath = root.path() / "agent";
        make(std::move(o));
        onMain([&] { ASSERT_TRUE(delegate->applicationWillFinishLaunching()); });
        if (rename) fs::rename(mainBundle(), root.path() / "moved");
        else fs::remove_all(mainBundle());
        // The file system reports the change asynchronously, hence the wait.
        ASSERT_TRUE(waitUntil([&] { return terminations.load() == 1; }));
        drainMain();
        // The watch is dropped after the first event, so further events from the same rename or
        // deletion cannot end the agent twice.
        onMain([&] { EXPECT_FALSE(delegate->mainAppEventsObserver()->fileSource); });
        EXPECT_EQ(terminations.load(), 1);
        onMain([&] { delegate.reset(); });
        // Clears the target for the next rename. In the delete round there is nothing there, which
        // remove_all does not treat as an error.
        fs::remove_all(root.path() / "moved");
    }
}

TEST_F(AppDelegateTest, AnUnwatchableBundleIsLoggedAndLaunchGoesOn) {
    auto o = options();
    o.mainAppBundlePath = root.path() / "missing";
    make(std::move(o));
    onMain([&] { EXPECT_TRUE(delegate->applicationWillFinishLaunching()); });
    const auto texts = logs.texts();
    ASSERT_FALSE(texts.empty());
    // Compared by its beginning only, as the path and the reason follow. Launch has returned true
    // all the same.
    EXPECT_EQ(texts.back().rfind("Unable to watch the main application at ", 0), 0u) << texts.back();
}

TEST_F(AppDelegateTest, ANotificationClickOnTheSessionBusOpensTheApplicationWithItsPage) {
    std::string why;
    auto bus = platform::testsupport::PrivateSessionBus::start(&why);
    // Without a bus daemon to start, the test is skipped and not failed.
    if (!bus) GTEST_SKIP() << why;
    FakeNotificationServer server(bus->address());
    platform::usernotifications::DesktopNotificationCenter::Options centerOptions;
    centerOptions.busAddress = bus->address();
    // The real centre replaces the capture double here, so delivery and click both travel over the
    // bus.
    auto center = std::make_shared<platform::usernotifications::DesktopNotificationCenter>(centerOptions);
    auto o = options();
    o.notificationCenter = center;
    make(std::move(o));
    launch();
    UserNotification n;
    n.title = "New firmware";
    n.userInfo = {{"KORVEL_GOTO_ACTION", "firmwareUpdate"}, {"KORVEL_GOTO_PAYLOAD", "ABCDEF0123"}};
    ASSERT_TRUE(center->deliverNotification(n));
    // The signal returns through the server's connection, the bus and the centre, so the open that
    // follows is waited for.
    server.click(n.identifier);
    ASSERT_TRUE(waitUntil([&] { return !workspace->opens().empty(); }));
    EXPECT_EQ(workspace->opens()[0].configuration.environment,
              (std::map<std::string, std::string>{{"KORVEL_GOTO_ACTION", "firmwareUpdate"},
                                                  {"KORVEL_GOTO_PAYLOAD", "ABCDEF0123"}}));
    EXPECT_TRUE(waitUntil([&] { return center->deliveredNotifications().empty(); }));
    // Dropped here and not in TearDown, because the server and the bus are locals that are gone by
    // then.
    onMain([&] { delegate.reset(); });
}

TEST_F(AppDelegateTest, AWakeSignalOnTheSystemBusReachesTheSoftphoneController) {
    std::string why;
    auto bus = platform::testsupport::PrivateSessionBus::start(&why);
    if (!bus) GTEST_SKIP() << why;
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, since the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string previous = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    FakeLogind logind(bus->address());
    auto o = options();
    // The watcher is handed back as an untyped owner: it listens for as long as the returned
    // pointer is held.
    o.observeWake = [](std::function<void()> didWake) -> std::shared_ptr<void> {
        return std::make_shared<platform::workspace::WakeNotifications>(
            platform::workspace::WakeNotifications::Options{}, std::move(didWake));
    };
    make(std::move(o));
    launch();
    // The watcher's match may still be on its way: wake until it is heard.
    EXPECT_TRUE(waitUntil([&] {
        // Repeated on each poll, so several wakes may be heard; the test asks for at least one,
        // not exactly one.
        logind.wake();
        return wakes.load() > 0;
    }));
    // The delegate goes while the private bus still runs, and before the variable gets its earlier
    // value back.
    onMain([&] { delegate.reset(); });
    if (previous.empty()) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
}

}  // namespace
}  // namespace pelmorahelper
