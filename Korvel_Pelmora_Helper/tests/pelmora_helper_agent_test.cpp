// The agent's IPC front against the real socket layer: the main application is
// played by this test process, the shared controller is a real Gearkeeper on a
// recording data source.
#include "Korvel_Pelmora_Helper/PelmoraHelperAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "AgentTestSupport.h"
#include "HelperTestSupport.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/ProcessInfo/ProcessInfo.h"
#include "Platform/Xpc/Listener.h"
#include "support/Fixture.h"

namespace pelmorahelper {
namespace {

using gearbase::DeviceID;
using gearbase::Gearbase;
using gearkeepertest::waitUntil;
using platform::archive::ErrorObject;
using platform::xpc::Nil;
using platform::xpc::ObjectPtr;
using platform::xpc::Values;
using testing::MainAppClient;

class PelmoraHelperAgentTest : public gearkeepertest::GearkeeperFixture {
protected:
    void SetUp() override {
        GearkeeperFixture::SetUp();
        service = testing::uniqueServiceName("agent");
        PelmoraHelperAgent::Options options;
        options.gearkeeper = [keeper = keeper_] { return keeper; };
        options.mainAppExecutable = testing::ownExecutable();
        options.executableOf = [this](pid_t pid) -> std::optional<std::filesystem::path> {
            ++peerChecks;
            if (foreignPeer) return std::filesystem::path("/usr/bin/env");
            return platform::processinfo::executableOf(pid);
        };
        options.defaults = defaults_.get();
        options.trackDevices = [this] { ++reports; };
        options.checkFirmwares = [this] { ++firmwareChecks; };
        options.checkConfigurations = [this](cloudkeeper::ConfigurationCheckCompletion completion) {
            std::lock_guard lock(checkMutex);
            checkCompletion = std::move(completion);
            ++configurationChecks;
        };
        options.processAudio = [this](const gearbase::DeviceUpdateStatusMessage& m) {
            processed.push_back(m.deviceId()->key());
        };
        options.applyShowsInMenuBar = [this](bool shows) { applied.push_back(shows); };
        agent = PelmoraHelperAgent::create(std::move(options));
        keeper_->setDelegate(agent);
        listener = platform::xpc::Listener::forService(service, PelmoraHelperAgent::listenerOptions());
        listener->setDelegate(agent);
        listener->resume();
    }
    void TearDown() override {
        listener->invalidate();
        drainMain();
        GearkeeperFixture::TearDown();
    }

    // A main application that has sent its first message and been admitted.
    std::unique_ptr<MainAppClient> connectedApp() {
        auto app = std::make_unique<MainAppClient>(service);
        auto before = currentConnection();
        app->proxy->invoke("initializeWithVersion:mmiProvider:sysProvider:", {std::string("1.0.0.0"), 1, 2});
        EXPECT_TRUE(waitUntil([&] { return currentConnection() != before; }));
        return app;
    }
    std::shared_ptr<platform::xpc::Connection> currentConnection() {
        std::shared_ptr<platform::xpc::Connection> c;
        onMain([&] { c = agent->connection(); });
        return c;
    }
    // Waits until the agent's main-queue work queued so far has run and the
    // messages it sent had time to arrive (a round trip through the socket).
    void settle(MainAppClient& app) {
        drainMain();
        std::atomic<bool> answered{false};
        const std::size_t before = source_->count();
        app.proxy->invoke("phoneNamesWithCompletion:", {}, [&](Values) { answered = true; });
        ASSERT_TRUE(source_->waitForCalls(before + 1));
        source_->answer<Gearbase::TextsCompletion>(before, std::nullopt, std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return answered.load(); }));
    }

    testing::PrivateRuntime runtime;
    testing::LogCapture logs;
    std::string service;
    std::shared_ptr<PelmoraHelperAgent> agent;
    std::shared_ptr<platform::xpc::Listener> listener;
    std::atomic<bool> foreignPeer{false};
    std::atomic<int> peerChecks{0};
    std::atomic<int> reports{0}, firmwareChecks{0}, configurationChecks{0};
    std::mutex checkMutex;
    cloudkeeper::ConfigurationCheckCompletion checkCompletion;  // the last configuration check's
    std::vector<std::string> processed;                         // main queue
    std::vector<bool> applied;                                  // main queue
};

