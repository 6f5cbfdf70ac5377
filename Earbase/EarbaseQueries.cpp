// Which bases are connected and what they are.
#include "Earbase/Earbase.h"

#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"

namespace earbase {

using gearbase::BatteryStatusType;
using gearbase::GearbaseError;
using gearbase::SmartReleaseHeadsetType;
using platform::archive::ErrorException;

// ---- records ------------------------------------------------------------------------------

std::shared_ptr<gearbase::USBDeviceStatus> Earbase::usbStatus(std::int32_t hidWriteCode) {
    // Zero is the only success code. Any other value, for instance 5, gives the category
    // hidWriteError and is also stored as it came, so the exact code stays available in the
    // record.
    return std::make_shared<gearbase::USBDeviceStatus>(
        hidWriteCode != 0 ? gearbase::USBStatusCategory::hidWriteError : gearbase::USBStatusCategory::hidSuccess,
        hidWriteCode);
}

namespace {
// The switch works on the plain integer, so a value from the base that the enumeration does not
// name still lands in the default: 2 is mono, 3 is stereo, and 0, 1 or 4 all give none.
SmartReleaseHeadsetType smartReleaseHeadset(earlink::ConfSrHsTypeVeneer value) {
    switch (static_cast<int>(value)) {
        case 2: return SmartReleaseHeadsetType::mono;
        case 3: return SmartReleaseHeadsetType::stereo;
        default: return SmartReleaseHeadsetType::none;
    }
}

// Only exact raw values match; nothing is rounded. In the middle of the scale the public name is
// ten below the raw number: 30 becomes twenty and 90 becomes eighty, while 100 is full. A value in
// between, such as 40, is reported as no level at all, the same as a missing one.
std::optional<BatteryStatusType> batteryLevel(const std::optional<earlink::ConfBatteryStatusTypeVeneer>& value) {
    if (!value) return std::nullopt;
    switch (static_cast<int>(*value)) {
        case 3: return BatteryStatusType::critical;
        case 10: return BatteryStatusType::low;
        case 30: return BatteryStatusType::twenty;
        case 50: return BatteryStatusType::forty;
        case 70: return BatteryStatusType::sixty;
        case 90: return BatteryStatusType::eighty;
        case 100: return BatteryStatusType::full;
        default: return std::nullopt;
    }
}
}  // namespace

// Building a full record calls registrationId, which asks the base for its registrations, so it
// costs more than copying fields from info. The registration may be null in the result.
std::shared_ptr<gearbase::Device> Earbase::makeDevice(const earlink::DeviceInfo& info) {
    auto id = DeviceID::fromSerialNumber(info.serialNumber);
    auto registration = registrationId(*id);
    return std::make_shared<gearbase::Device>(
        id, registration, info.deviceType, info.deviceTypePP, info.deviceTypeSpeakerphone, info.firmwareVersion,
        info.firmwareVersionPP, info.firmwareBuilddate, info.firmwareBuilddatePP,
        smartReleaseHeadset(info.smartReleaseHeadset), usbStatus(info.hidWriteCode), info.batteryCharging,
        batteryLevel(info.batteryLevel));
}

// Needs no query beyond the info already at hand, which is what sets it apart from makeDevice.
std::shared_ptr<gearbase::DeviceLite> Earbase::makeDeviceLite(const earlink::DeviceInfo& info) {
    return std::make_shared<gearbase::DeviceLite>(DeviceID::fromSerialNumber(info.serialNumber), info.deviceType,
                                                  usbStatus(info.hidWriteCode));
}

// Only the raw value 1 counts as connected; any other number is treated as not connected.
std::shared_ptr<gearbase::Registration> Earbase::makeRegistration(const earlink::RegistrationInfo& info) {
    // The channel always delivers the IPUI bytes; without them the registration has
    // the empty identifier, as one of another length does.
    auto ipui = info.ipui ? DeviceID::fromIPUI(*info.ipui) : DeviceID::empty();
    return std::make_shared<gearbase::Registration>(earlink::BaseHIDDevice::deviceIdToDeviceType(info.deviceId), ipui,
                                                    static_cast<int>(info.connected) == 1);
}

// Never lets an ErrorException out: makeDevice uses the result as an optional detail, so a failed
// lookup must not cost the caller the whole device record. Null stands for a failed query, an
// empty list and an unusable first entry alike.
DeviceIDPtr Earbase::registrationId(const DeviceID& id) {
    logger_.trace("Entering function: registrations(for:completion:), device ID = {}", id.key());
    DeviceIDPtr result;
    try {
        // Checked before the context is fetched, so that no registration query goes to the base
        // while its firmware is being updated.
        checkFirmwareUpdateInProgress(&id);
        auto context = deviceContext(id);
        std::vector<earlink::RegistrationInfo> list;
        const auto status = context->config->getRegistrationsList(list);
        if (status != USB_CFG_API_STATUS_SUCCESS) {
            const auto line = fmt::format("ERROR: getRegistrationsList() failed for device ID {}, status = {}",
                                          id.key(), earlink::description(status));
            logger_.error("{}", line);
            // The error object it returns is dropped on purpose of the null result;
            // registrations() hands the same failure to failConfiguration instead.
            configurationError(status, line, kNoSetting, kNoSettingValue);
        } else if (!list.empty()) {
            // Only the first registration counts.
            auto first = makeRegistration(list.front());
            // Both conditions are needed. If the first entry is not connected the result stays
            // null, even when a later entry is connected.
            if (first->connectedAndHasIPUI()) result = first->ipui();
        }
    } catch (const ErrorException&) {
        // Busy or unknown base: no registration identifier.
    }
    logger_.trace("Leaving function: registrations(for:completion:)");
    return result;
}

// ---- device lists -------------------------------------------------------------------------

template <class Record, class Make>
void Earbase::deviceList(const char* name,
                         std::function<void(std::vector<std::shared_ptr<Record>>, gearbase::OptionalError)> completion,
                         Make make) {
    // Tested on the caller's thread, before anything is queued. The busy answer therefore arrives
    // on that thread, while the list itself is delivered from the device access queue.
    if (earlink::HsFirmwareUpdate::shared()->fwuEnabled()) {
        completion({}, deviceBusyError());
        return;
    }
    // The queued block holds this reference so the object outlives the scan. It requires that the
    // Earbase is itself owned by a shared_ptr.
    auto self = shared_from_this();
    deviceAccessQueue_->async([self, name, completion = std::move(completion), make] {
        self->logger_.debug("Entering function: {}()", name);
        // Every base the monitor knows, with or without a context; what did not
        // answer in time is left out. A base being set up is not asked: the list
        // answers with the bases that have answered, and waits for no insertion.
        std::map<std::string, earlink::DeviceInfo> found;
        // The results are keyed by serial number in an ordered map, so the list comes out sorted
        // by serial, not in the order of plugging in.
        earlink::HsConfiguration::findDevices(found, self->options_.scanTimeout,
                                              [&self](const std::string& serial) { return self->isSetUp(serial); });
        // Read once, so that the whole list is filtered for the same client.
        const auto client = self->clientInfo();
        std::vector<std::shared_ptr<Record>> list;
        // The filter comes before make: for full devices make sends a registration query, which is
        // spared for bases the client may not see.
        for (const auto& [serial, info] : found)
            if (passesProviderFilter(client, info)) list.push_back(make(*self, info));
        // No matching base is not an error: the completion then gets an empty list and no error.
        completion(std::move(list), std::nullopt);
        self->logger_.debug("Leaving function: {}()", name);
    });
}

// The lambda needs the object because makeDevice queries the base through it; this runs on the
// queue as part of the scan.
void Earbase::devices(DevicesCompletion completion) {
    deviceList<gearbase::Device>("devices", std::move(completion),
                                 [](Earbase& self, const earlink::DeviceInfo& info) { return self.makeDevice(info); });
}

// makeDeviceLite needs no object, so the Earbase argument goes unused and no registration query is
// made.
void Earbase::devicesLite(DevicesLiteCompletion completion) {
    deviceList<gearbase::DeviceLite>("devicesLite", std::move(completion),
                                     [](Earbase&, const earlink::DeviceInfo& info) { return makeDeviceLite(info); });
}

// ---- one base -----------------------------------------------------------------------------

void Earbase::device(DeviceIDPtr deviceId, DeviceCompletion completion) {
    // Used for the log text only; the request itself goes by deviceId.
    const auto key = keyOf(deviceId);
    deviceRequest(
        {LineLevel::debug, fmt::format("Entering function: device(), device ID = {}", key),
         "Leaving function: device()"},
        deviceId,
        [&](HsDeviceContext& context) {
            // Left empty unless the call fills it, so "no record" can be told from a record with
            // default fields.
            std::optional<earlink::DeviceInfo> info;
            const auto status = context.config->getHeadsetDeviceInfo(info);
            // A base that did not answer has no record of its own: the initial one the
            // channel hands back holds no provider numbers, and the filter would call
            // a base that is plugged in not found.
            if (!info || status == USB_CFG_API_STATUS_TIMEOUT) {
                // configurationError may give no error object. The unknown error then takes its
                // place, so the exception has something to carry to the completion.
                auto error = configurationError(
                    status, fmt::format("getHeadsetDeviceInfo returned {}", earlink::description(status)), kNoSetting,
                    kNoSettingValue);
                throw ErrorException(error ? *error : platform::archive::toErrorObject(GearbaseError::unknown));
            }
            // A base that the provider filter hides is reported as not found, just as if it were
            // not plugged in.
            if (!passesProviderFilter(clientInfo(), *info))
                throw ErrorException(platform::archive::toErrorObject(GearbaseError::deviceNotFound));
            // A failed registration lookup does not fail this request; the record then has a null
            // registration.
            return makeDevice(*info);
        },
        [&](std::shared_ptr<gearbase::Device> device) { completion(std::move(device), std::nullopt); },
        [&](const ErrorObject& error) { completion(nullptr, error); });
}

// In contrast to registrationId, this returns the whole list, with unconnected entries included
// and in the order the base gave them, and reports a failed read to the caller.
void Earbase::registrations(DeviceIDPtr deviceId, RegistrationsCompletion completion) {
    const auto key = keyOf(deviceId);
    deviceRequest(
        {LineLevel::trace, fmt::format("Entering function: registrations(for:completion:), device ID = {}", key),
         "Leaving function: registrations(for:completion:)"},
        deviceId,
        [&](HsDeviceContext& context) {
            std::vector<earlink::RegistrationInfo> list;
            const auto status = context.config->getRegistrationsList(list);
            if (status != USB_CFG_API_STATUS_SUCCESS)
                failConfiguration(status,
                                  fmt::format("ERROR: getRegistrationsList() failed for device ID {}, status = {}", key,
                                              earlink::description(status)));
            std::vector<std::shared_ptr<gearbase::Registration>> registrations;
            registrations.reserve(list.size());
            for (const auto& info : list) registrations.push_back(makeRegistration(info));
            return registrations;
        },
        [&](std::vector<std::shared_ptr<gearbase::Registration>> list) { completion(std::move(list), std::nullopt); },
        [&](const ErrorObject& error) { completion({}, error); });
}

// Runs entirely on the caller's thread and does not go through deviceRequest, so there is no
// update check.
void Earbase::getDeviceIdFromFriendlyName(std::string friendlyName, DeviceIDCompletion completion) {
    logger_.trace("Entering function: getDeviceIdFromFriendlyName(from:completion:), friendly name = {}", friendlyName);
    // Any base the monitor knows, with or without a context, during an update too.
    auto device = headsetHidMonitor_->findHeadsetHIDDeviceWithFriendlyName(friendlyName);
    // An unknown name is answered with a null identifier and no error; callers have to test the
    // pointer.
    completion(device ? DeviceID::fromSerialNumber(device->serialNumber()) : nullptr, std::nullopt);
    logger_.trace("Leaving function: getDeviceIdFromFriendlyName(from:completion:)");
}

// A null identifier is replaced by the empty one, so the dereference below has an object and the
// lookup decides the outcome.
void Earbase::informHsPelmoraStarted(DeviceIDPtr deviceId, ErrorCompletion completion) {
    const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
    std::optional<ErrorObject> error;
    try {
        checkFirmwareUpdateInProgress(id.get());
        deviceContext(*id)->config->sendToolStartedInd();
    } catch (const ErrorException& e) {
        error = e.error();
    }
    // Called outside the try block. An ErrorException thrown by the completion itself is therefore
    // not caught here, and the completion cannot be run a second time with it.
    completion(error);
}

}  // namespace earbase
