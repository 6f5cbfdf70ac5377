#include "SharedModel/ModelJSON.h"

#include "Gearbase/FieldCoding.h"
#include "SharedModel/JSON.h"

namespace sharedmodel {

using gearbase::fields::getOptional;
using gearbase::fields::put;

namespace {

// Throws when a record pointer that the JSON form requires is null.
template <class P>
void required(const P& pointer, const char* record, const char* field) {
    if (!pointer) throw EncodingError(std::string(record) + " has no " + field);
}

}  // namespace

Json toJSON(const gearbase::Device& d) {
    required(d.deviceId(), "Device", "deviceId");
    required(d.usbStatus(), "Device", "usbStatus");
    auto j = Json::object();
    gearbase::Device::forEachField(d, [&](const char* key, const auto& member) { put(j, key, member); });
    return j;
}

Json toJSON(const gearbase::FirmwareInfo& info) {
    auto j = Json::object();
    gearbase::FirmwareInfo::forEachField(info, [&](const char* key, const auto& member) { put(j, key, member); });
    return j;
}

Json toJSON(const gearbase::DeviceSettings& s) {
    auto j = Json::object();
    gearbase::DeviceSettings::forEachField(s, [&](const char* key, const auto& member) { put(j, key, member); });
    return j;
}

std::shared_ptr<gearbase::DeviceSettings> deviceSettingsFromJSON(const gearbase::coding::Decoder& decoder) {
    auto c = decoder.container();
    auto settings = std::make_shared<gearbase::DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    gearbase::DeviceSettings::forEachField(*settings, [&](const char* key, auto& member) {
        member = getOptional<std::decay_t<decltype(member)>>(c, key);
    });
    return settings;
}

}  // namespace sharedmodel
