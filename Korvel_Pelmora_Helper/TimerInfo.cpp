/*
 * Builds the fixed schedules of the periodic jobs and puts seconds into text for the logs. The two
 * update schedules read their period from the stored setting through one helper and come back null
 * when it has none, so callers must check before making a timer. The device schedules use constant
 * periods and always exist.
 */
#include "Korvel_Pelmora_Helper/TimerInfo.h"

#include <fmt/format.h>

#include "Platform/Locale/Duration/DurationText.h"

namespace pelmorahelper {

using sharedmodel::NotificationTimeInterval;

std::string durationText(double seconds) { return platform::locale::durationText(seconds).value_or("no info"); }

std::string secondsText(double seconds) {
    std::string text = fmt::format("{}", seconds);
    // Text made only of digits and a minus sign is a whole number, so "540" becomes "540.0";
    // "1234.5", "1e+20" and "nan" contain other characters and stay as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

namespace {

// The period of the stored setting; none unless it is positive.
std::optional<std::pair<NotificationTimeInterval, double>> updatePeriod(const sharedmodel::GroupDefaults& defaults) {
    NotificationTimeInterval interval = defaults.updateTimeInterval();
    double period = sharedmodel::asTimeInterval(interval);
    if (!(period > 0)) return std::nullopt;  // also not a number
    return std::make_pair(interval, period);
}

}  // namespace

std::shared_ptr<const TimerInfo> TimerInfo::updateChecks(const sharedmodel::GroupDefaults& defaults,
                                                         RandomSource& random) {
    auto period = updatePeriod(defaults);
    if (!period) return nullptr;
    // The every-minute setting takes no draw from the random source.
    double fire = period->first == NotificationTimeInterval::everyMinute ? 0 : randomIn(random, 300, 7200);
    return std::make_shared<const TimerInfo>(period->second, 0, fire);
}

std::shared_ptr<const TimerInfo> TimerInfo::updateChecksNow(const sharedmodel::GroupDefaults& defaults) {
    auto period = updatePeriod(defaults);
    if (!period) return nullptr;
    return std::make_shared<const TimerInfo>(period->second, 0, 0);
}

std::shared_ptr<const TimerInfo> TimerInfo::deviceTracking() { return std::make_shared<const TimerInfo>(540, 0, 0); }

std::shared_ptr<const TimerInfo> TimerInfo::deviceConfigs(RandomSource& random) {
    // This draw only fixes the upper bound for the schedule's life; the timer draws again below it
    // for each period. A spread of 40 gives later delays of 900 to 940 s.
    double spread = randomIn(random, 0, 60);
    double fire = randomIn(random, 60, 900);
    return std::make_shared<const TimerInfo>(900, spread, fire);
}

std::string TimerInfo::description() const {
    return "time: " + durationText(timeInterval) + ", spread: " + durationText(spread) +
           ", time with spread: " + durationText(timeInterval + spread) + ", fire: " + durationText(fire);
}

}  // namespace pelmorahelper
