// The device records: a headset base with its headset (`Device`), the
// short record for lists (`DeviceLite`), a handset registration (`Registration`),
// the USB HID status (`USBDeviceStatus`), what a firmware file says about itself
// (`FirmwareInfo`) and the progress of a firmware update (`FirmwareUpdateState`).
// FP (fixed part) is the DECT base, PP (portable part) the headset.
//
// Records are reference objects held by `std::shared_ptr`; nested records and
// identifiers may be shared. Read-only fields are fixed at construction; writable
// ones have setters and are changed by one holder at a time (no locks).
//
// Keyed (JSON) coding: `DeviceLite`, `Registration`, `USBDeviceStatus`,
// `FirmwareUpdateState`. `Device` and `FirmwareInfo` have their JSON form in the
// shared model (SharedModel/). Every record has an archive form, under its
// plain type name, so that it crosses process boundaries field for field; the one
// whose form peers rely on is `USBDeviceStatus` ("category", "errorCode" numbers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Gearbase/Coding.h"
#include "Gearbase/DeviceID.h"
#include "Gearbase/Enumerations.h"
#include "Gearbase/FieldCoding.h"
#include "Platform/Archive/Archive.h"

namespace gearbase {

class USBDeviceStatus : public platform::archive::Object {
public:
    static constexpr bool supportsSecureCoding = true;

    // `errorCode` is the HID layer's return code that goes with the category
    // (platform::hid::HidReturn), 0 for success.
    USBDeviceStatus(USBStatusCategory category, std::int32_t errorCode);

    USBStatusCategory category() const { return category_; }
    std::int32_t errorCode() const { return errorCode_; }

    // The JSON form of `errorCode`: 0 for 0, exclusiveAccess for
    // kIOReturnExclusiveAccess, notOpen for kIOReturnNotOpen, otherError otherwise.
    static USBStatusError jsonErrorCode(std::int32_t errorCode);

    // {"category": name text, "errorCode": jsonErrorCode as a number}. Decoding
    // reads "errorCode" as a plain 32-bit number and keeps it unchanged.
    coding::Json toJSON() const;
    static std::shared_ptr<USBDeviceStatus> fromJSON(const coding::Decoder& decoder);

    // "category": the raw value (0 to 2, anything else fails); "errorCode": the code.
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<USBDeviceStatus> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& status, Visit&& visit) {
        visit("category", status.category_);
        visit("errorCode", fields::writtenToJSONAs(status.errorCode_, [](std::int32_t code) {
                  return static_cast<std::int64_t>(jsonErrorCode(code));
              }));
    }

private:
    USBStatusCategory category_;
    std::int32_t errorCode_;
};

class Device : public platform::archive::Object {
public:
    // The 13 fields in declaration order.
    Device(std::shared_ptr<DeviceID> deviceId, std::shared_ptr<DeviceID> registrationId, std::string modelNameFP,
           std::optional<std::string> modelNamePP, std::optional<std::string> modelNameSpeakerphone,
           std::string firmwareVersionFP, std::optional<std::string> firmwareVersionPP, std::string firmwareBuildDateFP,
           std::optional<std::string> firmwareBuildDatePP, SmartReleaseHeadsetType smartReleaseHeadset,
           std::shared_ptr<USBDeviceStatus> usbStatus, std::optional<bool> batteryCharging,
           std::optional<BatteryStatusType> batteryLevel);

