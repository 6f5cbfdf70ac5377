#include "Earlink/Channels/ChannelPlumbing.h"

#include <fmt/format.h>

#include <cstdio>

namespace earlink {

RestrictedAccessDictionary::RestrictedAccessDictionary()
    : accessQueue_(platform::dispatch::Queue::serial("HsConfiguration.RestrictedAccessDictionary.serial-queue")) {}

void RestrictedAccessDictionary::setValueTrue(const std::string& key) {
    accessQueue_->async([this, key] {
        restrictedDictionary_[key] = true;
        fmt::print("RestrictedAccessDictionary: Setting value=true for key={}\n", key);
    });
}

bool RestrictedAccessDictionary::testValue(const std::string& key) {
    return accessQueue_->syncResult([&] {
        bool value = false;
        if (auto it = restrictedDictionary_.find(key); it != restrictedDictionary_.end()) {
            value = it->second;
            restrictedDictionary_.erase(it);
        }
        fmt::print("RestrictedAccessDictionary: Testing value for key={}, value={}\n", key, value ? "true" : "false");
        return value;
    });
}

void RestrictedAccessDictionary::removeAll() {
    accessQueue_->async([this] {
        restrictedDictionary_.clear();
        fmt::print("RestrictedAccessDictionary: Removing all key-value pairs\n");
    });
}

}  // namespace earlink
