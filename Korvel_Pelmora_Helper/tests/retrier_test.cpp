/*
 * Checks the delay sequence of RetryInfo on its own, then the Retrier that turns those delays into
 * timers. The Retrier tests share a fixture with a manual clock, so hours pass through advance()
 * instead of real waiting. Each retry() takes the next delay from the policy, logs it and
 * schedules the action once; a further run needs another retry() by the action's owner. The policy
 * object carries the progress from call to call, so the expected times follow from the doubled
 * delays.
 */
#include "Korvel_Pelmora_Helper/Retrier.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "HelperTestSupport.h"

namespace pelmorahelper {
namespace {

using namespace std::chrono_literals;
using platform::dispatch::Duration;
using platform::dispatch::ManualClock;
using testing::defaultsWithInterval;
using testing::drawAt;
using testing::LogCapture;
using testing::ScriptedRandom;

// The expected log texts contain English duration words. Registering during static initialization
// puts the environment in place before the first test runs; GoogleTest takes ownership of the
// object.
const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new testing::EnglishEnvironment);

// Drains the policy: the info is used up afterwards. The loop ends only because nextDelay()
// returns nullopt at the retry limit.
std::vector<double> allDelays(RetryInfo& info) {
    std::vector<double> out;
    while (auto d = info.nextDelay()) out.push_back(*d);
    return out;
}

TEST(RetryInfo, DoublesUpToTheCapForTheAllowedRetries) {
    struct Case {
        double first, cap;
        int count;
        std::vector<double> delays;
    };
    // 1800 doubled four times lands exactly on the cap of 28800. With a cap of 3000 the third
    // delay would be 4000, is cut to 3000 and stays there. A count of 0 or below gives no delay at
    // all.
    const Case cases[] = {
        {1000, 28800, 5, {1000, 2000, 4000, 8000, 16000}},
        {1800, 28800, 5, {1800, 3600, 7200, 14400, 28800}},
        {1000, 3000, 5, {1000, 2000, 3000, 3000, 3000}},
        {1000, 28800, 0, {}},
        {1000, 28800, -1, {}},
    };
    for (const auto& c : cases) {
        RetryInfo info(c.first, c.cap, c.count);
        EXPECT_EQ(allDelays(info), c.delays) << c.first << " " << c.cap << " " << c.count;
        // Counts the delays handed out, so a limit of -1 leaves it at 0. This relies on
        // allDelays() having drained the info just before.
        EXPECT_EQ(info.retriesCount, static_cast<int>(c.delays.size()));
        EXPECT_EQ(info.nextDelay(), std::nullopt);  // used up for good
    }
}

TEST(RetryInfo, StandardPolicy) {
    auto daily = defaultsWithInterval(2);
    ScriptedRandom random({drawAt(0.5)});
    // The half-way draw gives 1350, and the sequence doubles from there. The fifth delay, 1350 *
    // 16 = 21600, is still below the cap, so none is cut.
    auto info = RetryInfo::standard(*daily, random);
    EXPECT_EQ(info->firstDelay, 1350);
    EXPECT_EQ(info->currentDelay, 1350);
    EXPECT_EQ(info->maxDelay, 28800);
    EXPECT_EQ(info->maxRetryCount, 5);
    EXPECT_EQ(info->retriesCount, 0);
    EXPECT_EQ(allDelays(*info), (std::vector<double>{1350, 2700, 5400, 10800, 21600}));

    auto everyMinute = defaultsWithInterval(7);
    ScriptedRandom none;  // draws nothing
    // The every-minute setting still yields a policy object, not null, but one that allows no
    // retries.
    auto off = RetryInfo::standard(*everyMinute, none);
    EXPECT_EQ(off->maxRetryCount, 0);
    EXPECT_EQ(off->nextDelay(), std::nullopt);
}

// The clock and the log capture are never handed to a Retrier; they work by existing, so they must
// be built before it. As fixture members they also outlive the retriers local to a test body.
struct RetrierTest : ::testing::Test {
    ManualClock clock;
    LogCapture logs;
    int runs = 0;
    std::function<void()> action = [this] { ++runs; };
};

TEST_F(RetrierTest, LogsAndRunsTheActionAfterEachDelay) {
    Retrier retrier(std::make_shared<RetryInfo>(1000, 28800, 5));
    retrier.retry("[UPDATES][APP_UPDATES]", action);
    EXPECT_TRUE(retrier.isPending());
    EXPECT_EQ(clock.nextDelay(), Duration(1000s));
    // One second short of the delay, to show that the action does not run early.
    clock.advance(999s);
    EXPECT_EQ(runs, 0);
    clock.advance(1s);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(retrier.isPending());

    // The action failed again: its owner retries, which doubles the delay.
    retrier.retry("[UPDATES][APP_UPDATES]", action);
    EXPECT_EQ(clock.nextDelay(), Duration(2000s));
    clock.advance(2000s);
    EXPECT_EQ(runs, 2);
    // 1000 s is 16 * 60 + 40 and 2000 s is 33 * 60 + 20. Each retry gives one line when scheduled
    // and one when it fires.
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                                "[UPDATES][APP_UPDATES] Retry will fire after 16 minutes, 40 seconds",
                                "[UPDATES][APP_UPDATES] Retry did fire",
                                "[UPDATES][APP_UPDATES] Retry will fire after 33 minutes, 20 seconds",
                                "[UPDATES][APP_UPDATES] Retry did fire",
                            }));
    for (const auto& line : logs.lines) EXPECT_EQ(line.first, 3);
}

