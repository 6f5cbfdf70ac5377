/*
 * Checks how the timing values for periodic work are computed and worded. randomIn() maps a raw
 * draw onto a range, the TimerInfo factories turn settings and draws into a period, a spread and a
 * first delay, and the text functions render such numbers. Scripted draws allow exact
 * expectations, while seeded sources check bounds over many draws.
 */
#include "Korvel_Pelmora_Helper/TimerInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "HelperTestSupport.h"

namespace pelmorahelper {
namespace {

using testing::defaultsWithInterval;
using testing::drawAt;
using testing::ScriptedRandom;

// description() is compared with English duration words, so the language must be set before the
// tests run.
const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new testing::EnglishEnvironment);

TEST(RandomIn, CoversTheClosedRangeAt53Bits) {
    // A draw counts as a fraction of kRandomResolution: half of it gives 300 + 6900 * 0.5 = 3750.
    // The largest draw is kRandomResolution itself, which is what makes the upper bound reachable.
    ScriptedRandom random({0, kRandomResolution / 2, kRandomResolution - 1, kRandomResolution});
    EXPECT_EQ(randomIn(random, 300, 7200), 300);
    EXPECT_EQ(randomIn(random, 300, 7200), 3750);
    const double justBelow = randomIn(random, 300, 7200);
    EXPECT_LT(justBelow, 7200);
    EXPECT_GT(justBelow, 7199.99);
    EXPECT_EQ(randomIn(random, 300, 7200), 7200);  // the top draw gives the upper bound exactly
}

TEST(RandomIn, ASeededSourceRepeatsItsDrawsAndStaysInRange) {
    SeededRandomSource a(42), b(42);
    for (int i = 0; i < 1000; ++i) {
        const double x = randomIn(a, 900, 1800);
        // Both sources must be drawn from once per round, or their equal sequences would drift
        // apart.
        EXPECT_EQ(x, randomIn(b, 900, 1800));
        EXPECT_GE(x, 900);
        EXPECT_LE(x, 1800);
    }
}

TEST(TimerInfoUpdateChecks, PeriodFromTheSettingAndARandomFirstDelayExceptEveryMinute) {
    struct Case {
        std::int64_t raw;
        double period;
        bool randomFire;
    };
    const Case cases[] = {
        {1, 3600, true},    {2, 86400, true}, {3, 604800, true},
        {4, 2592000, true}, {5, 86400, true},  // a stored value that is no case counts as daily
        {7, 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto defaults = defaultsWithInterval(c.raw);
        ScriptedRandom random({drawAt(0.25)});
        auto info = TimerInfo::updateChecks(*defaults, random);
        // The factory can return null, so the test has to stop here before the pointer is used.
        ASSERT_TRUE(info);
        EXPECT_EQ(info->timeInterval, c.period);
        EXPECT_EQ(info->spread, 0);
        // A quarter draw gives 300 + 1725 = 2025 s. The every-minute setting starts at once and
        // must leave the scripted draw unused.
        EXPECT_EQ(info->fire, c.randomFire ? 300 + 6900 * 0.25 : 0);
        EXPECT_EQ(random.used, c.randomFire ? 1 : 0);

        // Takes no random source: the period is the same, but the first run is due immediately.
        auto now = TimerInfo::updateChecksNow(*defaults);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->timeInterval, c.period);
        EXPECT_EQ(now->spread, 0);
        EXPECT_EQ(now->fire, 0);
    }
}

TEST(TimerInfoUpdateChecks, FirstDelayStaysWithin300And7200) {
    auto defaults = defaultsWithInterval(2);
    SeededRandomSource random(7);
    for (int i = 0; i < 500; ++i) {
        auto info = TimerInfo::updateChecks(*defaults, random);
        ASSERT_TRUE(info);
        EXPECT_GE(info->fire, 300);
        EXPECT_LE(info->fire, 7200);
    }
}

TEST(TimerInfoUpdateChecks, NoScheduleWithoutAPositivePeriod) {
    auto defaults = defaultsWithInterval(0);
    ScriptedRandom random;  // no draw may be made
    // Unlike the unknown value 5, a stored 0 does not fall back to daily. Both factories return
    // null, which callers must check for.
    EXPECT_EQ(TimerInfo::updateChecks(*defaults, random), nullptr);
    EXPECT_EQ(TimerInfo::updateChecksNow(*defaults), nullptr);
}

TEST(TimerInfo, DeviceTrackingAndDeviceConfigs) {
    auto tracking = TimerInfo::deviceTracking();
    EXPECT_EQ(tracking->timeInterval, 540);
    EXPECT_EQ(tracking->spread, 0);
    EXPECT_EQ(tracking->fire, 0);

    // The order shows in the results: spread 60 * 0.5 = 30 and fire 60 + 210 = 270. Drawn the
    // other way round they would be 15 and 480.
    ScriptedRandom random({drawAt(0.5), drawAt(0.25)});  // the spread is drawn first
    auto configs = TimerInfo::deviceConfigs(random);
    EXPECT_EQ(configs->timeInterval, 900);
    EXPECT_EQ(configs->spread, 30);
    EXPECT_EQ(configs->fire, 60 + 840 * 0.25);
}

TEST(TimerInfo, DescriptionInDurationWords) {
    EXPECT_EQ(TimerInfo::deviceTracking()->description(),
              "time: 9 minutes, 0 seconds, spread: 0 seconds, time with spread: 9 minutes, 0 seconds, fire: 0 seconds");
    // Parts are rounded to whole seconds: 59.6 becomes 60 and reads as one minute, and the sum
    // 86459.6 becomes 86460. 3725 is 3600 + 120 + 5.
    EXPECT_EQ(TimerInfo(86400, 59.6, 3725).description(),
              "time: 1 day, 0 hours, 0 minutes, 0 seconds, spread: 1 minute, 0 seconds, "
              "time with spread: 1 day, 0 hours, 1 minute, 0 seconds, fire: 1 hour, 2 minutes, 5 seconds");
    // NaN plus a spread is still NaN, so the combined time has no wording either; infinity is
    // treated alike.
    EXPECT_EQ(TimerInfo(std::nan(""), 0, std::numeric_limits<double>::infinity()).description(),
              "time: no info, spread: 0 seconds, time with spread: no info, fire: no info");
}

TEST(SecondsText, ShortestDecimalWithPointZeroForWholeNumbers) {
    struct Case {
        double seconds;
        const char* text;
    };
    // The text has just enough digits to read back as the same double, so 0.1 stays "0.1" while a
    // third of 1000 needs sixteen digits.
    const Case cases[] = {
        {540, "540.0"},     {0, "0.0"},   {28800, "28800.0"},
        {1234.5, "1234.5"}, {0.1, "0.1"}, {1000.0 / 3, "333.3333333333333"},
        {-2, "-2.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(secondsText(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace pelmorahelper
