// The process's information as far as the services need it: the switch that
// keeps the system from ending an idle process. Our services never exit when
// idle, so the switch is only a counted hold: each `disableAutomaticTermination`
// needs one `enableAutomaticTermination` with the same reason. Any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace playwatch {

class ProcessInfo {
public:
    static ProcessInfo& processInfo();

    void disableAutomaticTermination(const std::string& reason);
    // A reason that holds nothing is ignored.
    void enableAutomaticTermination(const std::string& reason);
    // How many holds are taken now, over all reasons.
    int automaticTerminationHolds() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> holds_;
};

}  // namespace playwatch
