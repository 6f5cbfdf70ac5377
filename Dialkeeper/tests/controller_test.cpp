// The controller and its service connection: the device-event lines and the
// event-12 request (after the device-event delay, at once after a softphone state
// change) through the connection service as its own process on the scripted
// softphone; `initialize` twice at start; the connection's error, invalidation and
// interruption handlers; the queue switch.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Dialkeeper/Dialkeeper.h"
#include "testing/Dialbridge/DialbridgeTestSupport.h"
#include "LogCapture.h"
#include "Platform/Softphone/Driver/SoftphoneDriver.h"
#include "Platform/Xpc/Xpc.h"
#include "SharedModel/DialbridgeXpc.h"
#include "SharedModel/MainAppInfo.h"

namespace dialkeeper {
namespace {

using namespace std::chrono_literals;
using dialbridgetest::kServiceStart;
using dialbridgetest::waitUntil;
using gearbase::DeviceID;
using platform::softphone::SoftphoneDriver;

std::shared_ptr<gearbase::USBDeviceEvent> deviceEvent(const char* key) {
    return std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(std::string(key)));
}

// Runs the main queue on a thread of its own for the test's life.
class MainQueueThread {
public:
    MainQueueThread() : thread_([] { platform::dispatch::runMain(); }) {}
    ~MainQueueThread() {
        platform::dispatch::stopMain();
        thread_.join();
    }
    // Lets every block queued on the main queue so far run.
    void drain() {
        platform::dispatch::mainQueue()->sync([] {});
    }

private:
    std::thread thread_;
};

// The connection service as its own process, on the scripted softphone.
class ControllerWithServiceTest : public ::testing::Test {
protected:
    dialbridgetest::PrivateFolders folders;
    MainQueueThread main;
    std::unique_ptr<SoftphoneDriver> driver;
    std::vector<pid_t> servicePids;

    ControllerWithServiceTest() {
        platform::xpc::setServiceSearchPath({DIALBRIDGE_TEST_SERVICE_DIR});
        ::setenv(platform::softphone::kScriptedSoftphoneVariable, "controller-test", 1);
        driver = std::make_unique<SoftphoneDriver>("controller-test");
        defaults().setIsAvayaEquinoxEnabled(true);
        driver->setConnected(true);
    }
    // The services end with `folders`.
    ~ControllerWithServiceTest() override { platform::xpc::setServiceSearchPath({}); }
    sharedmodel::GroupDefaults& defaults() { return sharedmodel::GroupDefaults::group(); }

    std::shared_ptr<Dialkeeper> makeController(double deviceEventDelay) {
        Dialkeeper::Options options;
        options.serviceName = "DialbridgeTestService";
        options.deviceEventDelay = deviceEventDelay;
        auto dialkeeper = Dialkeeper::create(true, options);
        EXPECT_TRUE(waitUntil([&] { return folders.count("Service accepts connection") >= 1; }, kServiceStart));
        rememberServicePid(*dialkeeper);
        return dialkeeper;
    }
    // The service the controller's connection is linked with, once it is another
    // than the last one remembered: the connection names it a moment after the
    // service has accepted the link and written its state.
    void rememberServicePid(Dialkeeper& dialkeeper) {
        const pid_t last = servicePids.empty() ? 0 : servicePids.back();
        if (pid_t pid = dialbridgetest::linkedServicePid(*dialkeeper.connection(), last)) servicePids.push_back(pid);
    }
    std::size_t requests() {
        std::size_t n = 0;
        for (const auto& e : driver->events())
            if (e.event == platform::softphone::kActiveAudioDevicesRequestEvent && e.uid.empty()) ++n;
        return n;
    }
};

TEST_F(ControllerWithServiceTest, DeviceEventsAskForTheActiveAudioDeviceAfterTheirDelay) {
    constexpr double kDelay = 0.2;
    auto dialkeeper = makeController(kDelay);
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }, kServiceStart));
    testing::LogCapture log;

    for (auto entry : {+[](Dialkeeper& d) { d.deviceDidInsert(deviceEvent("AAAAAAAAAA")); },
                       +[](Dialkeeper& d) { d.deviceDidRemove(deviceEvent("BBBBBBBBBB")); }}) {
        std::size_t before = requests();
        auto start = std::chrono::steady_clock::now();
        entry(*dialkeeper);
        ASSERT_TRUE(driver->waitForEvents(driver->events().size() + 1, 20s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, platform::dispatch::seconds(kDelay));
        EXPECT_EQ(requests(), before + 1);
    }
    EXPECT_EQ(log.count("Device -> Avaya Equinox: `deviceDidInsert`"), 1u);
    EXPECT_EQ(log.count("Device -> Avaya Equinox: `deviceDidRemove`"), 1u);
    EXPECT_EQ(log.count("Send event activeAudioDevicesRequest"), 2u);
    EXPECT_EQ(folders.countOnceAtLeast("Send event activeAudioDevicesRequest", 2u), 2u);
}