TEST_F(RetrierTest, ActionThatRetriesItselfRunsFiveTimesThenStops) {
    Retrier retrier(std::make_shared<RetryInfo>(1800, 28800, 5));
    std::vector<Duration> fires;
    // Captures itself by reference to pass itself on again, which needs a named std::function; a
    // lambda declared with auto could not refer to itself in its initializer.
    std::function<void()> failing = [&] {
        fires.push_back(clock.now());
        retrier.retry("[UPDATES][FIMRWARES]", failing);
    };
    retrier.retry("[UPDATES][FIMRWARES]", failing);
    clock.advance(24h);
    // Running sums of the delays 1800, 3600, 7200, 14400 and 28800: 1800 + 3600 = 5400, and so on
    // up to 27000 + 28800 = 55800, well within the 86400 s advanced.
    EXPECT_EQ(fires, (std::vector<Duration>{1800s, 5400s, 12600s, 27000s, 55800s}));
    EXPECT_FALSE(retrier.isPending());
    EXPECT_EQ(clock.pendingCount(), 0u);
    // Five retries log two lines each. The sixth retry(), made from inside the fifth run, finds
    // the policy used up and adds nothing, so the last line is a "did fire".
    EXPECT_EQ(logs.texts().size(), 10u);
    EXPECT_EQ(logs.texts().back(), "[UPDATES][FIMRWARES] Retry did fire");
    EXPECT_EQ(logs.texts()[8], "[UPDATES][FIMRWARES] Retry will fire after 8 hours, 0 minutes, 0 seconds");
}

TEST_F(RetrierTest, UsedUpOrEmptyPolicyNeitherSchedulesNorLogs) {
    auto everyMinute = defaultsWithInterval(7);
    ScriptedRandom random;
    Retrier retrier(RetryInfo::standard(*everyMinute, random));
    // The policy allows zero retries, so the first call is already in the state that others reach
    // after their last delay.
    retrier.retry("[UPDATES][APP_UPDATES]", action);
    EXPECT_FALSE(retrier.isPending());
    EXPECT_EQ(clock.pendingCount(), 0u);
    clock.advance(24h);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(logs.lines.empty());
}

// A retry asked for while one is still pending replaces it: one pending timer, and
// the action runs once, after the new delay.
TEST_F(RetrierTest, RetryTwiceInARowLeavesOnePendingTimer) {
    Retrier retrier(std::make_shared<RetryInfo>(1000, 28800, 5));
    int first = 0;
    retrier.retry("[UPDATES][FIMRWARES]", [&] { ++first; });
    retrier.retry("[UPDATES][FIMRWARES]", action);
    EXPECT_EQ(clock.pendingCount(), 1u);
    // The replaced retry had already taken the 1000 s step and does not give it back, so the
    // replacement waits for the second delay.
    EXPECT_EQ(clock.nextDelay(), Duration(2000s));
    clock.advance(24h);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                                "[UPDATES][FIMRWARES] Retry will fire after 16 minutes, 40 seconds",
                                "[UPDATES][FIMRWARES] Retry will fire after 33 minutes, 20 seconds",
                                "[UPDATES][FIMRWARES] Retry did fire",
                            }));
}

TEST_F(RetrierTest, WithoutAPrefixTheEarlierOneStaysAndNothingIsLoggedBeforehand) {
    Retrier silent(std::make_shared<RetryInfo>(10, 100, 5));
    // With no prefix ever given, neither the scheduling nor the firing is logged.
    silent.retry(std::nullopt, action);
    clock.advance(10s);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(logs.lines.empty());

    Retrier retrier(std::make_shared<RetryInfo>(10, 100, 5));
    retrier.retry("[P]", action);
    clock.advance(10s);
    // Passing nullopt suppresses the line at scheduling but leaves "[P]" stored, so the firing is
    // still logged under it.
    retrier.retry(std::nullopt, action);
    clock.advance(20s);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[P] Retry will fire after 10 seconds", "[P] Retry did fire",
                                                      "[P] Retry did fire"}));
}

TEST_F(RetrierTest, StopCancelsButKeepsTheProgress) {
    Retrier retrier(std::make_shared<RetryInfo>(1000, 28800, 5));
    retrier.retry("[P]", action);
    retrier.stop();
    EXPECT_FALSE(retrier.isPending());
    clock.advance(24h);
    EXPECT_EQ(runs, 0);
    retrier.retry("[P]", action);
    EXPECT_EQ(clock.nextDelay(), Duration(2000s));
    // The cancelled retry counts too: stop() drops the timer and leaves the policy as it was.
    EXPECT_EQ(retrier.retryInfo()->retriesCount, 2);
}

TEST_F(RetrierTest, ReleaseCancelsThePendingRetry) {
    {
        Retrier retrier(std::make_shared<RetryInfo>(1000, 28800, 5));
        retrier.retry("[P]", action);
    }
    // Leaving the scope destroyed the Retrier with its timer pending. Were the timer left on the
    // clock, it would fire after its owner was gone.
    EXPECT_EQ(clock.pendingCount(), 0u);
    clock.advance(24h);
    EXPECT_EQ(runs, 0);
}

TEST_F(RetrierTest, TheActionMayDropItsRetrier) {
    auto retrier = std::make_unique<Retrier>(std::make_shared<RetryInfo>(10, 100, 5));
    retrier->retry("[P]", [&] {
        // Destroys the Retrier while its own timer handler is running. The running callable must
        // therefore outlive the Retrier, as the next line still reads its captures, and the
        // Retrier may not touch its members once the action returns.
        retrier.reset();
        ++runs;
    });
    clock.advance(10s);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(retrier, nullptr);
}

}  // namespace
}  // namespace pelmorahelper
