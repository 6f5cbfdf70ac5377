/*
 * Drives UpdateTimer with a manual clock and compares the moments its job ran with the plan in a
 * TimerInfo. start() schedules the first run after the fire delay; after each run the next is
 * scheduled after the interval plus a share of the spread. Each scheduling logs one line, so with
 * a run pending the log is one line ahead of the runs. Stopping or destroying the timer removes
 * the pending run.
 */
#include "Korvel_Pelmora_Helper/UpdateTimer.h"

#include <gtest/gtest.h>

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

// The job records the clock's time at each run, so expectations are absolute times since the clock
// began, not gaps.
struct UpdateTimerTest : ::testing::Test {
    ManualClock clock;
    LogCapture logs;
    std::vector<Duration> fires;
    std::function<void()> job = [this] { fires.push_back(clock.now()); };
};

TEST_F(UpdateTimerTest, DeviceTrackingRunsAtOnceThenEvery540Seconds) {
    UpdateTimer timer(job, TimerInfo::deviceTracking());
    EXPECT_FALSE(timer.isPending());
    clock.advance(1h);
    EXPECT_TRUE(fires.empty());  // nothing before start()

    timer.start();
    // A first delay of 0 still goes through the clock: start() does not call the job itself.
    // runDue() runs what is due without moving the time.
    clock.runDue();
    clock.advance(1080s);
    EXPECT_EQ(fires, (std::vector<Duration>{1h, 1h + 540s, 1h + 1080s}));
    EXPECT_EQ(clock.pendingCount(), 1u);
    // Three runs but four lines: the last belongs to the run still pending.
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                                "[UPDATES][TIMER] Scheduled with time interval 0.0",
                                "[UPDATES][TIMER] Scheduled with time interval 540.0",
                                "[UPDATES][TIMER] Scheduled with time interval 540.0",
                                "[UPDATES][TIMER] Scheduled with time interval 540.0",
                            }));
    for (const auto& line : logs.lines) EXPECT_EQ(line.first, 3);
}

TEST_F(UpdateTimerTest, SecondStartDoesNotRescheduleAndStopThenStartWaitsFireAgain) {
    UpdateTimer timer(job, std::make_shared<const TimerInfo>(900, 0, 120));
    timer.start();
    clock.advance(100s);
    // At 100 s of 120; a rescheduled first run would come at 220 s instead of 120 s.
    timer.start();  // pending: no new first delay
    EXPECT_EQ(clock.pendingCount(), 1u);
    clock.advance(20s);
    EXPECT_EQ(fires, (std::vector<Duration>{120s}));

    timer.stop();
    EXPECT_FALSE(timer.isPending());
    EXPECT_EQ(clock.pendingCount(), 0u);
    clock.advance(2000s);
    EXPECT_EQ(fires.size(), 1u);

    // A restart waits the first delay of 120 s again, not the 900 s interval, hence the run at
    // 2120 + 120 = 2240 s.
    timer.start();  // now at 2120 s
    clock.advance(119s);
    EXPECT_EQ(fires.size(), 1u);
    clock.advance(1s);
    EXPECT_EQ(fires, (std::vector<Duration>{120s, 2240s}));
    EXPECT_EQ(logs.texts().size(), 4u);  // 120, 900, 120, 900
}

// First run after the drawn 60-900 s, then gaps of 900 s plus a fresh part of the
// drawn 0-60 s spread each time.
TEST_F(UpdateTimerTest, DeviceConfigsDrawsEachGapAnew) {
    ScriptedRandom random({drawAt(0.5), drawAt(0.25)});  // spread 30, fire 270
    auto info = TimerInfo::deviceConfigs(random);
    // Pushed after deviceConfigs() has taken its two draws, so these serve the gaps. Of the 30 s
    // spread they add 0, 15, 30 and 0 s; the fourth is for the run left pending at the end.
    for (auto draw : {std::uint64_t{0}, kRandomResolution / 2, kRandomResolution, std::uint64_t{0}}) random.push(draw);
    UpdateTimer timer(job, info, random);
    timer.start();
    clock.advance(270s + 900s + 915s + 930s);
    // 270 + 900 = 1170, then + 915 = 2085, then + 930 = 3015.
    EXPECT_EQ(fires, (std::vector<Duration>{270s, 1170s, 2085s, 3015s}));
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                                "[UPDATES][TIMER] Scheduled with time interval 270.0",
                                "[UPDATES][TIMER] Scheduled with time interval 900.0",
                                "[UPDATES][TIMER] Scheduled with time interval 915.0",
                                "[UPDATES][TIMER] Scheduled with time interval 930.0",
                                "[UPDATES][TIMER] Scheduled with time interval 900.0",
                            }));
}

