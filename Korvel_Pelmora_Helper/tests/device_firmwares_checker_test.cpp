/*
 * Runs the agent's firmware checker, device tracker and configuration updater against a fake
 * update server and a scripted data source, and judges them by their requests, notifications, log
 * lines and pending retries. The fixture builds the checker; a test adds devices, sets the
 * server's answers, fires the job on the main queue's thread and lets the work settle before it
 * looks. Retry timers sit on a manual clock, so a retry happens when a test runs it and no test
 * waits for real minutes.
 */
#include "Korvel_Pelmora_Helper/DeviceFirmwaresChecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "Cloudkeeper/tests/support/CloudFixture.h"
#include "SharedModel/JSON.h"
#include "Gearbase/GearbaseError.h"
#include "HelperTestSupport.h"

namespace pelmorahelper {
namespace {

using namespace std::chrono_literals;
using cloudtest::DeviceFacts;
using cloudtest::FakeUpdateServer;
using cloudtest::makeDevice;
using platform::dispatch::Duration;
using platform::dispatch::ManualClock;
using platform::usernotifications::CaptureNotificationCenter;
using testing::LogCapture;
using testing::ScriptedRandom;

// The variable exists for its initializer: the environment has to be registered before the tests
// run, and static initialization does that. GoogleTest takes ownership of the pointer, so nothing
// here deletes it. The notification texts expected below are the English ones.
const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new testing::EnglishEnvironment);

const std::string kNewFirmware = R"({"link":"https://f.example/fw.bin","version":"9.0"})";

// Facts not set here keep their defaults, among them the firmware version "1.2" that some tests
// spell out in a path. The model matters beyond its text: answerBase() derives a part of the path
// from its first letter.
DeviceFacts device(std::string key, std::string model = "M55 Base") {
    DeviceFacts facts;
    facts.key = std::move(key);
    facts.modelNameFP = std::move(model);
    return facts;
}

// Compares whole lines, not parts of them, so an expected retry line must carry the exact delay
// text.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The agent's main thread is the fixture's main queue thread; a manual clock on it
// holds the retry timers.
class DeviceFirmwaresCheckerTest : public cloudtest::CloudFixture {
protected:
    // Runs `f` on the main queue's own thread (a `sync` from another thread may run
    // its block on the caller's thread, whose timer loop is not the agent's) and
    // waits for it.
    void onMainThread(const std::function<void()>& f) {
        // The block captures locals by reference, which holds because this call does not return
        // before set_value() has run. Called on the main queue's own thread it would wait forever,
        // as the block could not start.
        std::promise<void> done;
        platform::dispatch::mainQueue()->async([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    void SetUp() override {
        CloudFixture::SetUp();
        // The daily setting is the one under which these tests expect notifications and retries;
        // the every-minute test overrides it.
        defaults_->setUpdateTimeInterval(sharedmodel::NotificationTimeInterval::daily);
        // Made on the main thread, where the retry timers are armed, and before the checker
        // exists, so no retry can be armed on a real clock.
        onMainThread([&] { clock_ = std::make_unique<ManualClock>(); });
        DeviceFirmwaresChecker::Options options;
        options.gearkeeper = keeper_;
        options.cloudkeeper = cloudkeeper;
        options.defaults = defaults_.get();
        options.notificationCenter = notifications;
        options.random = &random;
        checker = DeviceFirmwaresChecker::create(std::move(options));
    }
    void TearDown() override {
        // Work still in flight ends first. Then the checker goes before the clock that holds its
        // timers, and both go before the base fixture takes down the defaults and servers that the
        // checker was given.
        settle();
        onMainThread([&] {
            checker.reset();
            clock_.reset();
        });
        CloudFixture::TearDown();
    }

    // A fire of the update timer with that period, and everything it leads to.
    void fire(double period = 86400) {
        // The default period is one day, 24 * 60 * 60 = 86400 seconds, in line with the daily
        // setting from SetUp().
        onMainThread([&] { checker->start(std::make_shared<const TimerInfo>(period, 0, 0)); });
        settle();
    }
    // Runs the next pending retry and everything it leads to.
    void runNextRetry() {
        onMainThread([&] { clock_->runNext(); });
        settle();
    }
    // Read on the thread that arms and runs the timers, so the number is not taken in the middle
    // of a change.
    std::size_t pendingRetries() {
        std::size_t n = 0;
        onMainThread([&] { n = clock_->pendingCount(); });
        return n;
    }
    std::optional<Duration> nextRetryDelay() {
        std::optional<Duration> d;
        onMainThread([&] { d = clock_->nextDelay(); });
        return d;
    }
    // A retrier and a pending retry are different things: after a successful check the retrier
    // stays while nothing is pending, so tests look at both.
    bool hasRetrier(const std::string& key) {
        bool has = false;
        onMainThread([&] { has = checker->retrier(key) != nullptr; });
        return has;
    }
    void answerBase(const DeviceFacts& facts, int status, std::string body = "{}") {
        // The path must equal the one the checker asks for. "M55 Base" gives "ota" and "D10" gives
        // "usb", and a base's key stands in it twice. Answering the same path again replaces the
        // earlier answer, which is how a test lets a retry succeed.
        server->answer("GET",
                       server->firmwarePath({facts.modelNameFP, facts.modelNameFP.starts_with("M") ? "ota" : "usb",
                                             facts.key, facts.firmwareVersionFP, "IPUI", facts.key}),
                       FakeUpdateServer::Answer::with(status, std::move(body)));
    }
    std::size_t checksOf(const DeviceFacts& facts) const {
        std::size_t n = 0;
        // Matches by substring: a headset's check counts for its base too, since its path holds
        // the base's key, and keys used in one test must not contain each other.
        for (const auto& r : server->requests())
            if (r.path.find("/firmware/") != std::string::npos && r.path.find(facts.key) != std::string::npos) ++n;
        return n;
    }
    std::size_t deviceListRequests() const {
        auto s = dataSourceRequests();
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), "devicesWithCompletion:"));
    }