TEST_F(ControllerWithServiceTest, ASoftphoneStateChangeAsksAtOnceWhileADeviceEventWaits) {
    auto dialkeeper = makeController(3600.0);  // the device event's work does not come during the test
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }, kServiceStart));
    dialkeeper->deviceDidInsert(deviceEvent("AAAAAAAAAA"));
    driver->raiseStateChanged();  // softphone -> service -> controller
    ASSERT_TRUE(driver->waitForEvents(1, 20s));
    EXPECT_EQ(requests(), 1u);
    // The controller's queue has nothing else to send.
    dialkeeper->queue()->sync([] {});
    EXPECT_EQ(folders.countOnceAtLeast("`avayaEquinoxStateChanged`", 1u), 1u);
    EXPECT_EQ(requests(), 1u);
    // The waiting work keeps the controller until the process ends: its connection
    // must not be interrupted by the service's end and restart it (and log) while
    // the process exits.
    dialkeeper->closeServiceConnection();
}

TEST_F(ControllerWithServiceTest, KillingTheServiceInterruptsAndTheRestartedServiceIsInitializedAgain) {
    auto dialkeeper = makeController(1.0);
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }, kServiceStart));
    ASSERT_EQ(servicePids.size(), 1u);
    ::kill(servicePids[0], SIGKILL);

    // Interrupted: the flag goes false, and `initialize` starts the service again,
    // which makes a new softphone object that finds the softphone connected.
    ASSERT_TRUE(waitUntil([&] { return folders.count("Service initialized") == 2; }, kServiceStart));
    ASSERT_TRUE(waitUntil([&] { return folders.count("Service accepts connection") == 2; }, kServiceStart));
    ASSERT_TRUE(driver->waitForSessions(2, 1, kServiceStart));
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }, kServiceStart));
    // The controller's connection is linked with the new service.
    rememberServicePid(*dialkeeper);
    EXPECT_EQ(servicePids.size(), 2u) << "the connection never linked with another service than the killed one";
}

// The controller writes the flag false when it loses the service before its
// connection links again, so the restarted service's state, written for the new
// link, always comes after it: a held-up main queue (a loaded machine) cannot
// make the loss land last and leave the flag false while the softphone is linked.
TEST_F(ControllerWithServiceTest, TheLossIsWrittenBeforeTheRestartedServiceWritesItsState) {
    auto dialkeeper = makeController(1.0);
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }, kServiceStart));
    ASSERT_EQ(servicePids.size(), 1u);

    std::promise<void> release;
    bool released = false;
    auto releaseMain = [&] {
        if (!std::exchange(released, true)) release.set_value();
    };
    struct Guard {
        std::function<void()> end;
        ~Guard() { end(); }
    } guard{releaseMain};
    platform::dispatch::mainQueue()->async([held = release.get_future().share()] { held.wait(); });

    ::kill(servicePids[0], SIGKILL);
    // The new link's service writes its softphone's state (false at its accept,
    // then true once its softphone object has linked).
    ASSERT_TRUE(waitUntil([&] { return folders.count("Service accepts connection") == 2; }, kServiceStart));
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }, kServiceStart));
    rememberServicePid(*dialkeeper);

    releaseMain();
    main.drain();
    dialkeeper->connection()->queue()->sync([] {});
    EXPECT_TRUE(defaults().isAvayaEquinoxConnected());
}

