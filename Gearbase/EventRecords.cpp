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

coding::Json DeviceConfigMessage::toJSON() const {
    auto j = coding::Json::object();
    put(j, "deviceId", deviceId_);
    put(j, "hsMessage", hsMessage_);
    return j;
}

std::shared_ptr<DeviceConfigMessage> DeviceConfigMessage::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    auto deviceId = get<std::shared_ptr<DeviceID>>(c, "deviceId");
    auto hsMessage = get<ConfigMessageType>(c, "hsMessage");
    return std::make_shared<DeviceConfigMessage>(std::move(deviceId), hsMessage);
}

void DeviceConfigMessage::encode(KeyedArchiver& a) const {
    archive(a, "deviceId", deviceId_);
    archive(a, "hsMessage", hsMessage_);
}

std::shared_ptr<DeviceConfigMessage> DeviceConfigMessage::decode(KeyedUnarchiver& u) {
    std::shared_ptr<DeviceID> deviceId;
    ConfigMessageType hsMessage{};
    if (!unarchive(u, "deviceId", deviceId) || !unarchive(u, "hsMessage", hsMessage)) return nullptr;
    return std::make_shared<DeviceConfigMessage>(std::move(deviceId), hsMessage);
}

// ---- DeviceCallControlMessage -----------------------------------------------------

DeviceCallControlMessage::DeviceCallControlMessage(std::shared_ptr<DeviceID> deviceId, HeadsetEventType hsEvent,
                                                   std::optional<HeadsetCommandType> hsCommand)
    : deviceId_(std::move(deviceId)), hsEvent_(hsEvent), hsCommand_(hsCommand) {}

coding::Json DeviceCallControlMessage::toJSON() const {
    auto j = coding::Json::object();
    put(j, "deviceId", deviceId_);
    put(j, "hsEvent", hsEvent_);
    put(j, "hsCommand", hsCommand_);
    put(j, "callIdentifier", callIdentifier_);
    return j;
}

std::shared_ptr<DeviceCallControlMessage> DeviceCallControlMessage::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    auto deviceId = get<std::shared_ptr<DeviceID>>(c, "deviceId");
    auto hsEvent = get<HeadsetEventType>(c, "hsEvent");
    auto hsCommand = get<std::optional<HeadsetCommandType>>(c, "hsCommand");
    // "callIdentifier" is never read: the record holds 0 whatever the input says.
    return std::make_shared<DeviceCallControlMessage>(std::move(deviceId), hsEvent, hsCommand);
}

void DeviceCallControlMessage::encode(KeyedArchiver& a) const {
    archive(a, "deviceId", deviceId_);
    archive(a, "hsEvent", hsEvent_);
    archive(a, "hsCommand", hsCommand_);
}

std::shared_ptr<DeviceCallControlMessage> DeviceCallControlMessage::decode(KeyedUnarchiver& u) {
    std::shared_ptr<DeviceID> deviceId;
    HeadsetEventType hsEvent{};
    std::optional<HeadsetCommandType> hsCommand;
    if (!unarchive(u, "deviceId", deviceId) || !unarchive(u, "hsEvent", hsEvent) ||
        !unarchive(u, "hsCommand", hsCommand))
        return nullptr;
    return std::make_shared<DeviceCallControlMessage>(std::move(deviceId), hsEvent, hsCommand);
}

// ---- DeviceUpdateStatusMessage ----------------------------------------------------

DeviceUpdateStatusMessage::DeviceUpdateStatusMessage(std::shared_ptr<DeviceID> deviceId,
                                                     DeviceUpdateStatusCommandType hsCommand)
    : deviceId_(std::move(deviceId)), hsCommand_(hsCommand) {}

coding::Json DeviceUpdateStatusMessage::toJSON() const {
    auto j = coding::Json::object();
    put(j, "deviceId", deviceId_);
    put(j, "hsCommand", hsCommand_);
    return j;
}

std::shared_ptr<DeviceUpdateStatusMessage> DeviceUpdateStatusMessage::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    auto deviceId = get<std::shared_ptr<DeviceID>>(c, "deviceId");
    auto hsCommand = get<DeviceUpdateStatusCommandType>(c, "hsCommand");
    return std::make_shared<DeviceUpdateStatusMessage>(std::move(deviceId), hsCommand);
}

void DeviceUpdateStatusMessage::encode(KeyedArchiver& a) const {
    archive(a, "deviceId", deviceId_);
    archive(a, "hsCommand", hsCommand_);
}

