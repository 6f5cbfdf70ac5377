/*
 * Turns a device's configuration record into JSON and back, and keeps it in the device additions.
 * A read takes the stored entry through fromJSON, after which serverSettings folds the settings of
 * the parts into one object; a write runs toJSON and replaces the entry. A record that does not
 * decode reads the same as one that was never stored, so configFromServer gives {} in both cases.
 */
#include "SharedModel/DeviceConfiguration.h"

#include "SharedModel/DeviceAdditions.h"

namespace sharedmodel {

// A null identifier is swapped for the empty one because toJSON dereferences deviceId_ without a
// check.
DeviceConfiguration::DeviceConfiguration(std::shared_ptr<gearbase::DeviceID> deviceId, Configs configs)
    : deviceId_(deviceId ? std::move(deviceId) : gearbase::DeviceID::empty()), configs_(std::move(configs)) {}

Json DeviceConfiguration::serverSettings() const {
    Json merged = Json::object();
    // The map iterates in ascending key order, which decides conflicts: with part "a" holding
    // {"v": 1} and part "b" holding {"v": 2}, the result is {"v": 2}.
    for (const auto& [part, entry] : configs_) merged = deepMerge(merged, entry.settings);
    return merged;
}

Json DeviceConfiguration::serverSettings(const std::vector<std::shared_ptr<gearbase::DeviceID>>& parts) const {
    Json merged = Json::object();
    for (const auto& part : parts) {
        if (!part) continue;
        if (auto entry = configs_.find(part->key()); entry != configs_.end())
            merged = deepMerge(merged, entry->second.settings);
    }
    return merged;
}

Json DeviceConfiguration::toJSON() const {
    Json configs = Json::object();
    for (const auto& [part, entry] : configs_)
        configs[part] = Json{{"checkSum", entry.checkSum}, {"settings", entry.settings}};
    return Json{{"deviceId", deviceId_->toJSON()}, {"configs", std::move(configs)}};
}

std::optional<DeviceConfiguration> DeviceConfiguration::fromJSON(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    auto id = json.find("deviceId");
    if (id == json.end()) return std::nullopt;
    std::shared_ptr<gearbase::DeviceID> deviceId;
    // A malformed identifier is reported by exception; it becomes none here, so callers have one
    // failure form to handle.
    try {
        deviceId = gearbase::coding::decode(
            *id, [](const gearbase::coding::Decoder& d) { return gearbase::DeviceID::fromJSON(d); });
    } catch (const gearbase::coding::DecodingError&) {
        return std::nullopt;
    }
    Configs configs;
    // A missing or non-object "configs" still yields a record, one with no parts; only the
    // identifier is required.
    if (auto stored = json.find("configs"); stored != json.end() && stored->is_object()) {
        for (const auto& [part, entry] : stored->items()) {
            if (!entry.is_object()) continue;
            auto sum = entry.find("checkSum");
            auto settings = entry.find("settings");
            if (sum == entry.end() || !sum->is_string() || settings == entry.end() || !settings->is_object()) continue;
            configs.emplace(part, Configuration{sum->get<std::string>(), *settings});
        }
    }
    return DeviceConfiguration(std::move(deviceId), std::move(configs));
}

std::optional<DeviceConfiguration> configuration(const gearbase::Device& device, GroupDefaults& defaults) {
    auto stored = DeviceAdditions(device, defaults).configuration();
    if (!stored) return std::nullopt;
    return DeviceConfiguration::fromJSON(*stored);
}

void setConfiguration(const gearbase::Device& device, const DeviceConfiguration& configuration,
                      GroupDefaults& defaults) {
    DeviceAdditions(device, defaults).setConfiguration(configuration.toJSON());
}

Json configFromServer(const gearbase::Device& device, GroupDefaults& defaults) {
    auto stored = configuration(device, defaults);
    return stored ? stored->serverSettings() : Json::object();
}

void resetFirmwareUpdateInfo(const gearbase::DeviceID& deviceId, GroupDefaults& defaults) {
    DeviceAdditions(deviceId, defaults).setFirmwareUpdateInfo(std::nullopt);
}

}  // namespace sharedmodel
