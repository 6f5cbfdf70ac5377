/*
 * Checks stored raw numbers against the known intervals and turns an interval into seconds.
 */
#include "SharedModel/NotificationTimeInterval.h"

namespace sharedmodel {

std::optional<NotificationTimeInterval> notificationTimeIntervalFromRaw(std::int64_t raw) {
    switch (raw) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        // 5 and 6 are gaps in the numbering, so they give no value, as do negative numbers.
        case 7: return static_cast<NotificationTimeInterval>(raw);
        default: return std::nullopt;
    }
}

double asTimeInterval(NotificationTimeInterval interval) {
    constexpr double kDay = 24 * 60 * 60;
    switch (interval) {
        case NotificationTimeInterval::none: return 0;
        case NotificationTimeInterval::hourly: return 60 * 60;
        case NotificationTimeInterval::daily: return kDay;
        case NotificationTimeInterval::weekly: return 7 * kDay;
        case NotificationTimeInterval::every30Days: return 30 * kDay;
        case NotificationTimeInterval::everyMinute: return 60;
    }
    // Reached when a raw value was cast without the check above: 5 matches no case and yields
    // 86400.
    return kDay;
}

}  // namespace sharedmodel
