/*
 * Picks a back-off policy from the update setting and steps it, each delay handed out becoming the
 * base of the next.
 */
#include "Korvel_Pelmora_Helper/RetryInfo.h"

#include <algorithm>

namespace pelmorahelper {

std::shared_ptr<RetryInfo> RetryInfo::standard(const sharedmodel::GroupDefaults& defaults, RandomSource& random) {
    if (defaults.updateTimeInterval() == sharedmodel::NotificationTimeInterval::everyMinute)
        return std::make_shared<RetryInfo>(0, 0, 0);
    return std::make_shared<RetryInfo>(randomIn(random, 900, 1800), 28800, 5);
}

std::optional<double> RetryInfo::nextDelay() {
    if (maxRetryCount <= 0 || retriesCount >= maxRetryCount) return std::nullopt;
    double delay = currentDelay;
    // The first call skips the doubling: a policy of 900, 28800 and 5 gives 900, 1800, 3600, 7200
    // and 14400, then none.
    if (retriesCount != 0) delay = 2 * delay;
    delay = std::min(maxDelay, delay);
    currentDelay = delay;
    ++retriesCount;
    return delay;
}

}  // namespace pelmorahelper
