/*
 * Keeps extra entries for each headset in one dictionary of the group defaults, keyed by device
 * and then by entry name. Writes go through `changeDevices`, which runs inside a store update,
 * drops devices left empty and renews the dictionary's hash only when something changed.
 * `DeviceAdditions` fixes the device key and adds typed access on top of `GroupDefaults`. Reads
 * treat an entry of the wrong type as absent. The firmware records at the end convert to and from
 * the stored JSON form.
 */
#include "SharedModel/DeviceAdditions.h"

#include <random>

namespace sharedmodel {

namespace {

// The hash lies in the same dictionary as the devices, beside their keys, so code that reads or
// writes by device key has to keep this one out.
constexpr std::string_view kHashKey = "hash";

// The hash is 64 random bits, not a digest of the content: it tells that the devices changed, and
// the same content written again later gets another value. The digits come out lowest first, so
// bits ending in 0x2f give a hash starting "f2".
std::string newHash() {
    // One generator for each thread, so no lock is needed.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t bits = generator();
    std::string hash(16, '0');
    for (char& c : hash) {
        c = kHex[bits & 0x0f];
        bits >>= 4;
    }
    return hash;
}

// Applies `change` to the device dictionaries inside the root dictionary `root`
// (within a store write); renews the hash when they changed. True when changed.
bool changeDevices(DefaultsValue& root, const std::function<void(DefaultsValue& devices)>& change) {
    DefaultsValue devices = DefaultsValue::object();
    // A missing or malformed dictionary counts as empty and is replaced on the first real change.
    if (auto it = root.find(GroupDefaultsKey::devicesAddition); it != root.end() && it->is_object()) devices = *it;
    // Taken out before the copy, so `change` sees devices only and the comparison below isn't
    // affected by the hash.
    devices.erase(std::string(kHashKey));
    const DefaultsValue before = devices;
    change(devices);
    // A device without entries leaves the dictionary.
    for (auto it = devices.begin(); it != devices.end();) {
        // A value that isn't a dictionary is dropped as well. `erase` returns the next position,
        // so the iterator advances only in the other branch.
        if (!it->is_object() || it->empty()) {
            it = devices.erase(it);
        } else {
            ++it;
        }
    }
    // Compared after the clean-up. Removing an entry from an unknown device creates an empty
    // device, which the loop drops again, so nothing is written and the hash stays. An empty
    // device that was already stored does count as a change when dropped.
    if (devices == before) return false;
    devices[std::string(kHashKey)] = newHash();
    root[std::string(GroupDefaultsKey::devicesAddition)] = std::move(devices);
    return true;
}

// Removes the named entries of every device (all but `exceptKey`).
void clearEntries(DefaultsValue& devices, std::initializer_list<UserDefaultsDevicesAdditionsKey> keys,
                  const std::optional<std::string>& exceptKey = std::nullopt) {
    for (auto& [deviceKey, entries] : devices.items()) {
        // The excepted device keeps its entries, also when it is the only one that has them.
        if (exceptKey && deviceKey == *exceptKey) continue;
        if (!entries.is_object()) continue;
        for (auto key : keys) entries.erase(std::string(entryName(key)));
    }
}

}  // namespace

// These names are the keys in the stored dictionary: changing one leaves the entries already
// stored under the old name unread.
std::string_view entryName(UserDefaultsDevicesAdditionsKey key) {
    switch (key) {
        case UserDefaultsDevicesAdditionsKey::newFirmwareVersionFP: return "newFirmwareVersionFP";
        case UserDefaultsDevicesAdditionsKey::newFirmwareVersionFPURL: return "newFirmwareVersionFPURL";
        case UserDefaultsDevicesAdditionsKey::newFirmwareVersionPP: return "newFirmwareVersionPP";
        case UserDefaultsDevicesAdditionsKey::newFirmwareVersionPPURL: return "newFirmwareVersionPPURL";
        case UserDefaultsDevicesAdditionsKey::configuration: return "configuration";
        case UserDefaultsDevicesAdditionsKey::inCallState: return "inCallState";
        case UserDefaultsDevicesAdditionsKey::firmwareUpdateInfo: return "firmwareUpdateInfo";
        case UserDefaultsDevicesAdditionsKey::inputVolume: return "inputVolume";
    }
    return "unknown";
}

// ---- GroupDefaults: the devices-addition dictionary ------------------------------------

DefaultsValue GroupDefaults::devicesAddition() const {
    // The result still contains the hash beside the devices, so a caller that walks it must expect
    // one value that isn't a device.
    auto value = store_->value(GroupDefaultsKey::devicesAddition);
    if (!value || !value->is_object()) return DefaultsValue::object();
    return *value;
}

std::optional<DefaultsValue> GroupDefaults::deviceAddition(UserDefaultsDevicesAdditionsKey key,
                                                           const std::string& deviceKey) const {
    DefaultsValue devices = devicesAddition();
    auto device = devices.find(deviceKey);
    // Neither the hash key nor a device stored as something other than a dictionary has entries to
    // look up.
    if (deviceKey == kHashKey || device == devices.end() || !device->is_object()) return std::nullopt;
    auto entry = device->find(entryName(key));
    if (entry == device->end()) return std::nullopt;
    return *entry;
}

bool GroupDefaults::changeDevicesAddition(const std::function<void(DefaultsValue& devices)>& change) {
    bool changed = false;
    // The result is set inside the store's update, so the function must have run by the time
    // `update` returns.
    store_->update([&](DefaultsValue& root) { changed = changeDevices(root, change); });
    return changed;
}

bool GroupDefaults::setDeviceAddition(UserDefaultsDevicesAdditionsKey key, std::optional<DefaultsValue> value,
                                      const std::string& deviceKey) {
    if (deviceKey == kHashKey) return false;  // not a device
    return changeDevicesAddition([&](DefaultsValue& devices) {
        // Indexing creates the device when it is new. If nothing is then stored in it,
        // `changeDevices` removes it again.
        DefaultsValue& entries = devices[deviceKey];
        if (!entries.is_object()) entries = DefaultsValue::object();
        if (value) {
            entries[std::string(entryName(key))] = *value;
        } else {
            entries.erase(std::string(entryName(key)));
        }
    });
}

std::optional<std::string> GroupDefaults::inCallState(const gearbase::DeviceID& deviceId) const {
    auto value = deviceAddition(UserDefaultsDevicesAdditionsKey::inCallState, deviceId.key());
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Clears the call state of every device but the given one, in a single update, so the hash is
// renewed at most once.
void GroupDefaults::resetDeviceCallStates(const gearbase::DeviceID& exceptDeviceId) {
    changeDevicesAddition([&](DefaultsValue& devices) {
        clearEntries(devices, {UserDefaultsDevicesAdditionsKey::inCallState}, exceptDeviceId.key());
    });
}

std::optional<double> GroupDefaults::inputVolume(const gearbase::DeviceID& deviceId) const {
    auto value = deviceAddition(UserDefaultsDevicesAdditionsKey::inputVolume, deviceId.key());
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

void GroupDefaults::setInputVolume(std::optional<double> volume, const gearbase::DeviceID& deviceId) {
    // Only an absent volume removes the entry; a volume of 0 is a value and is stored.
    setDeviceAddition(UserDefaultsDevicesAdditionsKey::inputVolume,
                      volume ? std::optional<DefaultsValue>(*volume) : std::nullopt, deviceId.key());
}

void GroupDefaults::resetDeviceAdditions() {
    using K = UserDefaultsDevicesAdditionsKey;
    // Clears the firmware versions, their URLs and the configuration. The call state, the input
    // volume and `firmwareUpdateInfo` stay.
    changeDevicesAddition([](DefaultsValue& devices) {
        clearEntries(devices, {K::newFirmwareVersionFP, K::newFirmwareVersionFPURL, K::newFirmwareVersionPP,
                               K::newFirmwareVersionPPURL, K::configuration});
    });
}

void GroupDefaults::resetHelperRuntimeDefaults() {
    // The two connection flags and the call states change in one store update. It calls
    // `changeDevices` directly, because `changeDevicesAddition` would start a second update inside
    // this one. The flags are set even when no device changes.
    store_->update([](DefaultsValue& root) {
        root[std::string(GroupDefaultsKey::isAvayaEquinoxConnected)] = false;
        root[std::string(GroupDefaultsKey::isMSTeamsConnected)] = false;
        changeDevices(root, [](DefaultsValue& devices) {
            clearEntries(devices, {UserDefaultsDevicesAdditionsKey::inCallState});
        });
    });
}

// ---- one device --------------------------------------------------------------------------

void toUserDefaults(UserDefaultsDevicesAdditionsKey key, const std::optional<DefaultsValue>& value,
                    const gearbase::DeviceID& deviceId) {
    GroupDefaults::group().setDeviceAddition(key, value, deviceId.key());
}

DeviceAdditions::DeviceAdditions(const gearbase::DeviceID& deviceId, GroupDefaults& defaults)
    : deviceKey_(deviceId.key()), defaults_(defaults) {}

// Devices without an ID share the entries under the empty key.
DeviceAdditions::DeviceAdditions(const gearbase::Device& device, GroupDefaults& defaults)
    : deviceKey_(device.deviceId() ? device.deviceId()->key() : std::string(gearbase::DeviceID::kEmptyKey)),
      defaults_(defaults) {}

std::optional<std::string> DeviceAdditions::text(UserDefaultsDevicesAdditionsKey key) const {
    auto value = defaults_.deviceAddition(key, deviceKey_);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void DeviceAdditions::setText(UserDefaultsDevicesAdditionsKey key, const std::optional<std::string>& value) {
    defaults_.setDeviceAddition(key, value ? std::optional<DefaultsValue>(*value) : std::nullopt, deviceKey_);
}

// The getter's name is also the enumerator's name, so the two must stay the same for a new text
// entry to compile.
#define KORVEL_DEVICE_TEXT(getter, setter)                                  \
    std::optional<std::string> DeviceAdditions::getter() const {            \
        return text(UserDefaultsDevicesAdditionsKey::getter);               \
    }                                                                       \
    void DeviceAdditions::setter(const std::optional<std::string>& value) { \
        setText(UserDefaultsDevicesAdditionsKey::getter, value);            \
    }

KORVEL_DEVICE_TEXT(newFirmwareVersionFP, setNewFirmwareVersionFP)
KORVEL_DEVICE_TEXT(newFirmwareVersionFPURL, setNewFirmwareVersionFPURL)
KORVEL_DEVICE_TEXT(newFirmwareVersionPP, setNewFirmwareVersionPP)
KORVEL_DEVICE_TEXT(newFirmwareVersionPPURL, setNewFirmwareVersionPPURL)
#undef KORVEL_DEVICE_TEXT

std::optional<DefaultsValue> DeviceAdditions::configuration() const {
    return defaults_.deviceAddition(UserDefaultsDevicesAdditionsKey::configuration, deviceKey_);
}

void DeviceAdditions::setConfiguration(const std::optional<DefaultsValue>& value) {
    defaults_.setDeviceAddition(UserDefaultsDevicesAdditionsKey::configuration, value, deviceKey_);
}

std::optional<DeviceFirmwareUpdateInfo> DeviceAdditions::firmwareUpdateInfo() const {
    auto stored = defaults_.deviceAddition(UserDefaultsDevicesAdditionsKey::firmwareUpdateInfo, deviceKey_);
    if (!stored) return std::nullopt;
    // A stored record that doesn't parse gives none, just as when nothing is stored.
    return DeviceFirmwareUpdateInfo::fromJSON(*stored);
}

// A record with neither part is stored as an empty object and reads back as such a record; only an
// absent value removes the entry.
void DeviceAdditions::setFirmwareUpdateInfo(const std::optional<DeviceFirmwareUpdateInfo>& value) {
    defaults_.setDeviceAddition(UserDefaultsDevicesAdditionsKey::firmwareUpdateInfo,
                                value ? std::optional<DefaultsValue>(value->toJSON()) : std::nullopt, deviceKey_);
}

DefaultsValue FirmwareUpdateInfo::toJSON() const { return {{"link", link}, {"version", version}}; }

std::optional<FirmwareUpdateInfo> FirmwareUpdateInfo::fromJSON(const DefaultsValue& json) {
    if (!json.is_object()) return std::nullopt;
    auto link = json.find("link");
    auto version = json.find("version");
    // Both texts are required, so a record with a link but no version is refused rather than half
    // filled.
    if (link == json.end() || !link->is_string() || version == json.end() || !version->is_string()) return std::nullopt;
    return FirmwareUpdateInfo{link->get<std::string>(), version->get<std::string>()};
}

DefaultsValue DeviceFirmwareUpdateInfo::toJSON() const {
    DefaultsValue json = DefaultsValue::object();
    if (fpInfo) json["fpInfo"] = fpInfo->toJSON();
    if (ppInfo) json["ppInfo"] = ppInfo->toJSON();
    return json;
}

std::optional<DeviceFirmwareUpdateInfo> DeviceFirmwareUpdateInfo::fromJSON(const DefaultsValue& json) {
    if (!json.is_object()) return std::nullopt;
    DeviceFirmwareUpdateInfo info;
    // Pairs each key with the member it fills, so both parts follow the same rule: an absent part
    // stays empty, but a part that is present and malformed refuses the whole record. An empty
    // object therefore gives a record without parts, while an "fpInfo" lacking its version gives
    // none, even beside a good "ppInfo".
    for (auto [key, part] : {std::pair{"fpInfo", &info.fpInfo}, std::pair{"ppInfo", &info.ppInfo}}) {
        auto it = json.find(key);
        if (it == json.end()) continue;
        *part = FirmwareUpdateInfo::fromJSON(*it);
        if (!*part) return std::nullopt;
    }
    return info;
}

std::string displayName(std::string_view modelName) {
    // A headset with no model name still gets a name to show.
    if (modelName.empty()) return "Headset";
    return std::string(modelName);
}

}  // namespace sharedmodel