    LogCapture logs;
    ScriptedRandom random{std::vector<std::uint64_t>(64, 0)};  // every first retry delay 900 s
    std::shared_ptr<CaptureNotificationCenter> notifications = std::make_shared<CaptureNotificationCenter>();
    std::shared_ptr<DeviceFirmwaresChecker> checker;

private:
    // Private, so that tests reach the clock through the helpers above, which go to the main
    // thread first.
    std::unique_ptr<ManualClock> clock_;
};

TEST_F(DeviceFirmwaresCheckerTest, NewFirmwareOfBothPartsGivesTwoNotifications) {
    DeviceFacts facts = device("1111111111");
    // These three facts describe the second part, the headset, which gets a firmware check of its
    // own next to the base's.
    facts.modelNamePP = "Headset X";
    facts.firmwareVersionPP = "3.4";
    facts.registrationKey = "ABCDEF0123";
    addDevice(makeDevice(facts));
    answerBase(facts, 200, kNewFirmware);
    // The third place still holds the base's key; the last one holds the headset's registration
    // key, where a base repeats its own key.
    server->answerJSON(server->firmwarePath({"Headset X", "ota", facts.key, "3.4", "IPUI", "ABCDEF0123"}),
                       kNewFirmware);
    fire();

    auto shown = notifications->history();
    ASSERT_EQ(shown.size(), 2u);
    // Both notifications carry the base's key as payload, the headset's as well.
    const std::map<std::string, std::string> userInfo{{"KORVEL_GOTO_ACTION", "firmwareUpdate"},
                                                      {"KORVEL_GOTO_PAYLOAD", "1111111111"}};
    EXPECT_EQ(shown[0].title, "New firmware available");  // the "...Subtitle" key
    EXPECT_EQ(shown[0].subtitle, "A firmware update for M55 Base is ready to install.");
    EXPECT_EQ(shown[1].subtitle, "A firmware update for Headset X is ready to install.");
    for (const auto& n : shown) {
        EXPECT_EQ(n.soundName, platform::usernotifications::kDefaultSoundName);
        EXPECT_EQ(n.userInfo, userInfo);
    }
    // Comparing the whole log also shows that no retry was announced.
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"[UPDATES][FWU] Did fire"});
    EXPECT_TRUE(hasRetrier(facts.key));  // kept on success
    EXPECT_EQ(pendingRetries(), 0u);
}

