/*
 * Builds the device event records and DeviceCall and codes them. Each coder hands the record to a
 * shared template that walks its forEachField list, so keys, order and treatment of fields are
 * settled in that list. Reading fills a blank record: a failed JSON read throws, while a failed
 * archive read gives a null pointer. DeviceCall has no JSON form and builds its description from
 * the same list.
 */
#include "Gearbase/EventRecords.h"

#include "Gearbase/RecordCoding.h"

namespace gearbase {

PLATFORM_ARCHIVE_REGISTER_CLASS(DeviceConfigMessage, "DeviceConfigMessage");
PLATFORM_ARCHIVE_REGISTER_CLASS(DeviceCallControlMessage, "DeviceCallControlMessage");
PLATFORM_ARCHIVE_REGISTER_CLASS(DeviceUpdateStatusMessage, "DeviceUpdateStatusMessage");
PLATFORM_ARCHIVE_REGISTER_CLASS(USBDeviceEvent, "USBDeviceEvent");
PLATFORM_ARCHIVE_REGISTER_CLASS(USBDeviceStatusEvent, "USBDeviceStatusEvent");
PLATFORM_ARCHIVE_REGISTER_CLASS(DeviceCall, "DeviceCall");

// ---- DeviceConfigMessage ----------------------------------------------------------

DeviceConfigMessage::DeviceConfigMessage(std::shared_ptr<DeviceID> deviceId, ConfigMessageType hsMessage)
    : deviceId_(std::move(deviceId)), hsMessage_(hsMessage) {}

coding::Json DeviceConfigMessage::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<DeviceConfigMessage> DeviceConfigMessage::fromJSON(const coding::Decoder& decoder) {
    // The null device and zero enum value are placeholders: both keys are required, so they are
    // overwritten or the read throws and the blank is dropped.
    auto record = std::make_shared<DeviceConfigMessage>(nullptr, ConfigMessageType{});
    recordFromJSON(decoder, *record);
    return record;
}

// A null deviceId_ is left out without an error, yet decode requires that entry, so a record must
// hold a device to survive the round trip.
void DeviceConfigMessage::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<DeviceConfigMessage> DeviceConfigMessage::decode(KeyedUnarchiver& u) {
    auto record = std::make_shared<DeviceConfigMessage>(nullptr, ConfigMessageType{});
    // Reading stops at the first field that fails, and a partly filled record is dropped instead
    // of being returned.
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- DeviceCallControlMessage -----------------------------------------------------

DeviceCallControlMessage::DeviceCallControlMessage(std::shared_ptr<DeviceID> deviceId, HeadsetEventType hsEvent,
                                                   std::optional<HeadsetCommandType> hsCommand)
    : deviceId_(std::move(deviceId)), hsEvent_(hsEvent), hsCommand_(hsCommand) {}

// "callIdentifier" is written but never read: the record holds 0 whatever the input says.
coding::Json DeviceCallControlMessage::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<DeviceCallControlMessage> DeviceCallControlMessage::fromJSON(const coding::Decoder& decoder) {
    // hsCommand starts absent and stays so when its key is missing or null; the device and the
    // event are required.
    auto record = std::make_shared<DeviceCallControlMessage>(nullptr, HeadsetEventType{}, std::nullopt);
    recordFromJSON(decoder, *record);
    return record;
}

// Writes at most three entries: callIdentifier is skipped, and an absent hsCommand leaves none.
void DeviceCallControlMessage::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<DeviceCallControlMessage> DeviceCallControlMessage::decode(KeyedUnarchiver& u) {
    auto record = std::make_shared<DeviceCallControlMessage>(nullptr, HeadsetEventType{}, std::nullopt);
    // A missing hsCommand entry reads as absent, but one whose number is no case of the enum fails
    // the whole decode.
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- DeviceUpdateStatusMessage ----------------------------------------------------

DeviceUpdateStatusMessage::DeviceUpdateStatusMessage(std::shared_ptr<DeviceID> deviceId,
                                                     DeviceUpdateStatusCommandType hsCommand)
    : deviceId_(std::move(deviceId)), hsCommand_(hsCommand) {}

// JSON carries hsCommand as name text and the archive as a raw integer, so changing a name text
// affects the first form and renumbering a case the second.
coding::Json DeviceUpdateStatusMessage::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<DeviceUpdateStatusMessage> DeviceUpdateStatusMessage::fromJSON(const coding::Decoder& decoder) {
    auto record = std::make_shared<DeviceUpdateStatusMessage>(nullptr, DeviceUpdateStatusCommandType{});
    recordFromJSON(decoder, *record);
    return record;
}

void DeviceUpdateStatusMessage::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<DeviceUpdateStatusMessage> DeviceUpdateStatusMessage::decode(KeyedUnarchiver& u) {
    auto record = std::make_shared<DeviceUpdateStatusMessage>(nullptr, DeviceUpdateStatusCommandType{});
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- USBDeviceEvent ---------------------------------------------------------------

USBDeviceEvent::USBDeviceEvent(std::shared_ptr<DeviceID> deviceId) : deviceId_(std::move(deviceId)) {}

coding::Json USBDeviceEvent::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<USBDeviceEvent> USBDeviceEvent::fromJSON(const coding::Decoder& decoder) {
    auto record = std::make_shared<USBDeviceEvent>(nullptr);
    recordFromJSON(decoder, *record);
    return record;
}

void USBDeviceEvent::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<USBDeviceEvent> USBDeviceEvent::decode(KeyedUnarchiver& u) {
    auto record = std::make_shared<USBDeviceEvent>(nullptr);
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- USBDeviceStatusEvent ---------------------------------------------------------

USBDeviceStatusEvent::USBDeviceStatusEvent(std::shared_ptr<DeviceID> deviceId,
                                           std::shared_ptr<USBDeviceStatus> usbStatus)
    : deviceId_(std::move(deviceId)), usbStatus_(std::move(usbStatus)) {}

coding::Json USBDeviceStatusEvent::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<USBDeviceStatusEvent> USBDeviceStatusEvent::fromJSON(const coding::Decoder& decoder) {
    // Neither field is marked optional, so a missing usbStatus throws instead of leaving this null
    // in place.
    auto record = std::make_shared<USBDeviceStatusEvent>(nullptr, nullptr);
    recordFromJSON(decoder, *record);
    return record;
}

void USBDeviceStatusEvent::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<USBDeviceStatusEvent> USBDeviceStatusEvent::decode(KeyedUnarchiver& u) {
    auto record = std::make_shared<USBDeviceStatusEvent>(nullptr, nullptr);
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- DeviceCall -------------------------------------------------------------------

std::string DeviceCall::description() const {
    std::string out;
    forEachField(*this, [&](const char* name, const auto& value) {
        // The text is empty only before the first field, so the separator falls between fields and
        // never at either end.
        if (!out.empty()) out += "\n ";
        out += name;
        out += " = ";
        // Decay strips the const reference so that the comparison with bool can match; without
        // this branch std::to_string would print a true flag as 1.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) out += value ? "true" : "false";
        else out += std::to_string(value);
    });
    return out;
}

void DeviceCall::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<DeviceCall> DeviceCall::decode(KeyedUnarchiver& u) {
    auto call = std::make_shared<DeviceCall>();
    // All eleven entries are required, so one missing flag gives null, not a call with that flag
    // left false.
    return recordDecode(u, *call) ? call : nullptr;
}

}  // namespace gearbase