// The reply carries exactly what the controller delivered: a result, an error, or
// neither, and it comes once.
TEST_F(PelmoraHelperAgentTest, AReplyCarriesExactlyWhatTheControllerDelivered) {
    auto app = connectedApp();
    const ErrorObject failure{"Test", 7, {}};
    struct Case {
        const char* selector;
        Values arguments;
        std::function<void(std::size_t)> answer;
        std::function<void(const Values&)> check;
    };
    const std::vector<Case> cases{
        {"getDeviceIdFromFriendlyNameFrom:completion:",
         {std::string("Headset A")},
         [&](std::size_t i) {
             source_->answer<Gearbase::DeviceIDCompletion>(i, DeviceID::fromSerialNumber(std::string("AAAA")),
                                                           std::nullopt);
         },
         [](const Values& v) {
             ASSERT_EQ(v.size(), 2u);
             ASSERT_TRUE(v.object<DeviceID>(0));
             EXPECT_EQ(v.object<DeviceID>(0)->key(), "AAAA");
             EXPECT_TRUE(v.isNil(1));
         }},
        {"clearRegistrationsFor:completion:",
         {ObjectPtr(DeviceID::fromSerialNumber(std::string("BBBB")))},
         [&](std::size_t i) { source_->answer<Gearbase::ErrorCompletion>(i, failure); },
         [](const Values& v) {
             ASSERT_EQ(v.size(), 1u);
             ASSERT_TRUE(v.error(0));
             EXPECT_EQ(v.error(0)->domain, "Test");
             EXPECT_EQ(v.error(0)->code, 7);
         }},
        {"voicePromptLanguagesFor:completion:",
         {ObjectPtr(DeviceID::fromSerialNumber(std::string("CCCC")))},
         [&](std::size_t i) { source_->answer<Gearbase::IntegersCompletion>(i, std::nullopt, std::nullopt); },
         [](const Values& v) {
             ASSERT_EQ(v.size(), 2u);
             EXPECT_TRUE(v.isNil(0));
             EXPECT_TRUE(v.isNil(1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        std::mutex mutex;
        std::vector<Values> replies;
        const std::size_t before = source_->count();
        app->proxy->invoke(c.selector, c.arguments, [&](Values v) {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(v));
        });
        ASSERT_TRUE(source_->waitForCalls(before + 1));
        {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(replies.empty()) << "the agent never answers on its own";
        }
        c.answer(before);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return !replies.empty();
        }));
        settle(*app);
        std::lock_guard lock(mutex);
        ASSERT_EQ(replies.size(), 1u);
        c.check(replies[0]);
    }
    // The initialize the application sent on connecting reached no data source.
    for (const auto& selector : source_->selectors()) EXPECT_EQ(selector.find("initialize"), std::string::npos);
}

// The application's connection has no thread of its own: the main thread reads it
// and its messages are handled on the main queue, where the requests are relayed.
TEST_F(PelmoraHelperAgentTest, TheApplicationsConnectionRunsOnTheMainQueue) {
    auto app = connectedApp();
    const auto connection = currentConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->queue(), platform::dispatch::mainQueue());
    onMain([&] { EXPECT_TRUE(connection->queue()->isCurrent()); });
    settle(*app);  // a relayed request answered through it
    EXPECT_FALSE(app->invalidated());
}

// An application that sends many requests at once has no more of them relayed
// than its connection's cap of unanswered requests: the rest wait in its socket,
// another application's request is relayed meanwhile, and each answer lets one more in.
TEST_F(PelmoraHelperAgentTest, RelaysNoMoreRequestsThanItMayHaveOutstanding) {
    auto app = connectedApp();
    const std::size_t before = source_->count();
    const std::size_t cap = platform::xpc::ConnectionOptions{}.maxUnansweredRequests;
    constexpr std::size_t kSent = 100;
    std::atomic<std::size_t> answered{0};
    for (std::size_t i = 0; i < kSent; ++i)
        app->proxy->invoke("phoneNamesWithCompletion:", {}, [&](Values) { ++answered; });
    ASSERT_TRUE(source_->waitForCalls(before + cap));
    auto second = connectedApp();
    second->proxy->invoke("phoneNamesWithCompletion:", {}, [&](Values) { ++answered; });
    ASSERT_TRUE(source_->waitForCalls(before + cap + 1));
    EXPECT_EQ(source_->count(), before + cap + 1);
    for (std::size_t i = before; i < before + kSent + 1; ++i) {
        ASSERT_TRUE(source_->waitForCalls(i + 1));
        source_->answer<Gearbase::TextsCompletion>(i, std::nullopt, std::nullopt);
    }
    EXPECT_TRUE(waitUntil([&] { return answered == kSent + 1; }));
}

