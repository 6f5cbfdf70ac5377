// A number of seconds in words of a locale, as status and log lines show spans of
// time: "2 hours, 0 minutes, 5 seconds".
#pragma once

#include <optional>
#include <string>

namespace platform::locale {

// Days, hours, minutes and seconds in the locale's full unit words (ICU's wide
// measure format), the value rounded to whole seconds. Units above the first one
// that is not zero are left out; zero units after it stay, and zero itself is
// "0 seconds". A negative span gives every unit negative.
// `localeId` names an ICU locale ("en_US"); empty means the process's default
// locale (from the environment). None when there is no such text: not a number,
// infinite, beyond 2^53 seconds, or ICU failed. Thread-safe.
std::optional<std::string> durationText(double seconds, const std::string& localeId = {});

}  // namespace platform::locale