TEST_F(DeviceFirmwaresCheckerTest, TheEveryMinuteSettingChecksButNeitherNotifiesNorRetries) {
    defaults_->setUpdateTimeInterval(sharedmodel::NotificationTimeInterval::everyMinute);
    const auto fresh = device("1111111111");
    const auto failing = device("2222222222", "D10");
    addDevice(makeDevice(fresh));
    addDevice(makeDevice(failing));
    answerBase(fresh, 200, kNewFirmware);
    answerBase(failing, 500);
    // The period is derived from the same setting, so timer and defaults agree as they do for the
    // daily fire.
    fire(sharedmodel::asTimeInterval(sharedmodel::NotificationTimeInterval::everyMinute));

    EXPECT_EQ(checksOf(fresh), 1u);
    EXPECT_EQ(checksOf(failing), 1u);
    // One device has new firmware and one fails, so an empty history and no pending retry show
    // that both reactions are suppressed, not that there was no cause for them.
    EXPECT_TRUE(notifications->history().empty());
    EXPECT_EQ(pendingRetries(), 0u);
    EXPECT_TRUE(hasRetrier(fresh.key));
    EXPECT_FALSE(hasRetrier(failing.key));  // lost at once
}

TEST_F(DeviceFirmwaresCheckerTest, AFailedDeviceIsRetriedAfterTheStandardDelayButADeviceNotFoundNever) {
    const auto failing = device("2222222222");
    addDevice(makeDevice(failing));
    answerBase(failing, 500);
    // Listed, but the lookup answers neither record nor error: not found.
    deviceList.push_back(makeDevice(device("3333333333")));
    fire();

    EXPECT_FALSE(hasRetrier("3333333333"));
    EXPECT_TRUE(hasRetrier(failing.key));
    EXPECT_EQ(pendingRetries(), 1u);
    EXPECT_EQ(nextRetryDelay(), Duration(900s));

    // Must come before the retry runs; otherwise the retry would meet the 500 again and arm
    // another one.
    answerBase(failing, 200, kNewFirmware);
    runNextRetry();
    EXPECT_EQ(checksOf(failing), 2u);
    EXPECT_EQ(notifications->history().size(), 1u);
    // "Did fire" appears once: retrying a single device does not start a new pass, unlike a retry
    // of the device list.
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{"[UPDATES][FWU] Did fire",
                                        "[UPDATES][FIMRWARES] Retry will fire after 15 minutes, 0 seconds",
                                        "[UPDATES][FIMRWARES] Retry did fire"}));
}

TEST_F(DeviceFirmwaresCheckerTest, ADeviceThatHasARetrierKeepsItAndEveryListedDeviceIsChecked) {
    const auto first = device("1111111111");
    addDevice(makeDevice(first));
    answerBase(first, 500);
    fire();
    ASSERT_EQ(pendingRetries(), 1u);
    // Kept for comparison with the pointer after the second pass; it is not dereferenced.
    const Retrier* before = nullptr;
    onMainThread([&] { before = checker->retrier(first.key); });

    const auto second = device("2222222222");
    const auto third = device("3333333333");
    addDevice(makeDevice(second));
    addDevice(makeDevice(third));
    // A 304 counts as a successful check with nothing to install: the retrier stays and no retry
    // is armed.
    answerBase(second, 304, "");
    answerBase(third, 304, "");
    // Calls check() and not start(), because start() cancels the retriers of the previous pass and
    // the first device's would not survive.
    onMainThread([&] { checker->check(); });
    settle();

    const Retrier* after = nullptr;
    onMainThread([&] { after = checker->retrier(first.key); });
    EXPECT_EQ(after, before);
    EXPECT_TRUE(hasRetrier(second.key));
    EXPECT_TRUE(hasRetrier(third.key));
    EXPECT_EQ(checksOf(first), 2u);
    EXPECT_EQ(checksOf(second), 1u);
    EXPECT_EQ(checksOf(third), 1u);
    // The first device failed again: its one retrier went on to the next delay.
    EXPECT_EQ(pendingRetries(), 1u);
    // The second delay is twice the first, 2 * 900 = 1800 seconds. A newly made retrier would have
    // begun at 900 again.
    EXPECT_EQ(nextRetryDelay(), Duration(1800s));
}

