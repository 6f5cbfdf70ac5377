#include "Platform/ProcessInfo/ProcessInfo.h"

#include <map>
#include <mutex>

namespace platform::processinfo {

namespace {

struct Holds {
    std::mutex mutex;
    std::map<std::string, int> counts;
};

// Never destroyed: a hold that a connection's thread hands back while the
// process ends still finds its count.
Holds& holds() {
    static Holds* instance = new Holds;
    return *instance;
}

}  // namespace

void disableAutomaticTermination(const std::string& reason) {
    auto& h = holds();
    std::lock_guard lock(h.mutex);
    ++h.counts[reason];
}

void enableAutomaticTermination(const std::string& reason) {
    auto& h = holds();
    std::lock_guard lock(h.mutex);
    auto it = h.counts.find(reason);
    if (it == h.counts.end()) return;
    if (--it->second == 0) h.counts.erase(it);
}

int automaticTerminationHolds() {
    auto& h = holds();
    std::lock_guard lock(h.mutex);
    int total = 0;
    for (const auto& [reason, count] : h.counts) total += count;
    return total;
}

bool automaticTerminationIsDisabled() { return automaticTerminationHolds() > 0; }

}  // namespace platform::processinfo
