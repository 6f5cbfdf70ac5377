#include "SharedModel/GroupDefaults.h"

#include <mutex>

namespace sharedmodel {

namespace {

std::mutex groupMutex;
std::unique_ptr<GroupDefaults> groupInstance;

}  // namespace

GroupDefaults::GroupDefaults(std::shared_ptr<platform::defaults::Store> store) : store_(std::move(store)) {}

GroupDefaults& GroupDefaults::group() {
    std::lock_guard lock(groupMutex);
    if (!groupInstance) {
        groupInstance = std::make_unique<GroupDefaults>(
            std::make_shared<platform::defaults::FileStore>(platform::defaults::FileStore::defaultPath("group")));
    }
    return *groupInstance;
}

void GroupDefaults::install(std::shared_ptr<platform::defaults::Store> store) {
    std::lock_guard lock(groupMutex);
    groupInstance = std::make_unique<GroupDefaults>(std::move(store));
}

std::optional<std::string> GroupDefaults::text(std::string_view key) const {
    auto value = store_->value(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void GroupDefaults::setText(std::string_view key, const std::optional<std::string>& value) {
    store_->set(key, value ? std::optional<DefaultsValue>(*value) : std::nullopt);
}

bool GroupDefaults::flag(std::string_view key, bool fallback) const {
    auto value = store_->value(key);
    if (!value || !value->is_boolean()) return fallback;
    return value->get<bool>();
}

void GroupDefaults::setFlag(std::string_view key, bool value) { store_->set(key, DefaultsValue(value)); }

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
    if (!value || !value->is_number_integer()) return NotificationTimeInterval::daily;
    return static_cast<NotificationTimeInterval>(value->get<std::int64_t>());
}

void GroupDefaults::setUpdateTimeInterval(NotificationTimeInterval value) {
    store_->set(GroupDefaultsKey::updateTimeInterval, DefaultsValue(rawValue(value)));
}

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

void GroupDefaults::resetToolUpdateConfigurations() { store_->remove(GroupDefaultsKey::newApplicationVersion); }

platform::defaults::Observation GroupDefaults::observe(std::string_view key,
                                                       std::shared_ptr<platform::dispatch::Queue> queue,
                                                       platform::defaults::ChangeHandler handler) const {
    return store_->observe(std::string(key), std::move(queue), std::move(handler));
}

}  // namespace sharedmodel