// A service that cannot be reached or started when the controller first sends
// (here its program is not there yet; on a loaded machine a sanitizer build may as
// well start slower than the connection's launch time-out) is reached later all
// the same: the failed `initialize` is sent again until the service answers, and
// its softphone's state reaches the flag.
TEST_F(ControllerWithServiceTest, AServiceThatCannotBeReachedAtFirstIsReachedByTheRetries) {
    const auto program = folders.root() / "DialbridgeTestService";
    testing::LogCapture log;
    Dialkeeper::Options options;
    options.serviceName = "DialbridgeTestService";
    options.connection.executable = program;
    auto dialkeeper = Dialkeeper::create(true, options);
    ASSERT_TRUE(waitUntil([&] { return log.count("Connection service unreachable: `initialize` again in 1 s") == 1; },
                          kServiceStart));
    EXPECT_FALSE(defaults().isAvayaEquinoxConnected());

    std::filesystem::create_symlink(std::filesystem::path(DIALBRIDGE_TEST_SERVICE_DIR) / "DialbridgeTestService",
                                    program);
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }, kServiceStart));
    EXPECT_EQ(folders.countOnceAtLeast("Service accepts connection", 1u), 1u);
    rememberServicePid(*dialkeeper);
    EXPECT_EQ(servicePids.size(), 1u);
}

// The service played in this process by the IPC double, counting what it hears.
class ControllerConnectionTest : public ::testing::Test {
protected:
    dialbridgetest::PrivateFolders folders;
    MainQueueThread main;
    std::atomic<int> initializes{0};
    // The softphone events the service heard, and the links it holds.
    std::atomic<int> events{0};
    std::mutex linksMutex;
    std::vector<std::shared_ptr<platform::xpc::Connection>> links;
    // The first message each link heard, in the order of the links.
    std::vector<std::string> firstMessages;
    platform::xpc::LoopbackService service{"DialbridgeDouble"};

    std::vector<std::shared_ptr<Dialkeeper>> made;

    ControllerConnectionTest() {
        service.setStartHandler(
            [this](platform::xpc::Listener& listener) { listener.setDelegate(std::make_shared<Accept>(this)); });
    }
    // The connections end, and their handlers (which write the group defaults on
    // the connection's queue) are done, before the process may end.
    ~ControllerConnectionTest() override {
        for (const auto& dialkeeper : made) {
            dialkeeper->closeServiceConnection();
            dialkeeper->connection()->queue()->sync([] {});
        }
    }
    struct Accept : platform::xpc::ListenerDelegate {
        ControllerConnectionTest* test;
        explicit Accept(ControllerConnectionTest* t) : test(t) {}
        bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                       const std::shared_ptr<platform::xpc::Connection>& c) override {
            auto table = std::make_shared<platform::xpc::MethodTable>();
            auto heard = std::make_shared<std::once_flag>();
            auto first = [t = test, heard](const char* selector) {
                std::call_once(*heard, [&] {
                    std::lock_guard lock(t->linksMutex);
                    t->firstMessages.emplace_back(selector);
                });
            };
            table->on("initialize", [t = test, first](platform::xpc::Invocation&) {
                first("initialize");
                ++t->initializes;
            });
            table->on("sendEvent:uid:completion:", [t = test, first](platform::xpc::Invocation& i) {
                first("sendEvent:uid:completion:");
                ++t->events;
                i.reply({platform::xpc::Nil{}});
            });
            c->setExportedInterface(sharedmodel::dialbridgeServiceInterface());
            c->setRemoteObjectInterface(sharedmodel::interfaceForAvayaClient());
            c->setExportedObject(table);
            c->resume();
            std::lock_guard lock(test->linksMutex);
            test->links.push_back(c);
            return true;
        }
    };
    sharedmodel::GroupDefaults& defaults() { return sharedmodel::GroupDefaults::group(); }
    std::shared_ptr<Dialkeeper> make(const std::string& name, double retryDelay = 1.0) {
        Dialkeeper::Options options;
        options.serviceName = name;
        options.serviceRetryDelay = retryDelay;
        options.maxServiceRetryDelay = 4 * retryDelay;
        made.push_back(Dialkeeper::create(true, options));
        return made.back();
    }
    std::shared_ptr<platform::xpc::Connection> lastLink() {
        std::lock_guard lock(linksMutex);
        return links.empty() ? nullptr : links.back();
    }
};

