#include "Earlink/Channels/ChannelPlumbing.h"

#include "Earlink/Support/LoggerWrapper.h"

namespace earlink {

namespace {
// The dictionary's lines are for whoever follows the scan at debug level; they go
// to the log, never to the terminal.
const LoggerWrapper& dictionaryLog() {
    // Never destroyed: queue threads may still log while the process ends.
    static const LoggerWrapper* log = new LoggerWrapper("HsConfiguration");
    return *log;
}
}  // namespace

RestrictedAccessDictionary::RestrictedAccessDictionary()
    : accessQueue_(platform::dispatch::Queue::serial("HsConfiguration.RestrictedAccessDictionary.serial-queue")) {}

void RestrictedAccessDictionary::setValueTrue(const std::string& key) {
    accessQueue_->async([this, key] {
        restrictedDictionary_[key] = true;
        dictionaryLog().debug("RestrictedAccessDictionary: Setting value=true for key={}", key);
    });
}

bool RestrictedAccessDictionary::testValue(const std::string& key) {
    return accessQueue_->syncResult([&] {
        bool value = false;
        if (auto it = restrictedDictionary_.find(key); it != restrictedDictionary_.end()) {
            value = it->second;
            restrictedDictionary_.erase(it);
        }
        dictionaryLog().debug("RestrictedAccessDictionary: Testing value for key={}, value={}", key,
                              value ? "true" : "false");
        return value;
    });
}

void RestrictedAccessDictionary::removeAll() {
    accessQueue_->async([this] {
        restrictedDictionary_.clear();
        dictionaryLog().debug("RestrictedAccessDictionary: Removing all key-value pairs");
    });
}

}  // namespace earlink
