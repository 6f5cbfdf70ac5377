/*
 * Checks the duration text through its one public function, comparing whole strings built from
 * ICU's locale data, so that rounding, unit choice, wording and separators are pinned together;
 * values without a text must give an empty optional.
 */
#include "Platform/Locale/Duration/DurationText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::locale {
namespace {

TEST(DurationText, EnglishWideUnitsWithLeadingZeroUnitsLeftOut) {
    struct Case {
        double seconds;
        const char* text;
    };
    // 59.4 and 59.5 sit on either side of the rounding step: the second becomes 60 and moves up to
    // a full minute.
    const Case cases[] = {
        {0, "0 seconds"},
        {1, "1 second"},
        {59.4, "59 seconds"},
        {59.5, "1 minute, 0 seconds"},
        {540, "9 minutes, 0 seconds"},
        {900, "15 minutes, 0 seconds"},
        {3600, "1 hour, 0 minutes, 0 seconds"},
        {3661, "1 hour, 1 minute, 1 second"},
        {28800, "8 hours, 0 minutes, 0 seconds"},
        {86400, "1 day, 0 hours, 0 minutes, 0 seconds"},
        {2592000 + 7200 + 5, "30 days, 2 hours, 0 minutes, 5 seconds"},
        {-65, "-1 minute, -5 seconds"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.seconds, "en_US"), c.text) << c.seconds;
}

TEST(DurationText, FollowsTheLocale) { EXPECT_EQ(durationText(3661, "de_DE"), "1 Stunde, 1 Minute und 1 Sekunde"); }

TEST(DurationText, NoTextForValuesWithoutOne) {
    EXPECT_EQ(durationText(std::nan(""), "en_US"), std::nullopt);
    EXPECT_EQ(durationText(std::numeric_limits<double>::infinity(), "en_US"), std::nullopt);
    EXPECT_EQ(durationText(-std::numeric_limits<double>::infinity(), "en_US"), std::nullopt);
    // Finite, but above the limit of 2^53, about 9.007e15.
    EXPECT_EQ(durationText(1e17, "en_US"), std::nullopt);
}

}  // namespace
}  // namespace platform::locale