    // The base's identifier (from its serial number).
    const std::shared_ptr<DeviceID>& deviceId() const { return deviceId_; }
    // Built from a handset's IPUI and reported with the base; null when there is none.
    const std::shared_ptr<DeviceID>& registrationId() const { return registrationId_; }
    const std::string& modelNameFP() const { return modelNameFP_; }
    const std::optional<std::string>& modelNamePP() const { return modelNamePP_; }
    void setModelNamePP(std::optional<std::string> v) { modelNamePP_ = std::move(v); }
    const std::optional<std::string>& modelNameSpeakerphone() const { return modelNameSpeakerphone_; }
    void setModelNameSpeakerphone(std::optional<std::string> v) { modelNameSpeakerphone_ = std::move(v); }
    const std::string& firmwareVersionFP() const { return firmwareVersionFP_; }
    const std::optional<std::string>& firmwareVersionPP() const { return firmwareVersionPP_; }
    void setFirmwareVersionPP(std::optional<std::string> v) { firmwareVersionPP_ = std::move(v); }
    const std::string& firmwareBuildDateFP() const { return firmwareBuildDateFP_; }
    const std::optional<std::string>& firmwareBuildDatePP() const { return firmwareBuildDatePP_; }
    void setFirmwareBuildDatePP(std::optional<std::string> v) { firmwareBuildDatePP_ = std::move(v); }
    SmartReleaseHeadsetType smartReleaseHeadset() const { return smartReleaseHeadset_; }
    void setSmartReleaseHeadset(SmartReleaseHeadsetType v) { smartReleaseHeadset_ = v; }
    const std::shared_ptr<USBDeviceStatus>& usbStatus() const { return usbStatus_; }
    void setUsbStatus(std::shared_ptr<USBDeviceStatus> v) { usbStatus_ = std::move(v); }
    const std::optional<bool>& batteryCharging() const { return batteryCharging_; }
    void setBatteryCharging(std::optional<bool> v) { batteryCharging_ = v; }
    const std::optional<BatteryStatusType>& batteryLevel() const { return batteryLevel_; }
    void setBatteryLevel(std::optional<BatteryStatusType> v) { batteryLevel_ = v; }

    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<Device> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The 13 fields with their keys, in coding order, for the archive coders here and
    // the JSON form of SharedModel/: calls `visit(key, member)` with each member of
    // `device` (const or not, as `device` is).
    template <class R, class Visit>
    static void forEachField(R& device, Visit&& visit) {
        visit("deviceId", device.deviceId_);
        visit("registrationId", fields::optionalRecord(device.registrationId_));
        visit("modelNameFP", device.modelNameFP_);
        visit("modelNamePP", device.modelNamePP_);
        visit("modelNameSpeakerphone", device.modelNameSpeakerphone_);
        visit("firmwareVersionFP", device.firmwareVersionFP_);
        visit("firmwareVersionPP", device.firmwareVersionPP_);
        visit("firmwareBuildDateFP", device.firmwareBuildDateFP_);
        visit("firmwareBuildDatePP", device.firmwareBuildDatePP_);
        visit("smartReleaseHeadset", device.smartReleaseHeadset_);
        visit("usbStatus", device.usbStatus_);
        visit("batteryCharging", device.batteryCharging_);
        visit("batteryLevel", device.batteryLevel_);
    }

private:
    std::shared_ptr<DeviceID> deviceId_;
    std::shared_ptr<DeviceID> registrationId_;
    std::string modelNameFP_;
    std::optional<std::string> modelNamePP_;
    std::optional<std::string> modelNameSpeakerphone_;
    std::string firmwareVersionFP_;
    std::optional<std::string> firmwareVersionPP_;
    std::string firmwareBuildDateFP_;
    std::optional<std::string> firmwareBuildDatePP_;
    SmartReleaseHeadsetType smartReleaseHeadset_;
    std::shared_ptr<USBDeviceStatus> usbStatus_;
    std::optional<bool> batteryCharging_;
    std::optional<BatteryStatusType> batteryLevel_;
};

class DeviceLite : public platform::archive::Object {
public:
    DeviceLite(std::shared_ptr<DeviceID> deviceId, std::string modelName, std::shared_ptr<USBDeviceStatus> usbStatus);

    const std::shared_ptr<DeviceID>& deviceId() const { return deviceId_; }
    const std::string& modelName() const { return modelName_; }
    const std::shared_ptr<USBDeviceStatus>& usbStatus() const { return usbStatus_; }
    void setUsbStatus(std::shared_ptr<USBDeviceStatus> v) { usbStatus_ = std::move(v); }

