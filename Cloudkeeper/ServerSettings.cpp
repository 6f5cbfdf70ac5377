/*
 * Decides whether the update server's settings would change a device, and builds the settings to
 * write if so. The device's settings are turned into JSON and compared with the server's through
 * settingsDiffer and valuesDiffer, which call each other to go down into nested objects. A
 * difference found there is what lets the merge run; a null result means there is nothing to
 * write.
 */
#include "Cloudkeeper/ServerSettings.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace cloudkeeper {

namespace {

// A value that reads as a whole number: an integer, a Boolean (1 or 0), or a
// floating-point number without fraction within range.
std::optional<std::int64_t> wholeNumber(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // The JSON library counts unsigned numbers as integers too, so they are left to the next
    // branch, where a value above the signed maximum is refused instead of wrapping to a negative
    // one.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 is exact as a double; anything at or beyond it does not fit.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

bool isTextList(const Json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_string()) return false;
    return true;
}

bool valuesDiffer(const Json& current, const Json& server) {
    auto a = wholeNumber(current);
    auto b = wholeNumber(server);
    // 1, true and 1.0 all arrive here as 1 and count as equal.
    if (a && b) return *a != *b;
    if (current.is_string() && server.is_string())
        return current.get_ref<const std::string&>() != server.get_ref<const std::string&>();
    // An empty list passes as a list of texts, so [] differs from ["a"], but not from [1].
    if (isTextList(current) && isTextList(server)) return current != server;
    if (current.is_object() && server.is_object()) return settingsDiffer(current, server);
    return false;
}

}  // namespace

std::vector<DeviceInfo> deviceParts(const gearbase::Device& device) {
    std::vector<DeviceInfo> parts;
    parts.push_back({device.deviceId(), device.modelNameFP()});
    // Both are tested before the model name is dereferenced; either one missing leaves a list of
    // one part.
    if (device.registrationId() && device.modelNamePP())
        parts.push_back({device.registrationId(), *device.modelNamePP()});
    return parts;
}

std::vector<std::shared_ptr<gearbase::DeviceID>> partIdentifiers(const std::vector<DeviceInfo>& parts) {
    std::vector<std::shared_ptr<gearbase::DeviceID>> ids;
    ids.reserve(parts.size());
    for (const auto& part : parts) ids.push_back(part.deviceId);
    return ids;
}

bool settingsDiffer(const Json& current, const Json& server) {
    if (!current.is_object() || !server.is_object()) return false;
    for (const auto& [key, value] : server.items()) {
        auto mine = current.find(key);
        if (mine == current.end()) continue;
        if (valuesDiffer(*mine, value)) return true;
    }
    return false;
}

std::shared_ptr<gearbase::DeviceSettings> mergedServerSettings(const gearbase::DeviceSettings& current,
                                                               const sharedmodel::DeviceConfiguration& record,
                                                               const std::vector<DeviceInfo>& parts,
                                                               const std::shared_ptr<gearbase::DeviceID>& deviceId) {
    Json currentJSON;
    try {
        currentJSON = sharedmodel::jsonFrom(current, false);
    } catch (const std::exception&) {
        return nullptr;
    }
    Json server = record.serverSettings(partIdentifiers(parts));
    // Without this gate a server key that the device lacks would be enough to build settings:
    // {"x":1} against {"y":2} ends here.
    if (!settingsDiffer(currentJSON, server)) return nullptr;
    std::shared_ptr<gearbase::DeviceSettings> merged;
    try {
        merged = sharedmodel::object<gearbase::DeviceSettings>(sharedmodel::deepMerge(currentJSON, server));
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!merged) return nullptr;
    // Set after the merge, so the identifier passed in replaces whatever the merged JSON held.
    merged->setDeviceId(deviceId);
    return merged;
}

}  // namespace cloudkeeper