TEST_F(PelmoraHelperAgentTest, EventsGoOnlyToTheNewestConnection) {
    auto first = connectedApp();
    auto second = connectedApp();
    agent->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromSerialNumber(std::string("K1"))));
    settle(*second);
    settle(*first);
    ASSERT_EQ(second->selectors(), std::vector<std::string>{"deviceDidRemove:"});
    EXPECT_EQ(second->messages()[0].arguments.object<gearbase::USBDeviceEvent>(0)->deviceId()->key(), "K1");
    EXPECT_TRUE(first->selectors().empty());
}

// The device service was started again, or cannot be reached: the newest
// application hears it, to read the bases anew or say so; an earlier one does not.
TEST_F(PelmoraHelperAgentTest, NoticesOfTheDeviceServiceReachTheNewestApplication) {
    struct Case {
        void (PelmoraHelperAgent::*notice)();
        std::string selector;
    };
    for (const Case& c : {Case{&PelmoraHelperAgent::deviceServiceDidRestart, "deviceServiceDidRestart"},
                          Case{&PelmoraHelperAgent::deviceServiceUnreachable, "deviceServiceUnreachable"}}) {
        SCOPED_TRACE(c.selector);
        auto first = connectedApp();
        auto second = connectedApp();
        ((*agent).*c.notice)();
        settle(*second);
        settle(*first);
        EXPECT_EQ(second->selectors(), std::vector<std::string>{c.selector});
        EXPECT_TRUE(first->selectors().empty());
    }
}

// Admission does not wait for the main queue: an application that connects while
// the main queue does not run (stopped as the agent ends, or busy) leaves the
// listener's queue free, and becomes the one that receives the events once the
// main queue runs again.
TEST_F(PelmoraHelperAgentTest, AnApplicationIsAdmittedWithoutWaitingForTheMainQueue) {
    // Holds the main queue until released; shared, since the main queue may still
    // be waking up in it as the test ends.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false, released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    platform::dispatch::mainQueue()->async([gate] {
        std::unique_lock lock(gate->mutex);
        gate->holding = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
    });
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->holding; }));
    }
    struct ReleaseAtEnd {
        std::shared_ptr<Gate> gate;
        ~ReleaseAtEnd() { gate->release(); }
    } releaseAtEnd{gate};

    testing::MainAppClient app(service);
    app.proxy->invoke("initializeWithVersion:mmiProvider:sysProvider:", {std::string("1.0.0.0"), 1, 2});
    ASSERT_TRUE(waitUntil([&] { return peerChecks.load() > 0; }));
    // The admission, which asked for the peer's executable, has ended: the
    // listener's queue runs what comes after it.
    auto listenerFree = std::make_shared<std::atomic<bool>>(false);
    listener->queue()->async([listenerFree] { *listenerFree = true; });
    EXPECT_TRUE(waitUntil([&] { return listenerFree->load(); })) << "the admission waits for the main queue";

    gate->release();
    ASSERT_TRUE(waitUntil([&] { return currentConnection() != nullptr; }));
    agent->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromSerialNumber(std::string("K5"))));
    settle(app);
    EXPECT_EQ(app.selectors(), std::vector<std::string>{"deviceDidInsert:"});
    EXPECT_FALSE(app.invalidated());
}

TEST_F(PelmoraHelperAgentTest, AForeignPeerIsRefusedAndTheStoredProxyStays) {
    auto app = connectedApp();
    const auto admitted = currentConnection();
    foreignPeer = true;
    MainAppClient impostor(service);
    impostor.proxy->invoke("updateUI");
    ASSERT_TRUE(waitUntil([&] { return impostor.invalidated(); }));
    foreignPeer = false;
    EXPECT_EQ(currentConnection(), admitted);
    agent->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromSerialNumber(std::string("K2"))));
    settle(*app);
    EXPECT_EQ(app->selectors(), std::vector<std::string>{"deviceDidInsert:"});
    onMain([&] { EXPECT_TRUE(applied.empty()) << "the impostor's updateUI did nothing"; });
}

TEST_F(PelmoraHelperAgentTest, InsertionsAndMuteRequestsAreHandledWithoutAnApplication) {
    agent->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromSerialNumber(std::string("K3"))));
    agent->updateStatusMessageDidReceive(std::make_shared<gearbase::DeviceUpdateStatusMessage>(
        DeviceID::fromSerialNumber(std::string("K4")), gearbase::DeviceUpdateStatusCommandType::muteOn));
    drainMain();
    EXPECT_EQ(reports.load(), 1);
    onMain([&] { EXPECT_EQ(processed, std::vector<std::string>{"K4"}); });
}

