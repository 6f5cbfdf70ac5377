/*
 * Runs AppUpdatesChecker against a fake HTTP server, with a real Updater that fetches and verifies
 * a signed feed. A test scripts the feed with publish() or feedFails(), calls check(), and then
 * pumps the loop through runUntil(), since the updater's answers are delivered only there. Results
 * are read from the stored version, the captured notifications, the log lines and the server's
 * request list. Retry timers sit on a manual clock, so a retry starts only when a test advances
 * that clock or runs its next timer.
 */
#include "Korvel_Pelmora_Helper/AppUpdatesChecker.h"
#include "Platform/TestSupport/ChildProcess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "testing/FakeUpdateServer/TestSigning.h"
#include "HelperTestSupport.h"

namespace pelmorahelper {
namespace {

using namespace std::chrono_literals;
using korvel::testing::FakeUpdateServer;
using platform::dispatch::Clock;
using platform::dispatch::Duration;
using platform::dispatch::ManualClock;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::updater::Updater;
using platform::usernotifications::CaptureNotificationCenter;
using testing::drawAt;
using testing::LogCapture;
using testing::ScriptedRandom;
namespace fs = std::filesystem;
namespace kt = korvel::testing;

// Registered during static initialization, so it is in place before any test runs. GoogleTest owns
// the environment, and the pointer must not be deleted.
const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new testing::EnglishEnvironment);

// One path serves the stored address, the scripted answers and the request counts. The feed's
// signature is answered at the same path plus ".sig".
const std::string kFeedPath = FakeUpdateServer::filePath("appcast.xml");

struct TempDir : platform::testsupport::TempDirectory {
    TempDir() : TempDirectory("agent-updates") {}
};

// The agent's main thread is the test's thread: it runs the loop that the updater
// answers on, and a manual clock holds the retry timers.
class AppUpdatesCheckerTest : public ::testing::Test {
protected:
    // Runs before each test body, so a checker made there finds a feed address already set. A test
    // that needs none has to clear it first.
    void SetUp() override {
        fs::create_directory(dir.path() / "Certificates");
        // The certificate must come from the same key that publish() signs with, or the feed and
        // package signatures would not match it.
        kt::writeFile(dir.path() / "Certificates" / "certificate.der", kt::certificateFor(key.get(), "release"));
        defaults.setToolUpdatesURI(server.url(kFeedPath));
        defaults.setUpdateTimeInterval(sharedmodel::NotificationTimeInterval::daily);
    }

    // The options hold raw pointers to the fixture's members and the factory captures `this`, so
    // the checker must not outlive the fixture. Checkers held in a test body's local variable meet
    // that rule.
    std::shared_ptr<AppUpdatesChecker> makeChecker() {
        AppUpdatesChecker::Options options;
        options.makeUpdater = [this] {
            ++updatersMade;
            platform::updater::UpdaterConfiguration configuration;
            configuration.delegateQueue = mainQueue;
            configuration.downloadFolder = dir.path();
            // Replaces the installer with one that only returns a text, so no test can put a
            // package on the machine.
            configuration.installer = [](const fs::path&) -> std::optional<std::string> { return "no installs here"; };
            // 1.0.0 is the running version: publish()'s default of 2.0.0 counts as newer, a
            // published 1.0.0 does not.
            return Updater::create({"1.0.0", dir.path() / "Certificates"}, std::move(configuration));
        };
        options.notificationCenter = notifications;
        options.defaults = &defaults;
        options.random = &random;
        return AppUpdatesChecker::create(std::move(options));
    }

    // Builds a feed with one release. `version` decides whether it is newer, while
    // `displayVersion` is the text that gets stored. Size, hash and signature all describe the
    // three bytes "abc", so they must change together. The arguments go into XML attributes
    // unescaped, so they must not contain quotes, ampersands or angle brackets.
    void publish(const std::string& displayVersion, const std::string& version = "2.0.0") {
        std::string xml = "<updates><release version=\"" + version + "\" displayVersion=\"" + displayVersion +
                          "\"><package url=\"" + server.url(FakeUpdateServer::downloadPath("p.deb")) +
                          "\" size=\"3\" sha256=\"" + kt::sha256Hex("abc") + "\" signature=\"" +
                          kt::signBase64(key.get(), "abc") + "\"/></release></updates>";
        server.answer("GET", kFeedPath, FakeUpdateServer::Answer::with(200, xml, "application/xml"));
        // The signature covers the exact text of `xml`, so both answers have to be set from the
        // same string.
        server.answer("GET", kFeedPath + ".sig",
                      FakeUpdateServer::Answer::with(200, kt::signBase64(key.get(), xml), "text/plain"));
    }
    // Can follow publish() in the same test: the later answer for the feed path is the one the
    // next check gets.
    void feedFails() { server.answer("GET", kFeedPath, FakeUpdateServer::Answer::with(500, "")); }