std::shared_ptr<DeviceUpdateStatusMessage> DeviceUpdateStatusMessage::decode(KeyedUnarchiver& u) {
    std::shared_ptr<DeviceID> deviceId;
    DeviceUpdateStatusCommandType hsCommand{};
    if (!unarchive(u, "deviceId", deviceId) || !unarchive(u, "hsCommand", hsCommand)) return nullptr;
    return std::make_shared<DeviceUpdateStatusMessage>(std::move(deviceId), hsCommand);
}

// ---- USBDeviceEvent ---------------------------------------------------------------

USBDeviceEvent::USBDeviceEvent(std::shared_ptr<DeviceID> deviceId) : deviceId_(std::move(deviceId)) {}

coding::Json USBDeviceEvent::toJSON() const {
    auto j = coding::Json::object();
    put(j, "deviceId", deviceId_);
    return j;
}

std::shared_ptr<USBDeviceEvent> USBDeviceEvent::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    return std::make_shared<USBDeviceEvent>(get<std::shared_ptr<DeviceID>>(c, "deviceId"));
}

void USBDeviceEvent::encode(KeyedArchiver& a) const { archive(a, "deviceId", deviceId_); }

std::shared_ptr<USBDeviceEvent> USBDeviceEvent::decode(KeyedUnarchiver& u) {
    std::shared_ptr<DeviceID> deviceId;
    if (!unarchive(u, "deviceId", deviceId)) return nullptr;
    return std::make_shared<USBDeviceEvent>(std::move(deviceId));
}

// ---- USBDeviceStatusEvent ---------------------------------------------------------

USBDeviceStatusEvent::USBDeviceStatusEvent(std::shared_ptr<DeviceID> deviceId,
                                           std::shared_ptr<USBDeviceStatus> usbStatus)
    : deviceId_(std::move(deviceId)), usbStatus_(std::move(usbStatus)) {}

coding::Json USBDeviceStatusEvent::toJSON() const {
    auto j = coding::Json::object();
    put(j, "deviceId", deviceId_);
    put(j, "usbStatus", usbStatus_);
    return j;
}

std::shared_ptr<USBDeviceStatusEvent> USBDeviceStatusEvent::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    auto deviceId = get<std::shared_ptr<DeviceID>>(c, "deviceId");
    auto usbStatus = get<std::shared_ptr<USBDeviceStatus>>(c, "usbStatus");
    return std::make_shared<USBDeviceStatusEvent>(std::move(deviceId), std::move(usbStatus));
}

void USBDeviceStatusEvent::encode(KeyedArchiver& a) const {
    archive(a, "deviceId", deviceId_);
    archive(a, "usbStatus", usbStatus_);
}

std::shared_ptr<USBDeviceStatusEvent> USBDeviceStatusEvent::decode(KeyedUnarchiver& u) {
    std::shared_ptr<DeviceID> deviceId;
    std::shared_ptr<USBDeviceStatus> usbStatus;
    if (!unarchive(u, "deviceId", deviceId) || !unarchive(u, "usbStatus", usbStatus)) return nullptr;
    return std::make_shared<USBDeviceStatusEvent>(std::move(deviceId), std::move(usbStatus));
}

// ---- DeviceCall -------------------------------------------------------------------

namespace {

// The eleven fields in declaration order, for the description and both coders.
template <class C, class Visit>
void forEachCallField(C& call, Visit&& visit) {
    visit("isMuted", call.isMuted);
    visit("isHeld", call.isHeld);
    visit("isInCall", call.isInCall);
    visit("isRinging", call.isRinging);
    visit("isEnded", call.isEnded);
    visit("hasRinging", call.hasRinging);
    visit("hasActiveCall", call.hasActiveCall);
    visit("activeCallMuted", call.activeCallMuted);
    visit("hasHeldCall", call.hasHeldCall);
    visit("heldCallMuted", call.heldCallMuted);
    visit("numberOfCalls", call.numberOfCalls);
}

}  // namespace

std::string DeviceCall::description() const {
    std::string out;
    forEachCallField(*this, [&](const char* name, const auto& value) {
        if (!out.empty()) out += "\n ";
        out += name;
        out += " = ";
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
            out += value ? "true" : "false";
        else
            out += std::to_string(value);
    });
    return out;
}

void DeviceCall::encode(KeyedArchiver& a) const {
    forEachCallField(*this, [&](const char* key, const auto& value) { archive(a, key, value); });
}

std::shared_ptr<DeviceCall> DeviceCall::decode(KeyedUnarchiver& u) {
    auto call = std::make_shared<DeviceCall>();
    bool ok = true;
    forEachCallField(*call, [&](const char* key, auto& value) { ok = ok && unarchive(u, key, value); });
    if (!ok) return nullptr;
    return call;
}

}  // namespace gearbase
