#include "Korvel_Playwatch_Service/ProcessInfo.h"

namespace playwatch {

ProcessInfo& ProcessInfo::processInfo() {
    // Never destroyed: a delegate that a connection's thread releases while the
    // process ends still hands its hold back.
    static ProcessInfo* info = new ProcessInfo;
    return *info;
}

void ProcessInfo::disableAutomaticTermination(const std::string& reason) {
    std::lock_guard lock(mutex_);
    ++holds_[reason];
}

void ProcessInfo::enableAutomaticTermination(const std::string& reason) {
    std::lock_guard lock(mutex_);
    auto it = holds_.find(reason);
    if (it == holds_.end()) return;
    if (--it->second == 0) holds_.erase(it);
}

int ProcessInfo::automaticTerminationHolds() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [reason, count] : holds_) total += count;
    return total;
}

}  // namespace playwatch
