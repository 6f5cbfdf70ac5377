// A back-off policy together with its progress: the first delay, doubled for each
// later retry up to a cap, for a given number of retries. Mutable, owned by one
// `Retrier`; owners start afresh with a new policy, never by resetting one.
#pragma once

#include <memory>
#include <optional>

#include "Korvel_Pelmora_Helper/RandomSource.h"
#include "SharedModel/GroupDefaults.h"

namespace pelmorahelper {

class RetryInfo {
public:
    RetryInfo(double firstDelay, double maxDelay, int maxRetryCount)
        : firstDelay(firstDelay), maxDelay(maxDelay), maxRetryCount(maxRetryCount), currentDelay(firstDelay) {}

    double firstDelay;
    double maxDelay;
    int maxRetryCount;    // 0 or less: no retries
    double currentDelay;  // the last delay handed out; `firstDelay` at first
    int retriesCount = 0;

    // The standard policy: 5 retries from a first delay of 900 to 1800 s, capped at
    // 8 h; none at all for the every-minute setting (raw 7).
    static std::shared_ptr<RetryInfo> standard(
        const sharedmodel::GroupDefaults& defaults = sharedmodel::GroupDefaults::group(),
        RandomSource& random = RandomSource::shared());

    // The next delay in seconds (first, then doubled, capped), counting the retry;
    // none, changing nothing, once the retries are used up.
    std::optional<double> nextDelay();
};

}  // namespace pelmorahelper
