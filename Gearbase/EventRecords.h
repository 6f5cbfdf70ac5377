// The event records that carry what happens on a device to every client of the
// device data source, and `DeviceCall`, the call state the softphone side hands to
// the headset.
//
// The five event records are immutable, built by their memberwise constructor or by
// decoding. `DeviceCall` is the exception: a plain constructor and writable fields.
// No record defines equality of its own beyond identity.
//
// Keyed (JSON) coding: the five event records, fields in declaration order. Every
// record, `DeviceCall` included, has an archive form under its type name so that it
// crosses process boundaries field for field.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Gearbase/Coding.h"
#include "Gearbase/DeviceID.h"
#include "Gearbase/DeviceRecords.h"
#include "Gearbase/Enumerations.h"
#include "Gearbase/FieldCoding.h"
#include "Platform/Archive/Archive.h"

namespace gearbase {

// A configuration indication of a device.
class DeviceConfigMessage : public platform::archive::Object {
public:
    DeviceConfigMessage(std::shared_ptr<DeviceID> deviceId, ConfigMessageType hsMessage);

    const std::shared_ptr<DeviceID>& deviceId() const { return deviceId_; }
    ConfigMessageType hsMessage() const { return hsMessage_; }

    coding::Json toJSON() const;
    static std::shared_ptr<DeviceConfigMessage> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<DeviceConfigMessage> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& message, Visit&& visit) {
        visit("deviceId", message.deviceId_);
        visit("hsMessage", message.hsMessage_);
    }

private:
    std::shared_ptr<DeviceID> deviceId_;
    ConfigMessageType hsMessage_;
};

// A call-control event of the headset, or the answer to a command sent to it.
class DeviceCallControlMessage : public platform::archive::Object {
public:
    // `callIdentifier` is always 0.
    DeviceCallControlMessage(std::shared_ptr<DeviceID> deviceId, HeadsetEventType hsEvent,
                             std::optional<HeadsetCommandType> hsCommand);

    const std::shared_ptr<DeviceID>& deviceId() const { return deviceId_; }
    HeadsetEventType hsEvent() const { return hsEvent_; }
    // The command a commandAccepted or commandRejected event refers to; absent with
    // the other events.
    const std::optional<HeadsetCommandType>& hsCommand() const { return hsCommand_; }
    std::uint64_t callIdentifier() const { return callIdentifier_; }

    // Writes "callIdentifier" as 0; decoding never reads it.
    coding::Json toJSON() const;
    static std::shared_ptr<DeviceCallControlMessage> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<DeviceCallControlMessage> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& message, Visit&& visit) {
        visit("deviceId", message.deviceId_);
        visit("hsEvent", message.hsEvent_);
        visit("hsCommand", message.hsCommand_);
        visit("callIdentifier", fields::writtenToJSONOnly(message.callIdentifier_));
    }

private:
    std::shared_ptr<DeviceID> deviceId_;
    HeadsetEventType hsEvent_;
    std::optional<HeadsetCommandType> hsCommand_;
    std::uint64_t callIdentifier_ = 0;
};

// A request of the headset on the update-status channel (mute on, mute off).
class DeviceUpdateStatusMessage : public platform::archive::Object {
public:
    DeviceUpdateStatusMessage(std::shared_ptr<DeviceID> deviceId, DeviceUpdateStatusCommandType hsCommand);

    const std::shared_ptr<DeviceID>& deviceId() const { return deviceId_; }
    DeviceUpdateStatusCommandType hsCommand() const { return hsCommand_; }

    coding::Json toJSON() const;
    static std::shared_ptr<DeviceUpdateStatusMessage> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<DeviceUpdateStatusMessage> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& message, Visit&& visit) {
        visit("deviceId", message.deviceId_);
        visit("hsCommand", message.hsCommand_);
    }

private:
    std::shared_ptr<DeviceID> deviceId_;
    DeviceUpdateStatusCommandType hsCommand_;
};

// A device was admitted or removed.
class USBDeviceEvent : public platform::archive::Object {
public:
    explicit USBDeviceEvent(std::shared_ptr<DeviceID> deviceId);

    const std::shared_ptr<DeviceID>& deviceId() const { return deviceId_; }

    coding::Json toJSON() const;
    static std::shared_ptr<USBDeviceEvent> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<USBDeviceEvent> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& event, Visit&& visit) {
        visit("deviceId", event.deviceId_);
    }

private:
    std::shared_ptr<DeviceID> deviceId_;
};

// The USB HID status of a device changed.
class USBDeviceStatusEvent : public platform::archive::Object {
public:
    USBDeviceStatusEvent(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<USBDeviceStatus> usbStatus);

    const std::shared_ptr<DeviceID>& deviceId() const { return deviceId_; }
    const std::shared_ptr<USBDeviceStatus>& usbStatus() const { return usbStatus_; }

    coding::Json toJSON() const;
    static std::shared_ptr<USBDeviceStatusEvent> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<USBDeviceStatusEvent> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& event, Visit&& visit) {
        visit("deviceId", event.deviceId_);
        visit("usbStatus", event.usbStatus_);
    }

private:
    std::shared_ptr<DeviceID> deviceId_;
    std::shared_ptr<USBDeviceStatus> usbStatus_;
};

// The call state of one device as the softphone side sees it. All flags false and
// no calls after construction; every field writable.
class DeviceCall : public platform::archive::Object {
public:
    DeviceCall() = default;

    bool isMuted = false;
    bool isHeld = false;
    bool isInCall = false;
    bool isRinging = false;
    bool isEnded = false;
    bool hasRinging = false;
    bool hasActiveCall = false;
    bool activeCallMuted = false;
    bool hasHeldCall = false;
    bool heldCallMuted = false;
    std::int64_t numberOfCalls = 0;

    // Eleven lines "isMuted = false", " isHeld = false", ..., " numberOfCalls = 0",
    // joined by a line feed and one blank.
    std::string description() const override;

    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<DeviceCall> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The eleven fields with their keys, in declaration order, for the description
    // and both archive coders.
    template <class R, class Visit>
    static void forEachField(R& call, Visit&& visit) {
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
};

}  // namespace gearbase
