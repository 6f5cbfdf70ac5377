// What the headset layer reports about a base, turned into delegate events.
#include "Earbase/Earbase.h"

#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"

namespace earbase {

using gearbase::ConfigMessageType;
using gearbase::GearbaseDelegate;
using gearbase::HeadsetCommandType;
using gearbase::HeadsetEventType;

// Translates a status number into a message type and tells the delegate. A number outside the
// table is logged as an error and produces no event, but the leaving line is still written.
void Earbase::configurationCallback(earlink::HsConfiguration& configuration, UsbCfgApiStatusTypeVeneer status) {
    // The channel must still have its HID device here: the result is dereferenced without a test,
    // and the serial number identifies the base in the record.
    const auto serial = configuration.hidDevice()->serialNumber();
    logger_.debug("Entering function: configurationCallback() with serial = {}, status = {}", serial,
                  earlink::description(status));
    std::optional<ConfigMessageType> message;
    // The cast to int lets plain numbers serve as case labels. For example, 152 gives
    // registrationsStatus, while 6 falls to the default and leaves message empty.
    switch (static_cast<int>(status)) {
        case 3: message = ConfigMessageType::wirelessHeadsetStatus; break;
        case 4: message = ConfigMessageType::smartReleaseStatus; break;
        case 5: message = ConfigMessageType::batteryChargeStatusUpdate; break;
        case 152: message = ConfigMessageType::registrationsStatus; break;
        case 153: message = ConfigMessageType::syncTimeDateRequest; break;
        case 154: message = ConfigMessageType::configSettingChanged; break;
        default: logger_.error("Unexpected status in configurationCallback(): {}", earlink::description(status));
    }
    if (message) {
        auto record = std::make_shared<gearbase::DeviceConfigMessage>(DeviceID::fromSerialNumber(serial), *message);
        // The lambda refers to the local record, so it is valid only inside this block.
        notifyDelegate([&](GearbaseDelegate& d) { d.configMessageDidReceive(record); });
    }
    logger_.debug("Leaving function: configurationCallback()");
}

// callbackType decides how headsetEvent is read: as an event number for a request from the
// headset, as a command number for a response or a reject. callId is only logged; the record does
// not carry it.
void Earbase::callControlCallback(earlink::HsCallControl& channel, UsbCcApiCallBackTypeVeneer callbackType,
                                  std::int64_t headsetEvent, std::uint64_t callId) {
    const auto serial = channel.hidDevice()->serialNumber();
    logger_.debug(
        "Entering function: callControlCallback() with serial = {}, callback type = {}, headset event = {}, call ID = "
        "{}",
        serial, earlink::description(callbackType), headsetEvent, callId);
    // Only event decides whether the delegate is told; command is an optional extra that stays
    // empty for headset requests.
    std::optional<HeadsetEventType> event;
    std::optional<HeadsetCommandType> command;
    switch (static_cast<int>(callbackType)) {
        case USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS:
            // The headset's requests share their numbers with the event cases.
            event = gearbase::enumFromRawValue<HeadsetEventType>(headsetEvent);
            // An unknown number leaves event empty, so the delegate hears nothing and this line is
            // the only trace of it.
            if (!event) logger_.error("Unexpected headsetEvent in callControlCallback(): {}", headsetEvent);
            break;
        case USB_CC_API_CALLBACK_CMD_RESPONSE:
        case USB_CC_API_CALLBACK_CMD_REJECT:
            // Accepted or rejected follows from the callback type alone, so event is set whatever
            // the command number is.
            event = callbackType == USB_CC_API_CALLBACK_CMD_RESPONSE ? HeadsetEventType::commandAccepted
                                                                     : HeadsetEventType::commandRejected;
            // Commands share their numbers with the command cases; a ping has none.
            command = gearbase::enumFromRawValue<HeadsetCommandType>(headsetEvent);
            // A number without a command case is not an error here: the record goes out with an
            // empty command.
            break;
        default: logger_.error("Unknown UsbCcApiCallBackTypeVeneer value used in switch!");
    }
    if (event) {
        // event is known to be set and is unwrapped, while command is passed as the optional
        // itself.
        auto record =
            std::make_shared<gearbase::DeviceCallControlMessage>(DeviceID::fromSerialNumber(serial), *event, command);
        notifyDelegate([&](GearbaseDelegate& d) { d.callControlMessageDidReceive(record); });
    }
    logger_.debug("Leaving function: callControlCallback()");
}

// Works like the other callbacks, except that an unknown command number is logged at debug level,
// not as an error.
void Earbase::updateStatusCallback(earlink::HsUpdateStatus& channel, std::int64_t command) {
    const auto serial = channel.hidDevice()->serialNumber();
    logger_.debug("Entering function: updateStatusCallback() with serial = {}, hsCommand = {}", serial, command);
    if (auto type = gearbase::enumFromRawValue<gearbase::DeviceUpdateStatusCommandType>(command)) {
        auto record = std::make_shared<gearbase::DeviceUpdateStatusMessage>(DeviceID::fromSerialNumber(serial), *type);
        notifyDelegate([&](GearbaseDelegate& d) { d.updateStatusMessageDidReceive(record); });
    } else {
        logger_.debug("updateStatusCallback() with serial = {}, unsupported hsCommand = {}", serial, command);
    }
    logger_.debug("Leaving function: updateStatusCallback()");
}

// Unlike the callbacks above, this one filters nothing: whatever the status, one event goes to the
// delegate, with the number converted by usbStatus.
void Earbase::hidWriteStatusChangedCallback(const std::shared_ptr<earlink::HeadsetHIDDevice>& device,
                                            std::int32_t status) {
    const auto serial = device->serialNumber();
    // The unsigned cast makes a negative status print as its 32-bit pattern: -1 appears as
    // 0xFFFFFFFF, and 5 as 0x05. The raw number is logged because the record holds only the
    // converted status.
    logger_.debug("New status received from USB:\nStatus code: 0x{:02X}\nDevice: {}",
                  static_cast<std::uint32_t>(status), serial);
    auto record =
        std::make_shared<gearbase::USBDeviceStatusEvent>(DeviceID::fromSerialNumber(serial), usbStatus(status));
    notifyDelegate([&](GearbaseDelegate& d) { d.deviceStatusDidChange(record); });
}

}  // namespace earbase