    // Runs the main loop on this thread until `done` holds (checked between turns).
    bool runUntil(const std::function<bool()>& done) {
        // The limit keeps a condition that never comes true from hanging the test. The loop then
        // stops and the final done() reports false, which fails the caller's ASSERT_TRUE.
        const auto end = Clock::now() + 30s;
        // Posts itself again until it stops the loop. Capturing locals by reference works because
        // run() blocks this function until then, and no further poll is posted after stop().
        std::function<void()> poll = [&] {
            if (done() || Clock::now() > end) loop->stop();
            else loop->postAfter(2ms, poll);
        };
        loop->post(poll);
        loop->run();
        return done();
    }
    std::size_t feedRequests() const { return server.requestsTo(kFeedPath).size(); }

    // The two intervals lead to different behaviour: the daily one notifies and retries, the 60 s
    // one does neither.
    std::shared_ptr<const TimerInfo> daily = std::make_shared<const TimerInfo>(86400, 0, 0);
    std::shared_ptr<const TimerInfo> everyMinute = std::make_shared<const TimerInfo>(60, 0, 0);

    TempDir dir;
    kt::SigningKey key = kt::makeRsaKey();
    FakeUpdateServer server;
    sharedmodel::GroupDefaults defaults{std::make_shared<platform::defaults::MemoryStore>()};
    std::shared_ptr<CaptureNotificationCenter> notifications = std::make_shared<CaptureNotificationCenter>();
    // One draw serves a whole retry policy and not a single retry, so three entries cover three
    // fires.
    ScriptedRandom random{{drawAt(0), drawAt(0), drawAt(0)}};  // first retry delays of 900 s
    ManualClock clock;
    std::shared_ptr<RunLoop> loop = RunLoop::create();
    // Needs `loop` to exist already, so it must stay declared after it; members are initialized in
    // declaration order.
    std::shared_ptr<Queue> mainQueue = Queue::onRunLoop("test.agent.main", loop);
    LogCapture logs;
    int updatersMade = 0;
};

TEST_F(AppUpdatesCheckerTest, FoundUpdateIsStoredAndAnnounced) {
    publish("2.0 (spring)");
    auto checker = makeChecker();
    checker->check(daily);
    // No loop turn follows this wait, so the notification must have been posted no later than the
    // turn that stored the version.
    ASSERT_TRUE(runUntil([&] { return defaults.newApplicationVersion().has_value(); }));
    EXPECT_EQ(defaults.newApplicationVersion(), "2.0 (spring)");
    auto shown = notifications->history();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "A new version of Korvel is available");         // the "...Subtitle" key
    EXPECT_EQ(shown[0].subtitle, "Click to see what is new and install it.");  // the "...AlternativeTitle" key
    EXPECT_EQ(shown[0].soundName, platform::usernotifications::kDefaultSoundName);
    EXPECT_EQ(shown[0].userInfo, (std::map<std::string, std::string>{{"KORVEL_GOTO_ACTION", "toolUpdate"}}));
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[UPDATES][APP_UPDATES] Did fire",
                                                      "[UPDATES][APP_UPDATES] updaterDidFindValidUpdate"}));
    // Compares shared pointers, so the checker must hand back the very object it was given and not
    // an equal copy.
    EXPECT_EQ(checker->timerInfo(), daily);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(AppUpdatesCheckerTest, EveryMinuteStoresTheVersionButNeitherNotifiesNorRetries) {
    publish("2.0");
    auto checker = makeChecker();
    checker->check(everyMinute);
    ASSERT_TRUE(runUntil([&] { return defaults.newApplicationVersion().has_value(); }));
    EXPECT_TRUE(notifications->history().empty());

    feedFails();
    checker->check(everyMinute);
    // The failed feed resets the stored version; no retry follows.
    ASSERT_TRUE(runUntil([&] { return !defaults.newApplicationVersion().has_value(); }));
    EXPECT_EQ(clock.pendingCount(), 0u);
    // A day is far longer than the first retry delay of 900 s, so a hidden retry would show up as
    // a third request.
    clock.advance(24h);
    EXPECT_EQ(feedRequests(), 2u);
    // The first check did find an update, yet its "updaterDidFindValidUpdate" line is absent: with
    // this interval only the fire itself is logged.
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{"[UPDATES][APP_UPDATES] Did fire", "[UPDATES][APP_UPDATES] Did fire"}));
}

