/*
 * Gives the device and firmware records their constructors and their JSON and archive forms.
 * Writing hands the record to the shared helpers recordToJSON or recordEncode. Reading first makes
 * a record with filler values, has recordFromJSON or recordDecode fill that same object in place,
 * and returns it only afterwards. The two ways of reading report failure differently: archive
 * decoding yields nullptr when its helper reports failure, while the JSON functions check no
 * result and rely on exceptions.
 */
#include "Gearbase/DeviceRecords.h"

#include "Gearbase/RecordCoding.h"
#include "Platform/Hid/HidReturn.h"

namespace gearbase {

PLATFORM_ARCHIVE_REGISTER_CLASS(USBDeviceStatus, "USBDeviceStatus");
PLATFORM_ARCHIVE_REGISTER_CLASS(Device, "Device");
PLATFORM_ARCHIVE_REGISTER_CLASS(DeviceLite, "DeviceLite");
PLATFORM_ARCHIVE_REGISTER_CLASS(Registration, "Registration");
PLATFORM_ARCHIVE_REGISTER_CLASS(FirmwareInfo, "FirmwareInfo");
PLATFORM_ARCHIVE_REGISTER_CLASS(FirmwareUpdateState, "FirmwareUpdateState");

// ---- USBDeviceStatus --------------------------------------------------------------

USBDeviceStatus::USBDeviceStatus(USBStatusCategory category, std::int32_t errorCode)
    : category_(category), errorCode_(errorCode) {}

// Folds the system's codes into the few values used for JSON. Zero and the two named codes stay
// distinct; different other codes all give otherError, so the number cannot be recovered from the
// result.
USBStatusError USBDeviceStatus::jsonErrorCode(std::int32_t errorCode) {
    if (errorCode == 0) return USBStatusError::noError;
    if (errorCode == platform::hid::kIOReturnExclusiveAccess) return USBStatusError::exclusiveAccess;
    if (errorCode == platform::hid::kIOReturnNotOpen) return USBStatusError::notOpen;
    return USBStatusError::otherError;
}

coding::Json USBDeviceStatus::toJSON() const { return recordToJSON(*this); }

// Reads "errorCode" back as the plain number; the mapping of `toJSON` is not undone.
std::shared_ptr<USBDeviceStatus> USBDeviceStatus::fromJSON(const coding::Decoder& decoder) {
    // The filler category is simply the enumeration's zero value and says nothing about a device,
    // so the record must not be handed out before the next call has run.
    auto status = std::make_shared<USBDeviceStatus>(USBStatusCategory{}, 0);
    // An exception thrown here leaves the function, and the shared pointer frees the partly filled
    // record, so the caller never receives one.
    recordFromJSON(decoder, *status);
    return status;
}

void USBDeviceStatus::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<USBDeviceStatus> USBDeviceStatus::decode(KeyedUnarchiver& u) {
    auto status = std::make_shared<USBDeviceStatus>(USBStatusCategory{}, 0);
    // On failure the local pointer holds the last reference, so returning nullptr also frees
    // whatever had been filled in by then.
    return recordDecode(u, *status) ? status : nullptr;
}

// ---- Device -----------------------------------------------------------------------

Device::Device(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceID> registrationId, std::string modelNameFP,
               std::optional<std::string> modelNamePP, std::optional<std::string> modelNameSpeakerphone,
               std::string firmwareVersionFP, std::optional<std::string> firmwareVersionPP,
               std::string firmwareBuildDateFP, std::optional<std::string> firmwareBuildDatePP,
               SmartReleaseHeadsetType smartReleaseHeadset, std::shared_ptr<USBDeviceStatus> usbStatus,
               std::optional<bool> batteryCharging, std::optional<BatteryStatusType> batteryLevel)
    : deviceId_(std::move(deviceId)),
      registrationId_(std::move(registrationId)),
      modelNameFP_(std::move(modelNameFP)),
      modelNamePP_(std::move(modelNamePP)),
      modelNameSpeakerphone_(std::move(modelNameSpeakerphone)),
      firmwareVersionFP_(std::move(firmwareVersionFP)),
      firmwareVersionPP_(std::move(firmwareVersionPP)),
      firmwareBuildDateFP_(std::move(firmwareBuildDateFP)),
      firmwareBuildDatePP_(std::move(firmwareBuildDatePP)),
      smartReleaseHeadset_(smartReleaseHeadset),
      usbStatus_(std::move(usbStatus)),
      batteryCharging_(batteryCharging),
      batteryLevel_(batteryLevel) {}

void Device::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<Device> Device::decode(KeyedUnarchiver& u) {
    // Arguments go by position, and several neighbours share a type or accept std::nullopt, so
    // reordering the constructor's parameters can shift them without a compile error. The three
    // null pointers stand in for the two identifiers and the USB status until recordDecode has
    // run.
    auto device = std::make_shared<Device>(nullptr, nullptr, std::string(), std::nullopt, std::nullopt, std::string(),
                                           std::nullopt, std::string(), std::nullopt, SmartReleaseHeadsetType{},
                                           nullptr, std::nullopt, std::nullopt);
    return recordDecode(u, *device) ? device : nullptr;
}

// ---- DeviceLite -------------------------------------------------------------------

DeviceLite::DeviceLite(std::shared_ptr<DeviceID> deviceId, std::string modelName,
                       std::shared_ptr<USBDeviceStatus> usbStatus)
    : deviceId_(std::move(deviceId)), modelName_(std::move(modelName)), usbStatus_(std::move(usbStatus)) {}

coding::Json DeviceLite::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<DeviceLite> DeviceLite::fromJSON(const coding::Decoder& decoder) {
    // The identifier and the USB status start as null pointers, so code that runs while the fields
    // are being filled must not dereference them.
    auto device = std::make_shared<DeviceLite>(nullptr, std::string(), nullptr);
    recordFromJSON(decoder, *device);
    return device;
}

void DeviceLite::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<DeviceLite> DeviceLite::decode(KeyedUnarchiver& u) {
    auto device = std::make_shared<DeviceLite>(nullptr, std::string(), nullptr);
    // Callers must test the result before use: unlike fromJSON, this path signals failure through
    // the pointer.
    return recordDecode(u, *device) ? device : nullptr;
}

// ---- Registration -----------------------------------------------------------------

Registration::Registration(std::string modelNamePP, std::shared_ptr<DeviceID> ipui, bool isConnected)
    : modelNamePP_(std::move(modelNamePP)), ipui_(std::move(ipui)), isConnected_(isConnected) {}

// The order protects the dereference: a null ipui_, which decoding starts with, stops the test
// before key() is called. A connected registration whose key is "0000000000" gives false, since
// that key stands for no device.
bool Registration::connectedAndHasIPUI() const { return isConnected_ && ipui_ && ipui_->key() != DeviceID::kEmptyKey; }

coding::Json Registration::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<Registration> Registration::fromJSON(const coding::Decoder& decoder) {
    auto registration = std::make_shared<Registration>(std::string(), nullptr, false);
    recordFromJSON(decoder, *registration);
    return registration;
}

void Registration::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<Registration> Registration::decode(KeyedUnarchiver& u) {
    auto registration = std::make_shared<Registration>(std::string(), nullptr, false);
    return recordDecode(u, *registration) ? registration : nullptr;
}

// ---- FirmwareInfo -----------------------------------------------------------------

FirmwareInfo::FirmwareInfo(std::string deviceIdentifier, std::string modelName, std::string buildTime)
    : deviceIdentifier_(std::move(deviceIdentifier)),
      modelName_(std::move(modelName)),
      buildTime_(std::move(buildTime)) {}

void FirmwareInfo::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<FirmwareInfo> FirmwareInfo::decode(KeyedUnarchiver& u) {
    // The three parameters are all strings, so the compiler cannot catch a swapped pair; here the
    // order makes no difference because each is empty.
    auto info = std::make_shared<FirmwareInfo>(std::string(), std::string(), std::string());
    return recordDecode(u, *info) ? info : nullptr;
}

// ---- FirmwareUpdateState ----------------------------------------------------------

FirmwareUpdateState::FirmwareUpdateState(std::int64_t percent, std::optional<UpdateState> state)
    : state_(state), percent_(percent) {}

coding::Json FirmwareUpdateState::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<FirmwareUpdateState> FirmwareUpdateState::fromJSON(const coding::Decoder& decoder) {
    // The constructor takes the percentage first, although state_ leads its initialiser list. 0
    // with no state is filler here, not progress that was read.
    auto update = std::make_shared<FirmwareUpdateState>(0, std::nullopt);
    recordFromJSON(decoder, *update);
    return update;
}

void FirmwareUpdateState::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<FirmwareUpdateState> FirmwareUpdateState::decode(KeyedUnarchiver& u) {
    auto update = std::make_shared<FirmwareUpdateState>(0, std::nullopt);
    // A record with 0 percent and no state is also one a caller could build itself, so failure has
    // to show as nullptr and not as the untouched filler.
    return recordDecode(u, *update) ? update : nullptr;
}

}  // namespace gearbase
