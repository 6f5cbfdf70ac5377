// The user's interval for the timed firmware and application-update checks, as the
// app-group setting `updateTimeInterval` stores it (the raw value).
#pragma once

#include <cstdint>
#include <optional>

namespace sharedmodel {

// A stored raw value that is none of these cases may still be held (it comes from
// the settings file); `asTimeInterval` treats it as `daily`.
enum class NotificationTimeInterval : std::int64_t {
    none = 0,  // no timed checks
    hourly = 1,
    daily = 2,
    weekly = 3,
    every30Days = 4,
    everyMinute = 7,  // for trying the checks out: no random first delay, no retries, no notifications
};

inline constexpr std::int64_t rawValue(NotificationTimeInterval v) { return static_cast<std::int64_t>(v); }

// The case with this raw value; none for any other value.
std::optional<NotificationTimeInterval> notificationTimeIntervalFromRaw(std::int64_t raw);

// The period in seconds: 0 for `none`, 3600, 86400, 604800, 2592000, and 60 for
// `everyMinute`; 86400 (daily) for a raw value that is no case.
double asTimeInterval(NotificationTimeInterval interval);

}  // namespace sharedmodel