TEST_F(AppUpdatesCheckerTest, NoFeedAddressNoCheckNoLog) {
    defaults.setToolUpdatesURI(std::nullopt);
    auto checker = makeChecker();
    checker->check(daily);
    EXPECT_EQ(updatersMade, 0);
    // The address is tested before the timer is remembered, the updater is made or anything is
    // logged, so a refused fire leaves no trace.
    EXPECT_EQ(checker->timerInfo(), nullptr);
    EXPECT_TRUE(logs.lines.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AppUpdatesCheckerTest, NotFoundResetsTheStoredVersion) {
    publish("1.0", "1.0.0");  // the running version: nothing newer
    // Seeds an older find, so that the reset is visible as a change.
    defaults.setNewApplicationVersion("1.9");
    auto checker = makeChecker();
    checker->check(daily);
    ASSERT_TRUE(runUntil([&] { return !defaults.newApplicationVersion().has_value(); }));
    // A feed that was read but offers nothing newer is a completed check, not a failure, so no
    // retry is due.
    EXPECT_EQ(clock.pendingCount(), 0u);
    EXPECT_TRUE(notifications->history().empty());
}

// A failed feed resets the stored version and retries after the standard delays
// (900 s first here), each retry a new silent check; the updater is made once.
TEST_F(AppUpdatesCheckerTest, FailedFeedResetsAndRetriesWithBackOff) {
    feedFails();
    defaults.setNewApplicationVersion("1.9");
    auto checker = makeChecker();
    checker->check(daily);
    // Waits for the timer and not for the cleared version, because the reset comes before the
    // retry is scheduled. Once the timer is there, both can be checked.
    ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; }));
    EXPECT_FALSE(defaults.newApplicationVersion().has_value());
    EXPECT_EQ(clock.nextDelay(), Duration(900s));

    clock.advance(900s);  // the retry's check starts
    ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; }));
    // The delay doubles after each failure: 900 s, then 1800 s, logged below as 15 and 30 minutes.
    EXPECT_EQ(clock.nextDelay(), Duration(1800s));
    EXPECT_EQ(feedRequests(), 2u);
    EXPECT_EQ(updatersMade, 1);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                                "[UPDATES][APP_UPDATES] Did fire",
                                "[UPDATES][APP_UPDATES] Retry will fire after 15 minutes, 0 seconds",
                                "[UPDATES][APP_UPDATES] Retry did fire",
                                "[UPDATES][APP_UPDATES] Retry will fire after 30 minutes, 0 seconds",
                            }));
}

TEST_F(AppUpdatesCheckerTest, AtMostFiveRetriesFollowOneFire) {
    feedFails();
    auto checker = makeChecker();
    checker->check(daily);
    for (int retry = 1; retry <= 5; ++retry) {
        ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; })) << retry;
        // After the fifth retry there is no new timer to wait for, so the clearing of this marker
        // is the only sign that the last failure was handled.
        defaults.setNewApplicationVersion("marker");  // the next failure clears it
        // Runs the next timer whatever its delay, so the loop need not know the growing delays.
        ASSERT_TRUE(clock.runNext());
    }
    // The sixth failure is handled (it resets) and finds the policy used up.
    ASSERT_TRUE(runUntil([&] { return !defaults.newApplicationVersion().has_value(); }));
    EXPECT_EQ(clock.pendingCount(), 0u);
    // One request from the fire plus five from its retries.
    EXPECT_EQ(feedRequests(), 6u);
    std::size_t scheduled = 0;
    for (const auto& text : logs.texts())
        if (text.starts_with("[UPDATES][APP_UPDATES] Retry will fire after")) ++scheduled;
    EXPECT_EQ(scheduled, 5u);
    EXPECT_EQ(logs.texts().back(), "[UPDATES][APP_UPDATES] Retry did fire");
}