TEST_F(DeviceFirmwaresCheckerTest, AFailingDeviceListIsRetriedFiveTimesThenThePassEnds) {
    deviceListError = platform::archive::toErrorObject(gearbase::GearbaseError::deviceBusy);
    fire();
    for (int retry = 1; retry <= 5; ++retry) {
        // Exactly one retry may wait before each round; the loop would otherwise run on without
        // showing which round broke.
        ASSERT_EQ(pendingRetries(), 1u) << retry;
        runNextRetry();
    }
    // One request from the fire and five from the retries.
    EXPECT_EQ(deviceListRequests(), 6u);
    EXPECT_EQ(pendingRetries(), 0u);
    auto lines = logs.texts();
    // A list retry runs the whole pass again, so "Did fire" is logged 1 + 5 = 6 times.
    EXPECT_EQ(count(lines, "[UPDATES][FWU] Did fire"), 6u);
    EXPECT_EQ(count(lines, "[UPDATES][APP_UPDATES][DEVICES] Retry did fire"), 5u);
    EXPECT_EQ(lines.at(1), "[UPDATES][APP_UPDATES][DEVICES] Retry will fire after 15 minutes, 0 seconds");
    // Without a list no device is known, so the update server is not asked at all.
    EXPECT_TRUE(server->requests().empty());
}

// A second fire while the first pass's check is still out cancels the first pass's
// retries; the first pass's late result meets no retrier and is dropped.
TEST_F(DeviceFirmwaresCheckerTest, ASecondFireCancelsTheFirstPassAndItsLateResultsAreDropped) {
    const auto failing = device("2222222222");
    addDevice(makeDevice(failing));
    auto gate = std::make_shared<korvel::testing::Gate>();
    auto held = FakeUpdateServer::Answer::with(500, "{}");
    held.gate = gate;
    server->answer("GET", server->firmwarePath({"M55 Base", "ota", failing.key, "1.2", "IPUI", failing.key}), held);
    // Calls start() directly because fire() also settles, and the check cannot finish before the
    // gate opens.
    onMainThread([&] { checker->start(std::make_shared<const TimerInfo>(86400, 0, 0)); });
    ASSERT_TRUE(server->waitForRequests(2));  // the version, then the held check
    ASSERT_TRUE(hasRetrier(failing.key));

    // The second pass stops at its unanswered list request, so the cancelled retrier can be seen
    // missing before a new one takes its place.
    holdDeviceLists = true;
    onMainThread([&] { checker->start(std::make_shared<const TimerInfo>(86400, 0, 0)); });
    EXPECT_FALSE(hasRetrier(failing.key));
    gate->open();  // the first pass's failure arrives now
    settle();
    EXPECT_EQ(pendingRetries(), 0u);
    EXPECT_EQ(count(logs.texts(), "[UPDATES][FIMRWARES] Retry will fire after 15 minutes, 0 seconds"), 0u);

    // The second pass's list arrives: a fresh retrier, a fresh check that fails.
    answerBase(failing, 500);
    // The held list request is the latest recorded call, hence index lists - 1; the assertion
    // keeps that subtraction from wrapping around at zero.
    const auto lists = source_->count();
    ASSERT_GE(lists, 1u);
    source_->answer<gearbase::Gearbase::DevicesCompletion>(lists - 1, std::vector{makeDevice(failing)}, std::nullopt);
    settle();
    EXPECT_TRUE(hasRetrier(failing.key));
    EXPECT_EQ(pendingRetries(), 1u);
    // 900 seconds and not 1800: the dropped failure did not advance the new retrier.
    EXPECT_EQ(nextRetryDelay(), Duration(900s));
    EXPECT_EQ(count(logs.texts(), "[UPDATES][FIMRWARES] Retry will fire after 15 minutes, 0 seconds"), 1u);
}