TEST_F(PelmoraHelperAgentTest, ManualChecksNeedAServerAddress) {
    auto app = connectedApp();
    app->proxy->invoke("checkForFirmwareUpdates");
    app->proxy->invoke("checkForConfigurationUpdates");
    settle(*app);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"checkForFirmwareUpdates()", "checkForConfigurationUpdates()"}));
    EXPECT_EQ(firmwareChecks.load() + configurationChecks.load(), 0);

    defaults_->setServerBaseURI("https://updates.example.test/api");
    app->proxy->invoke("checkForFirmwareUpdates");
    app->proxy->invoke("checkForConfigurationUpdates");
    settle(*app);
    EXPECT_EQ(firmwareChecks.load(), 1);
    EXPECT_EQ(configurationChecks.load(), 1);
}

// Korvel › Check for Configuration Updates told the user nothing: the check with a
// reply answers what came of it, and that no update server is set.
TEST_F(PelmoraHelperAgentTest, TheConfigurationCheckWithAReplyAnswersWhatCameOfIt) {
    auto app = connectedApp();
    std::mutex mutex;
    std::vector<std::string> answers;
    auto ask = [&] {
        app->proxy->invoke(sharedmodel::kCheckForConfigurationUpdatesWithReplySelector, {}, [&](Values values) {
            std::lock_guard lock(mutex);
            answers.push_back(values.string(0).value_or("(nil)"));
        });
    };
    auto answerCount = [&] {
        std::lock_guard lock(mutex);
        return answers.size();
    };

    ask();  // no update server set
    ASSERT_TRUE(waitUntil([&] { return answerCount() == 1; }));
    EXPECT_EQ(
        nlohmann::json::parse(answers[0]),
        (nlohmann::json{{"result", "failed"}, {"reason", "no-update-server"}, {"devices", nlohmann::json::array()}}));
    EXPECT_EQ(configurationChecks.load(), 0);

    defaults_->setServerBaseURI("https://updates.example.test/api");
    ask();
    ASSERT_TRUE(waitUntil([&] { return configurationChecks.load() == 1; }));
    cloudkeeper::ConfigurationCheckCompletion completion;
    {
        std::lock_guard lock(checkMutex);
        completion = std::move(checkCompletion);
    }
    ASSERT_TRUE(completion);
    EXPECT_EQ(answerCount(), 1u);  // not before the check ended
    using Summary = cloudkeeper::ConfigurationCheckSummary;
    Summary summary;
    summary.bases = {{"AB12345678", "AB12345678", Summary::Outcome::updated, Summary::Reason::none},
                     {"CD12345678", "CD12345678", Summary::Outcome::failed, Summary::Reason::serverUnreachable}};
    completion(summary);
    ASSERT_TRUE(waitUntil([&] { return answerCount() == 2; }));
    EXPECT_EQ(nlohmann::json::parse(answers[1]), summary.toJSON());
    EXPECT_EQ(nlohmann::json::parse(answers[1])["devices"][1]["reason"], "server-unreachable");

    // Asked without a reply, as before: the check runs, nobody is answered.
    app->proxy->invoke("checkForConfigurationUpdates");
    ASSERT_TRUE(waitUntil([&] { return configurationChecks.load() == 2; }));
    {
        std::lock_guard lock(checkMutex);
        EXPECT_FALSE(checkCompletion);
    }
    EXPECT_EQ(logs.texts(), std::vector<std::string>(3, "checkForConfigurationUpdates()"));
}

TEST_F(PelmoraHelperAgentTest, UpdateUIAppliesTheCurrentSetting) {
    auto app = connectedApp();
    app->proxy->invoke("updateUI");
    settle(*app);
    defaults_->setShowsInMenuBar(false);
    app->proxy->invoke("updateUI");
    settle(*app);
    onMain([&] { EXPECT_EQ(applied, (std::vector<bool>{true, false})); });
}

TEST_F(PelmoraHelperAgentTest, TheAgentHoldsOffAutomaticTerminationWhileItLives) {
    const int before = platform::processinfo::automaticTerminationHolds();
    {
        auto other = PelmoraHelperAgent::create({});
        EXPECT_EQ(platform::processinfo::automaticTerminationHolds(), before + 1);
        EXPECT_NE(other->processInfoUUID(), agent->processInfoUUID());
    }
    EXPECT_EQ(platform::processinfo::automaticTerminationHolds(), before);
}

}  // namespace
}  // namespace pelmorahelper