TEST_F(UpdateTimerTest, DeviceConfigsGapsStayWithinBoundsOverADay) {
    SeededRandomSource random(2024);
    auto info = TimerInfo::deviceConfigs(random);
    ASSERT_GE(info->fire, 60);
    ASSERT_LE(info->fire, 900);
    UpdateTimer timer(job, info, random);
    timer.start();
    clock.advance(24h);
    // A loose lower bound: even with the latest first run at 900 s and gaps of 960 s, a day holds
    // 90 runs.
    ASSERT_GT(fires.size(), 80u);
    EXPECT_EQ(fires.front(), platform::dispatch::seconds(info->fire));
    for (size_t i = 1; i < fires.size(); ++i) {
        auto gap = fires[i] - fires[i - 1];
        EXPECT_GE(gap, Duration(900s));
        // 900 s plus the largest spread that can be drawn, 60 s; the spread drawn for this seed
        // may be smaller.
        EXPECT_LE(gap, Duration(960s));
    }
}

// The next run is scheduled when the job has ended, so a long job shifts it.
TEST_F(UpdateTimerTest, ALongJobShiftsTheFollowingRuns) {
    UpdateTimer timer(
        [&] {
            // Taken before the job spends its 100 s, so the list holds start times.
            fires.push_back(clock.now());
            clock.advance(100s);  // the job takes 100 s
        },
        TimerInfo::deviceTracking());
    timer.start();
    clock.advance(1500s);
    // The 540 s count from the end of the job: 0 + 100 + 540 = 640, then 1280. The next start
    // would be 1920 s, beyond the time advanced.
    EXPECT_EQ(fires, (std::vector<Duration>{0s, 640s, 1280s}));
}

TEST_F(UpdateTimerTest, EveryMinuteSettingFiresAtOnceThenEveryMinute) {
    auto defaults = defaultsWithInterval(7);
    ScriptedRandom none;
    auto info = TimerInfo::updateChecks(*defaults, none);
    ASSERT_TRUE(info);
    // Gaps may take draws even though a zero spread turns them into 0 s, so the timer gets a
    // source that does not run out.
    SeededRandomSource random(1);
    UpdateTimer timer(job, info, random);
    timer.start();
    clock.runDue();
    clock.advance(120s);
    EXPECT_EQ(fires, (std::vector<Duration>{0s, 60s, 120s}));
}

TEST_F(UpdateTimerTest, UpdateChecksWaitTheRandomFirstDelayThenThePeriod) {
    auto defaults = defaultsWithInterval(1);
    ScriptedRandom random({drawAt(0.5)});
    auto info = TimerInfo::updateChecks(*defaults, random);
    for (int i = 0; i < 3; ++i) random.push(kRandomResolution / 3);  // a zero spread adds 0 whatever the draw
    UpdateTimer timer(job, info, random);
    timer.start();
    // The half draw gives 300 + 3450 = 3750 s. The advance ends exactly on the third run, which
    // still counts as due.
    clock.advance(3750s + 2h);
    EXPECT_EQ(fires, (std::vector<Duration>{3750s, 7350s, 10950s}));
}

TEST_F(UpdateTimerTest, ReleaseCancelsThePendingRun) {
    {
        UpdateTimer timer(job, TimerInfo::deviceTracking());
        timer.start();
    }
    EXPECT_EQ(clock.pendingCount(), 0u);
    clock.advance(1h);
    // The first run was due at 0 s, but the scope closed before the clock could run it.
    EXPECT_TRUE(fires.empty());
}

TEST_F(UpdateTimerTest, TheJobMayDestroyItsTimer) {
    // Declared before the timer is made, so that the job can capture the variable by reference and
    // reset it later.
    std::unique_ptr<UpdateTimer> timer;
    timer = std::make_unique<UpdateTimer>(
        [&] {
            fires.push_back(clock.now());
            // Destroys the timer in the middle of its own run. Afterwards it must neither use its
            // members nor schedule the next run, which the pending count of 0 confirms.
            timer.reset();
        },
        TimerInfo::deviceTracking());
    timer->start();
    clock.advance(1h);
    EXPECT_EQ(fires.size(), 1u);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

}  // namespace
}  // namespace pelmorahelper