TEST_F(DeviceFirmwaresCheckerTest, WithoutAServerAddressAFireDoesNothing) {
    const auto failing = device("2222222222");
    addDevice(makeDevice(failing));
    answerBase(failing, 500);
    fire();
    ASSERT_EQ(pendingRetries(), 1u);
    defaults_->setServerBaseURI(std::nullopt);
    // Cleared so that the check below concerns the second fire alone, which must not even log "Did
    // fire".
    logs.lines.clear();
    const auto asked = source_->count();
    // A period other than 86400 shows which fire was taken: timerInfo() must still report the
    // first one's.
    fire(3600);
    EXPECT_EQ(source_->count(), asked);
    EXPECT_TRUE(logs.lines.empty());
    EXPECT_EQ(pendingRetries(), 1u);  // the previous pass's retry stays
    EXPECT_EQ(checker->timerInfo()->timeInterval, 86400);
}

TEST_F(DeviceFirmwaresCheckerTest, TheTrackerReportsOnlyWithAServerAddress) {
    addDevice(makeDevice(device("1111111111")));
    UpdateJobOptions options;
    options.gearkeeper = keeper_;
    options.cloudkeeper = cloudkeeper;
    options.defaults = defaults_.get();
    DeviceTracker tracker(options);
    onMainThread([&] { tracker.fire(); });
    settle();
    EXPECT_EQ(server->requestsTo(server->reportPath({"M55 Base", "1111111111", "1.2", "IPUI", "1111111111"})).size(),
              1u);
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"[UPDATES][TRACKING] Did fire"});

    defaults_->setServerBaseURI(std::nullopt);
    // Leaves out the first fire's report, so an empty list speaks for the second fire.
    server->clearRequests();
    onMainThread([&] { tracker.fire(); });
    settle();
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(logs.texts().size(), 1u);
}

TEST_F(DeviceFirmwaresCheckerTest, TheConfigsUpdaterChecksOnlyWithAServerAddress) {
    // A data source with one base and its (empty) settings.
    const auto base = makeDevice(device("1111111111"));
    // The completion is held in a std::any, so each cast must name the exact type that belongs to
    // its selector or it throws. Other selectors get no answer.
    source_->setResponder([base](gearkeepertest::RecordingGearbase::Call& call) {
        if (call.selector == "devicesWithCompletion:") {
            std::any_cast<gearbase::Gearbase::DevicesCompletion>(call.completion)({base}, std::nullopt);
        } else if (call.selector == "settingsFor:completion:") {
            // Settings made from an empty object hold no checksum, which is why the path below
            // says "no-checksum".
            auto settings = sharedmodel::object<gearbase::DeviceSettings>(sharedmodel::Json::object());
            settings->setDeviceId(gearbase::DeviceID::fromKey(call.deviceKey));
            std::any_cast<gearbase::Gearbase::SettingsCompletion>(call.completion)(settings, std::nullopt);
        }
    });
    UpdateJobOptions options;
    options.gearkeeper = keeper_;
    options.cloudkeeper = cloudkeeper;
    options.defaults = defaults_.get();
    DeviceConfigsUpdater updater(options);
    // The server has nothing new for the base: the check ends without touching it.
    const std::string configs = server->configsPath({"M55 Base", "1111111111", "no-checksum", "IPUI", "1111111111"});
    server->answer("GET", configs, FakeUpdateServer::Answer::with(304, ""));
    auto configRequests = [&] { return server->requestsTo(configs).size(); };
    // The check runs as a chain of operations on the server client's queue.
    auto drainChecks = [&] {
        // Each round waits for the main queue's work and then for the client's queue, since one
        // step of the chain may queue the next on the other side. Ten rounds are a bound that the
        // chain must fit in.
        for (int i = 0; i < 10; ++i) {
            settle();
            cloudkeeper->serverClient()->queue()->sync([] {});
        }
    };
    onMainThread([&] { updater.fire(); });
    drainChecks();
    EXPECT_EQ(configRequests(), 1u);
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"[UPDATES][CONFIGS] Did fire"});

    defaults_->setServerBaseURI(std::nullopt);
    // Settling before the clear keeps late requests of the first fire out of the count.
    settle();
    server->clearRequests();
    onMainThread([&] { updater.fire(); });
    settle();
    EXPECT_EQ(configRequests(), 0u);
    EXPECT_EQ(logs.texts().size(), 1u);
}

}  // namespace
}  // namespace pelmorahelper
