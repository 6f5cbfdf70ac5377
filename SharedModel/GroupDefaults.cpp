/*
 * Gives typed access to the app-group settings on top of a key-value store. The getters and
 * setters go through a few helpers that check the stored type, so a value of the wrong type reads
 * like a missing one. The process-wide instance is the newest in a list guarded by a mutex:
 * group() creates a file-backed one on first use unless install() has already supplied a store.
 */
#include "SharedModel/GroupDefaults.h"

#include <mutex>
#include <vector>

namespace sharedmodel {

namespace {

// The process's instances are never destroyed, neither at its end nor when
// `install` puts another in place: threads of the process (a connection's queue
// writing the connected flag, the pool's queues writing in-call states) may still
// write them while the process ends, after static objects are gone, and a
// reference taken earlier stays valid.
std::mutex& groupMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
// The last element is the current instance. Holding pointers keeps each GroupDefaults at a fixed
// address when the vector grows, which references handed out by group() depend on.
std::vector<std::unique_ptr<GroupDefaults>>& groupInstances() {
    static auto* instances = new std::vector<std::unique_ptr<GroupDefaults>>;
    return *instances;
}

}  // namespace

GroupDefaults::GroupDefaults(std::shared_ptr<platform::defaults::Store> store) : store_(std::move(store)) {}

GroupDefaults& GroupDefaults::group() {
    // The lock covers both the emptiness check and the insertion, so two threads making the first
    // call get the same instance.
    std::lock_guard lock(groupMutex());
    auto& instances = groupInstances();
    if (instances.empty()) {
        instances.push_back(std::make_unique<GroupDefaults>(
            std::make_shared<platform::defaults::FileStore>(platform::defaults::FileStore::defaultPath("group"))));
    }
    return *instances.back();
}

void GroupDefaults::install(std::shared_ptr<platform::defaults::Store> store) {
    std::lock_guard lock(groupMutex());
    // Later group() calls return this instance, but references taken before keep using the earlier
    // store. Install should therefore come before other code takes its reference.
    groupInstances().push_back(std::make_unique<GroupDefaults>(std::move(store)));
}

std::optional<std::string> GroupDefaults::text(std::string_view key) const {
    auto value = store_->value(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void GroupDefaults::setText(std::string_view key, const std::optional<std::string>& value) {
    // None is passed on as none and not as "", so an empty text stays distinct from an absent one.
    store_->set(key, value ? std::optional<DefaultsValue>(*value) : std::nullopt);
}

bool GroupDefaults::flag(std::string_view key, bool fallback) const {
    auto value = store_->value(key);
    // Only a real boolean counts: a stored number 1 or text "true" gives the fallback.
    if (!value || !value->is_boolean()) return fallback;
    return value->get<bool>();
}

void GroupDefaults::setFlag(std::string_view key, bool value) { store_->set(key, DefaultsValue(value)); }

// `getter` names both the member function and its GroupDefaultsKey constant, so the two must be
// spelled alike. The setter writes under the getter's key, which keeps each pair on one entry.
#define KORVEL_GROUP_TEXT(getter, setter)                                                               \
    std::optional<std::string> GroupDefaults::getter() const { return text(GroupDefaultsKey::getter); } \
    void GroupDefaults::setter(std::optional<std::string> value) { setText(GroupDefaultsKey::getter, value); }

KORVEL_GROUP_TEXT(serverBaseURI, setServerBaseURI)
KORVEL_GROUP_TEXT(serverVersion, setServerVersion)
KORVEL_GROUP_TEXT(udid, setUdid)
KORVEL_GROUP_TEXT(toolUpdatesURI, setToolUpdatesURI)
KORVEL_GROUP_TEXT(newApplicationVersion, setNewApplicationVersion)
KORVEL_GROUP_TEXT(selectedDeviceSerial, setSelectedDeviceSerial)
KORVEL_GROUP_TEXT(currentAppVersionHash, setCurrentAppVersionHash)
#undef KORVEL_GROUP_TEXT

NotificationTimeInterval GroupDefaults::updateTimeInterval() const {
    auto value = store_->value(GroupDefaultsKey::updateTimeInterval);
    // Absent values, texts and fractions such as 1.5 all read as daily.
    if (!value || !value->is_number_integer()) return NotificationTimeInterval::daily;
    return static_cast<NotificationTimeInterval>(value->get<std::int64_t>());
}

void GroupDefaults::setUpdateTimeInterval(NotificationTimeInterval value) {
    // Stored as the raw integer, the form the getter accepts.
    store_->set(GroupDefaultsKey::updateTimeInterval, DefaultsValue(rawValue(value)));
}

// The fallback is true here and false for the other flags, so the menu bar item is shown until a
// setting says otherwise, while integrations start as disabled and unconnected.
bool GroupDefaults::showsInMenuBar() const { return flag(GroupDefaultsKey::showsInMenuBar, true); }
void GroupDefaults::setShowsInMenuBar(bool value) { setFlag(GroupDefaultsKey::showsInMenuBar, value); }
bool GroupDefaults::isAvayaEquinoxEnabled() const { return flag(GroupDefaultsKey::isAvayaEquinoxEnabled, false); }
void GroupDefaults::setIsAvayaEquinoxEnabled(bool value) { setFlag(GroupDefaultsKey::isAvayaEquinoxEnabled, value); }
bool GroupDefaults::isAvayaEquinoxConnected() const { return flag(GroupDefaultsKey::isAvayaEquinoxConnected, false); }
void GroupDefaults::setIsAvayaEquinoxConnected(bool value) {
    setFlag(GroupDefaultsKey::isAvayaEquinoxConnected, value);
}
bool GroupDefaults::isMSTeamsConnected() const { return flag(GroupDefaultsKey::isMSTeamsConnected, false); }
void GroupDefaults::setIsMSTeamsConnected(bool value) { setFlag(GroupDefaultsKey::isMSTeamsConnected, value); }

// Removes only the offered version; the tool updates URI and the update interval stay as they are.
void GroupDefaults::resetToolUpdateConfigurations() { store_->remove(GroupDefaultsKey::newApplicationVersion); }

platform::defaults::Observation GroupDefaults::observe(std::string_view key,
                                                       std::shared_ptr<platform::dispatch::Queue> queue,
                                                       platform::defaults::ChangeHandler handler) const {
    // The key is copied into a string, so the caller's view need not outlive this call.
    return store_->observe(std::string(key), std::move(queue), std::move(handler));
}

}  // namespace sharedmodel