TEST_F(ControllerConnectionTest, TheServiceHearsInitializeTwiceAtStart) {
    auto dialkeeper = make("DialbridgeDouble");
    dialkeeper->initialize();  // the agent's launch call
    ASSERT_TRUE(waitUntil([&] { return initializes == 2; }));
    EXPECT_EQ(service.acceptedConnections(), 1);
}

TEST_F(ControllerConnectionTest, AProxyErrorClearsTheConnectedFlag) {
    auto dialkeeper = make("");  // no service name: nothing answers
    dialkeeper->connection()->queue()->sync([] {});
    main.drain();
    defaults().setIsAvayaEquinoxConnected(true);
    // The softphone's state request fails for want of a service.
    dialkeeper->avayaEquinoxStateChanged();
    ASSERT_TRUE(waitUntil([&] { return !defaults().isAvayaEquinoxConnected(); }));
}

TEST_F(ControllerConnectionTest, AnInitializeThatReachesNoServiceClearsTheConnectedFlag) {
    defaults().setIsAvayaEquinoxConnected(true);
    // No service name: the initialize of the construction, a one-way message, is
    // all that is sent, and it fails.
    auto dialkeeper = make("");
    ASSERT_TRUE(waitUntil([&] { return !defaults().isAvayaEquinoxConnected(); }));
    EXPECT_FALSE(dialkeeper->connection()->isInvalidated());
}

// The service refuses the controller's link (it is full, say): from the first
// one, or after it closed a link that held, for a newcomer. The flag goes false;
// new connections are made, refused too, until the service takes one: that one
// begins with `initialize`, and the service's callbacks reach the controller
// again (its state change makes the controller ask for the active audio device).
TEST_F(ControllerConnectionTest, ALinkTheServiceEndsOrRefusesIsMadeAgainUntilOneHolds) {
    for (bool heldFirst : {false, true}) {
        SCOPED_TRACE(heldFirst ? "a held link closed by the service" : "refused from the first link");
        testing::LogCapture log;
        const int initializesBefore = initializes;
        std::shared_ptr<platform::xpc::Connection> closed;
        if (heldFirst) {
            auto dialkeeper = make("DialbridgeDouble", 0.01);
            ASSERT_TRUE(waitUntil([&] { return initializes == initializesBefore + 1; }));
            closed = dialkeeper->connection();
            service.setRefusesConnections(true);
            defaults().setIsAvayaEquinoxConnected(true);
            // The service closes the link: the controller's next try is refused.
            lastLink()->invalidate();
        } else {
            service.setRefusesConnections(true);
            defaults().setIsAvayaEquinoxConnected(true);
            closed = make("DialbridgeDouble", 0.01)->connection();
        }
        auto dialkeeper = made.back();
        ASSERT_TRUE(waitUntil([&] { return !defaults().isAvayaEquinoxConnected(); }));
        ASSERT_TRUE(waitUntil([&] { return closed->isInvalidated(); }));
        // Tried again and again: each try is a connection of its own.
        ASSERT_TRUE(waitUntil([&] { return dialkeeper->connection() != closed; }));
        const auto refused = dialkeeper->connection();
        ASSERT_TRUE(waitUntil([&] { return refused->isInvalidated() && dialkeeper->connection() != refused; }));
        const int accepted = service.acceptedConnections();

        service.setRefusesConnections(false);
        ASSERT_TRUE(waitUntil([&] { return service.acceptedConnections() == accepted + 1; }));
        ASSERT_TRUE(waitUntil([&] { return initializes == initializesBefore + (heldFirst ? 2 : 1); }));
        const int eventsBefore = events;
        auto link = lastLink();
        link->remoteObjectProxy()->invoke("avayaEquinoxStateChanged");
        ASSERT_TRUE(waitUntil([&] { return events == eventsBefore + 1; }));
        EXPECT_FALSE(dialkeeper->connection()->isInvalidated());
        // Several tries failed; the failure and the end of it were said once each.
        ASSERT_TRUE(waitUntil([&] { return log.count("Connection service answers again") == 1; }));
        std::size_t failures = 0;
        for (const auto& line : log.lines()) {
            if (line.rfind("Connection service ended the link", 0) == 0 ||
                line.rfind("Connection service unreachable", 0) == 0)
                ++failures;
        }
        EXPECT_EQ(failures, 1u);
        dialkeeper->closeServiceConnection();
    }
}

