#include "Platform/ProcessInfo/ProcessInfo.h"

#include <map>
#include <mutex>

namespace platform::processinfo {

namespace {
std::mutex gMutex;
std::map<std::string, int> gHolds;
}  // namespace

void disableAutomaticTermination(const std::string& reason) {
    std::lock_guard lock(gMutex);
    ++gHolds[reason];
}

void enableAutomaticTermination(const std::string& reason) {
    std::lock_guard lock(gMutex);
    auto it = gHolds.find(reason);
    if (it == gHolds.end()) return;
    if (--it->second == 0) gHolds.erase(it);
}

int automaticTerminationHolds() {
    std::lock_guard lock(gMutex);
    int total = 0;
    for (const auto& [reason, count] : gHolds) total += count;
    return total;
}

bool automaticTerminationIsDisabled() { return automaticTerminationHolds() > 0; }

}  // namespace platform::processinfo
