// The schedule of one periodic job of the agent: its period, a random spread added
// to each period and the delay of the first run, all in seconds. Immutable, shared
// between the job's `UpdateTimer` and the jobs that keep the schedule of their last
// pass.
#pragma once

#include <memory>
#include <string>

#include "Korvel_Pelmora_Helper/RandomSource.h"
#include "SharedModel/GroupDefaults.h"

namespace pelmorahelper {

// A span of seconds in words of the process's locale ("9 minutes, 0 seconds"),
// or "no info" where the span has none (not a number, infinite, far too large).
std::string durationText(double seconds);

// Seconds as the log lines print them: the shortest decimal that reads back to the
// same value, whole numbers with ".0" ("540.0", "1234.5").
std::string secondsText(double seconds);

class TimerInfo {
public:
    TimerInfo(double timeInterval, double spread, double fire)
        : timeInterval(timeInterval), spread(spread), fire(fire) {}

    const double timeInterval;  // period between two runs, before spread
    const double spread;        // upper bound of the random amount added to each period
    const double fire;          // delay of the first run after the timer starts

    // The firmware and application-update schedule at launch: the period of the
    // user's `updateTimeInterval`, no spread, the first run at once for the
    // every-minute setting (raw 7), otherwise after 300 to 7200 s. None when the
    // setting has no positive period.
    static std::shared_ptr<const TimerInfo> updateChecks(
        const sharedmodel::GroupDefaults& defaults = sharedmodel::GroupDefaults::group(),
        RandomSource& random = RandomSource::shared());
    // The same schedule rebuilt after a change of the setting or of the server or
    // feed address: the first run at once.
    static std::shared_ptr<const TimerInfo> updateChecksNow(
        const sharedmodel::GroupDefaults& defaults = sharedmodel::GroupDefaults::group());
    // Device reports: at once, then every 540 s.
    static std::shared_ptr<const TimerInfo> deviceTracking();
    // Configuration updates: first after 60 to 900 s, then every 900 s plus 0 to 60 s
    // (the spread is drawn first, then the first delay).
    static std::shared_ptr<const TimerInfo> deviceConfigs(RandomSource& random = RandomSource::shared());

    // "time: 9 minutes, 0 seconds, spread: 0 seconds, time with spread: ..., fire: ...".
    std::string description() const;
};

}  // namespace pelmorahelper