// Every new connection begins with `initialize`: another thread that sends on the
// controller's service as soon as a new connection is there is heard after it.
TEST_F(ControllerConnectionTest, EveryNewConnectionBeginsWithInitializeWhateverElseIsSent) {
    auto dialkeeper = make("DialbridgeDouble", 0.001);
    ASSERT_TRUE(waitUntil([&] { return initializes == 1; }));
    // Sends as soon as the controller's service is a new one; stopped and joined
    // however the test ends.
    struct Sender {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Sender() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } sender;
    sender.thread = std::thread([&] {
        auto seen = dialkeeper->service();
        while (!sender.stop) {
            auto service = dialkeeper->service();
            if (service == seen) continue;
            seen = service;
            service->sendEvent(1, "sender", [](auto) {});
        }
    });
    constexpr int kLinks = 50;
    for (int i = 1; i <= kLinks; ++i) {
        // The connection ends for good: the controller makes a new one.
        std::shared_ptr<platform::xpc::Connection> current;
        ASSERT_TRUE(waitUntil([&] {
            current = dialkeeper->connection();
            return current && !current->isInvalidated();
        })) << "no new connection after link "
            << i - 1;
        current->invalidate();
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(linksMutex);
            return firstMessages.size() == static_cast<std::size_t>(i + 1);
        })) << "no message came on new link "
            << i;
    }
    std::lock_guard lock(linksMutex);
    EXPECT_EQ(firstMessages, std::vector<std::string>(kLinks + 1, "initialize"));
}

TEST_F(ControllerConnectionTest, WithoutItsServiceTheControllerSendsNothingAndWritesNoFlag) {
    defaults().setIsAvayaEquinoxConnected(true);
    auto dialkeeper = Dialkeeper::create(false);
    EXPECT_EQ(dialkeeper->connection(), nullptr);
    EXPECT_EQ(dialkeeper->service(), nullptr);
    dialkeeper->initialize();
    dialkeeper->avayaEquinoxStateChanged();
    dialkeeper->queue()->sync([] {});
    main.drain();
    EXPECT_TRUE(defaults().isAvayaEquinoxConnected());
    EXPECT_EQ(initializes.load(), 0);
}

