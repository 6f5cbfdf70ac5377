// The waits between the tries of a link that failed (the service ended or
// refused it, or could not be reached or started): the first wait, doubled
// after each further failure up to the longest, and the first again once a link
// held. Not thread-safe: its owner guards it.
#pragma once

#include <algorithm>
#include <chrono>

namespace platform::xpc {

struct BackoffDelays {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds longest{30'000};
};

class Backoff {
public:
    using Delays = BackoffDelays;

    explicit Backoff(Delays delays = {}) : delays_(delays), wait_(delays.first) {}

    // The wait before the next try; the one after it is twice as long.
    std::chrono::milliseconds next() {
        const auto wait = wait_;
        wait_ = std::min(wait_ * 2, delays_.longest);
        return wait;
    }
    // A link held: the next failure waits the first delay again.
    void reset() { wait_ = delays_.first; }

private:
    Delays delays_;
    std::chrono::milliseconds wait_;
};

}  // namespace platform::xpc
