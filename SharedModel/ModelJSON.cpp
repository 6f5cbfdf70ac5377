/*
 * Turns device-model records into JSON and reads the settings root back, leaving the
 * field-by-field work to the shared record coders. Only the device form checks its required
 * pointers first.
 */
#include "SharedModel/ModelJSON.h"

#include "Gearbase/FieldCoding.h"
#include "SharedModel/JSON.h"

namespace sharedmodel {

using gearbase::fields::recordFromJSON;
using gearbase::fields::recordToJSON;

namespace {

// Throws when a record pointer that the JSON form requires is null.
template <class P>
void required(const P& pointer, const char* record, const char* field) {
    // A null USB status, for example, gives "Device has no usbStatus".
    if (!pointer) throw EncodingError(std::string(record) + " has no " + field);
}

}  // namespace

Json toJSON(const gearbase::Device& d) {
    required(d.deviceId(), "Device", "deviceId");
    required(d.usbStatus(), "Device", "usbStatus");
    return recordToJSON(d);
}

Json toJSON(const gearbase::FirmwareInfo& info) { return recordToJSON(info); }

Json toJSON(const gearbase::DeviceSettings& s) { return recordToJSON(s); }

// Fills an empty record in place; if decoding throws, the partly filled record is dropped and the
// caller gets nothing.
std::shared_ptr<gearbase::DeviceSettings> deviceSettingsFromJSON(const gearbase::coding::Decoder& decoder) {
    auto settings = std::make_shared<gearbase::DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    recordFromJSON(decoder, *settings);
    return settings;
}

}  // namespace sharedmodel