TEST(ControllerGearkeeperTest, TheOwnDeviceModelControllerIsMadeOnceWithTheSoftphoneNameAndTheBundlesProviders) {
    struct Made {
        std::string name;
        std::int64_t mmi, sys;
    };
    std::vector<Made> made;
    Dialkeeper::Options options;
    options.makeGearkeeper = [&](const std::string& name, std::int64_t mmi, std::int64_t sys) {
        made.push_back({name, mmi, sys});
        return std::shared_ptr<gearkeeper::Gearkeeper>();  // no device service here
    };
    auto dialkeeper = Dialkeeper::create(false, options);
    EXPECT_TRUE(made.empty());  // made on first use
    EXPECT_EQ(dialkeeper->gearkeeper(), nullptr);
    EXPECT_EQ(dialkeeper->gearkeeper(), nullptr);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].name, "Avaya Equinox");
    const auto& bundle = sharedmodel::MainAppBundle::mainAppBundle();
    EXPECT_EQ(made[0].mmi, bundle.mmiProvider());
    EXPECT_EQ(made[0].sys, bundle.sysProvider());
    EXPECT_NE(bundle.mmiProvider(), 0);  // the build tree's information file was found
}

TEST(ControllerGearkeeperTest, WithoutAMakerTheControllerMakesAGearkeeperOfItsOwn) {
    auto dialkeeper = Dialkeeper::create(false);
    auto keeper = dialkeeper->gearkeeper();
    ASSERT_NE(keeper, nullptr);
    EXPECT_EQ(keeper->softphoneName(), "Avaya Equinox");
    EXPECT_EQ(dialkeeper->gearkeeper(), keeper);
}

// Its own device-service link ends with the controller: the instance goes with it
// instead of trying the service again for the rest of the process (one of an
// earlier test read the environment a later test was setting).
TEST(ControllerGearkeeperTest, ItsOwnGearkeepersLinkEndsWithTheController) {
    auto dialkeeper = Dialkeeper::create(false);
    auto keeper = dialkeeper->gearkeeper();
    ASSERT_NE(keeper, nullptr);
    const auto link = keeper->connection();
    ASSERT_NE(link, nullptr);
    std::weak_ptr<gearkeeper::Gearkeeper> gone = keeper;
    keeper.reset();
    dialkeeper.reset();
    EXPECT_TRUE(link->isInvalidated());
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); }, 10s)) << "the controller's own instance lives on";
}