// Code 1002 of the update framework's domain resets the stored version before the
// retry; the same code in another domain only retries. (No updater: the delegate
// calls come from the test.)
TEST_F(AppUpdatesCheckerTest, OnlyTheFrameworksFeedFailureResets) {
    AppUpdatesChecker::Options options;
    options.makeUpdater = [] { return std::shared_ptr<Updater>(); };
    options.defaults = &defaults;
    options.random = &random;
    auto checker = AppUpdatesChecker::create(std::move(options));
    checker->check(daily);
    // Only supplies the reference that the delegate calls take; it is never asked to check
    // anything.
    auto updater = Updater::create({"1.0.0", dir.path()});

    defaults.setNewApplicationVersion("1.9");
    checker->updaterDidAbortWithError(*updater, platform::archive::ErrorObject("Elsewhere", 1002));
    EXPECT_EQ(defaults.newApplicationVersion(), "1.9");
    EXPECT_EQ(clock.pendingCount(), 1u);
    EXPECT_EQ(clock.nextDelay(), Duration(900s));

    // Right domain, other code: the version stays, but the policy still moves on one step.
    checker->updaterDidAbortWithError(*updater, platform::archive::ErrorObject("Updater", 1001));
    EXPECT_EQ(defaults.newApplicationVersion(), "1.9");

    checker->updaterDidAbortWithError(*updater, platform::archive::ErrorObject("Updater", 1002));
    EXPECT_FALSE(defaults.newApplicationVersion().has_value());
    EXPECT_EQ(clock.pendingCount(), 1u);  // the same policy moves on, one retry pending
    // Three aborts take the delay from 900 to 1800 to 3600 s. Each replaces the retry still
    // pending, which is why the count stays at 1.
    EXPECT_EQ(clock.nextDelay(), Duration(3600s));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AppUpdatesCheckerTest, AFireCancelsThePendingRetryAndStartsAFreshPolicy) {
    feedFails();
    auto checker = makeChecker();
    checker->check(daily);
    ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; }));
    ASSERT_TRUE(clock.runNext());
    ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; }));
    EXPECT_EQ(clock.nextDelay(), Duration(1800s));

    checker->check(daily);  // the next fire
    // Checked before the loop runs again, so the old retry must be cancelled inside check() itself
    // and not when the new answer arrives.
    EXPECT_EQ(clock.pendingCount(), 0u);
    ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; }));
    EXPECT_EQ(clock.nextDelay(), Duration(900s));  // a fresh policy's first delay
    // Two policies were made, one draw each, although three delays were scheduled.
    EXPECT_EQ(random.used, 2);
    EXPECT_EQ(feedRequests(), 3u);
}

// The retry does not look at the setting: with the feed address gone its check
// still starts, the updater is told no address and aborts, and that is retried.
TEST_F(AppUpdatesCheckerTest, RetryRunsAfterTheFeedAddressWasRemoved) {
    feedFails();
    auto checker = makeChecker();
    checker->check(daily);
    ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; }));
    // Removed while the retry is pending. A new fire would stop at this point without making a
    // request or a log line.
    defaults.setToolUpdatesURI(std::nullopt);
    ASSERT_TRUE(clock.runNext());
    ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; }));
    EXPECT_EQ(clock.nextDelay(), Duration(1800s));
    EXPECT_EQ(feedRequests(), 1u);  // the retry's check had no address to fetch
    EXPECT_EQ(logs.texts().back(), "[UPDATES][APP_UPDATES] Retry will fire after 30 minutes, 0 seconds");
}

TEST_F(AppUpdatesCheckerTest, ARetryFiringAfterTheCheckerWentDoesNothing) {
    feedFails();
    auto checker = makeChecker();
    checker->check(daily);
    ASSERT_TRUE(runUntil([&] { return clock.pendingCount() == 1; }));
    checker.reset();
    // The pending timer must not own the checker. If it did, reset() would leave both alive and
    // the count would still be 1.
    EXPECT_EQ(clock.pendingCount(), 0u);  // the retrier went with the checker
    clock.advance(24h);
    EXPECT_EQ(feedRequests(), 1u);
}

TEST_F(AppUpdatesCheckerTest, NoUpdaterNoCheck) {
    AppUpdatesChecker::Options options;
    options.makeUpdater = [] { return std::shared_ptr<Updater>(); };
    options.defaults = &defaults;
    options.random = &random;
    auto checker = AppUpdatesChecker::create(std::move(options));
    checker->check(daily);
    // The second call shows that a factory without a result can be met again. Neither fire gets as
    // far as logging "Did fire".
    checker->check(daily);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(logs.lines.empty());
}

}  // namespace
}  // namespace pelmorahelper