    coding::Json toJSON() const;
    static std::shared_ptr<DeviceLite> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<DeviceLite> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& device, Visit&& visit) {
        visit("deviceId", device.deviceId_);
        visit("modelName", device.modelName_);
        visit("usbStatus", device.usbStatus_);
    }

private:
    std::shared_ptr<DeviceID> deviceId_;
    std::string modelName_;
    std::shared_ptr<USBDeviceStatus> usbStatus_;
};

// One handset registered to a base.
class Registration : public platform::archive::Object {
public:
    Registration(std::string modelNamePP, std::shared_ptr<DeviceID> ipui, bool isConnected);

    const std::string& modelNamePP() const { return modelNamePP_; }
    const std::shared_ptr<DeviceID>& ipui() const { return ipui_; }
    bool isConnected() const { return isConnected_; }
    void setIsConnected(bool v) { isConnected_ = v; }
    // Connected, and `ipui` is not the empty key "0000000000".
    bool connectedAndHasIPUI() const;

    coding::Json toJSON() const;
    static std::shared_ptr<Registration> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<Registration> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& registration, Visit&& visit) {
        visit("modelNamePP", registration.modelNamePP_);
        visit("ipui", registration.ipui_);
        visit("isConnected", registration.isConnected_);
    }

private:
    std::string modelNamePP_;
    std::shared_ptr<DeviceID> ipui_;
    bool isConnected_;
};

// What a firmware file states about itself. `fullPath`, `fileName` and `fileSize`
// are the three fields the shared model adds: the device
// model controller fills them in on the reply path; they start absent.
class FirmwareInfo : public platform::archive::Object {
public:
    FirmwareInfo(std::string deviceIdentifier, std::string modelName, std::string buildTime);

    const std::string& deviceIdentifier() const { return deviceIdentifier_; }
    const std::string& modelName() const { return modelName_; }
    void setModelName(std::string v) { modelName_ = std::move(v); }
    const std::string& buildTime() const { return buildTime_; }

    const std::optional<std::string>& fullPath() const { return fullPath_; }
    void setFullPath(std::optional<std::string> v) { fullPath_ = std::move(v); }
    const std::optional<std::string>& fileName() const { return fileName_; }
    void setFileName(std::optional<std::string> v) { fileName_ = std::move(v); }
    const std::optional<std::uint64_t>& fileSize() const { return fileSize_; }
    void setFileSize(std::optional<std::uint64_t> v) { fileSize_ = v; }

    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<FirmwareInfo> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The six fields with their keys, in coding order, for the archive coders here and
    // the JSON one of SharedModel/: calls `visit(key, member)` with each member of
    // `info` (const or not, as `info` is).
    template <class I, class Visit>
    static void forEachField(I& info, Visit&& visit) {
        visit("deviceIdentifier", info.deviceIdentifier_);
        visit("modelName", info.modelName_);
        visit("buildTime", info.buildTime_);
        visit("fullPath", info.fullPath_);
        visit("fileName", info.fileName_);
        visit("fileSize", info.fileSize_);
    }

private:
    std::string deviceIdentifier_;
    std::string modelName_;
    std::string buildTime_;
    std::optional<std::string> fullPath_;
    std::optional<std::string> fileName_;
    std::optional<std::uint64_t> fileSize_;
};

class FirmwareUpdateState : public platform::archive::Object {
public:
    // The percentage comes first, unlike the field order.
    FirmwareUpdateState(std::int64_t percent, std::optional<UpdateState> state);

    const std::optional<UpdateState>& state() const { return state_; }
    std::int64_t percent() const { return percent_; }

    // {"state": name text (only when present), "percent": number}.
    coding::Json toJSON() const;
    static std::shared_ptr<FirmwareUpdateState> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<FirmwareUpdateState> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& update, Visit&& visit) {
        visit("state", update.state_);
        visit("percent", update.percent_);
    }

private:
    std::optional<UpdateState> state_;
    std::int64_t percent_;
};

}  // namespace gearbase