TEST(ControllerQueueTest, DeviceEventLinesAndTheQueueSwitch) {
    MainQueueThread main;
    testing::LogCapture log;
    auto dialkeeper = Dialkeeper::create(false);
    auto headset = DeviceID::fromKey(std::string("AAAAAAAAAA"));

    dialkeeper->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
        headset, gearbase::ConfigMessageType::batteryChargeStatusUpdate));
    dialkeeper->deviceStatusDidChange(nullptr);
    dialkeeper->updateStatusMessageDidReceive(nullptr);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Device -> Avaya Equinox: Config message - batteryChargeStatusUpdate",
                                        "Device -> Avaya Equinox: `deviceStatusDidChange`"}));

    // On the queue, the work runs after the entry point has returned.
    log.clear();
    dialkeeper->callControlMessageDidReceive(std::make_shared<gearbase::DeviceCallControlMessage>(
        headset, gearbase::HeadsetEventType::commandAccepted, gearbase::HeadsetCommandType::ringOn));
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 6; }));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Device -> Avaya Equinox: Control message - commandAccepted RingOn",
                                        "`callControlMessageDidReceive` - 1", "`callControlMessageDidReceive` - 4",
                                        "`callControlMessageDidReceive` - 2", "`callControlMessage` - 1",
                                        "`callControlMessageDidReceive` - 3"}));

    // Without the queue every entry point runs its work at once, delay or not.
    dialkeeper->setShouldUseQueue(false);
    log.clear();
    dialkeeper->callControlMessageDidReceive(std::make_shared<gearbase::DeviceCallControlMessage>(
        headset, gearbase::HeadsetEventType::commandRejected, gearbase::HeadsetCommandType::hookOff));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Device -> Avaya Equinox: Control message - commandRejected HookOff",
                                        "`callControlMessageDidReceive` - 1", "`callControlMessageDidReceive` - 2",
                                        "`callControlMessage` - 1", "`callControlMessageDidReceive` - 3",
                                        "`callControlMessageDidReceive` - 4"}));
    log.clear();
    dialkeeper->deviceDidInsert(deviceEvent("AAAAAAAAAA"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Device -> Avaya Equinox: `deviceDidInsert`",
                                                     "Send event activeAudioDevicesRequest"}));
    std::thread::id ranOn;
    dialkeeper->perform(5.0, [&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// A base answers a ping every few seconds while it is plugged in: the controller
// logs an answer once, and again only when it changes or the base came back.
TEST(ControllerQueueTest, PingAnswersAreLoggedWhenTheyChange) {
    MainQueueThread main;
    testing::LogCapture log;
    auto dialkeeper = Dialkeeper::create(false);
    dialkeeper->setShouldUseQueue(false);
    using gearbase::HeadsetEventType;
    auto answer = [&](const char* key, HeadsetEventType event) {
        dialkeeper->callControlMessageDidReceive(std::make_shared<gearbase::DeviceCallControlMessage>(
            DeviceID::fromKey(std::string(key)), event, std::nullopt));
    };
    auto received = [&](const char* text) {
        return log.count("Device -> Avaya Equinox: Control message - " + std::string(text));
    };
    const std::vector<std::string> handling{"`callControlMessageDidReceive` - 1", "`callControlMessageDidReceive` - 2",
                                            "`callControlMessage` - 1", "`callControlMessageDidReceive` - 3",
                                            "`callControlMessageDidReceive` - 4"};

    answer("AAAAAAAAAA", HeadsetEventType::commandAccepted);
    std::vector<std::string> once{"Device -> Avaya Equinox: Control message - commandAccepted "};
    once.insert(once.end(), handling.begin(), handling.end());
    EXPECT_EQ(log.lines(), once);
    // The next pings, of this base, answered alike: not a line.
    for (int ping = 0; ping < 5; ++ping) answer("AAAAAAAAAA", HeadsetEventType::commandAccepted);
    EXPECT_EQ(log.lines(), once);

    // Another base's first answer, and a change of answer, are logged.
    answer("BBBBBBBBBB", HeadsetEventType::commandAccepted);
    answer("AAAAAAAAAA", HeadsetEventType::commandRejected);
    answer("AAAAAAAAAA", HeadsetEventType::commandRejected);
    answer("AAAAAAAAAA", HeadsetEventType::commandAccepted);
    EXPECT_EQ(received("commandAccepted "), 3u);
    EXPECT_EQ(received("commandRejected "), 1u);

    // Answers to commands are not pings: each is logged.
    for (int i = 0; i < 2; ++i)
        dialkeeper->callControlMessageDidReceive(std::make_shared<gearbase::DeviceCallControlMessage>(
            DeviceID::fromKey(std::string("AAAAAAAAAA")), HeadsetEventType::commandAccepted,
            gearbase::HeadsetCommandType::ringOn));
    EXPECT_EQ(received("commandAccepted RingOn"), 2u);

    // A base is announced after its first answer: that changes nothing. A base
    // pulled and plugged in again has its first answer logged again; the other
    // base's is still known.
    dialkeeper->deviceDidInsert(deviceEvent("BBBBBBBBBB"));
    dialkeeper->deviceDidRemove(deviceEvent("AAAAAAAAAA"));
    dialkeeper->deviceDidInsert(deviceEvent("AAAAAAAAAA"));
    log.clear();
    answer("AAAAAAAAAA", HeadsetEventType::commandAccepted);
    answer("BBBBBBBBBB", HeadsetEventType::commandAccepted);
    EXPECT_EQ(log.lines(), once);
}

}  // namespace
}  // namespace dialkeeper
