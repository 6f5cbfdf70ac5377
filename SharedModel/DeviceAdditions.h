// The device additions: values the system keeps per device in the app-group
// settings, beside what the device itself reports, so that every process sees
// them (the agent writes what the main application reads).
//
// Stored under "devicesAddition" as {device key: {entry name: value}, "hash": text}.
// The hash is renewed by every write that changes the dictionary, so that an
// observer of "devicesAddition" also hears of a change that a later write undid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Gearbase/DeviceRecords.h"
#include "SharedModel/GroupDefaults.h"

namespace sharedmodel {

// The entries of one device. The in-call state has index 5.
enum class UserDefaultsDevicesAdditionsKey : int {
    newFirmwareVersionFP = 0,     // text: the newer base firmware the update server offers
    newFirmwareVersionFPURL = 1,  // text: where to download it
    newFirmwareVersionPP = 2,     // text: the newer headset firmware
    newFirmwareVersionPPURL = 3,  // text
    configuration = 4,            // the device's configuration record (a JSON object)
    inCallState = 5,              // text: the state description of the headset's top softphone call
    firmwareUpdateInfo = 6,       // the device's firmware-update information (DeviceFirmwareUpdateInfo)
    inputVolume = 7,              // number: the input volume before the headset muted the input
};

// The update server's offer for one device part: where the new firmware file is
// and its version. Stored as {"link": text, "version": text}; both are required
// when read, further keys are ignored.
struct FirmwareUpdateInfo {
    std::string link;
    std::string version;

    DefaultsValue toJSON() const;
    static std::optional<FirmwareUpdateInfo> fromJSON(const DefaultsValue& json);
    bool operator==(const FirmwareUpdateInfo&) const = default;
};

// The firmware-update information kept for a device: the offers for its base part
// (fp) and its headset part (pp), base first. Stored as {"fpInfo": offer,
// "ppInfo": offer}, an absent part left out.
struct DeviceFirmwareUpdateInfo {
    std::optional<FirmwareUpdateInfo> fpInfo;
    std::optional<FirmwareUpdateInfo> ppInfo;

    DefaultsValue toJSON() const;
    // None unless `json` is an object whose present parts are offers.
    static std::optional<DeviceFirmwareUpdateInfo> fromJSON(const DefaultsValue& json);
    bool operator==(const DeviceFirmwareUpdateInfo&) const = default;
};

// The entry's stored name: the case name ("newFirmwareVersionFP", ...).
std::string_view entryName(UserDefaultsDevicesAdditionsKey key);

// `toUserDefaults(key, value, deviceId)` on the process's group defaults: stores the
// device's entry, none removes it.
void toUserDefaults(UserDefaultsDevicesAdditionsKey key, const std::optional<DefaultsValue>& value,
                    const gearbase::DeviceID& deviceId);

// The additions of one device, read and written through a group defaults
// (the process's by default): `Device.configuration`, `Device.newFirmwareVersionFP`
// and the others. Texts of the wrong type read as absent.
class DeviceAdditions {
public:
    explicit DeviceAdditions(const gearbase::DeviceID& deviceId, GroupDefaults& defaults = GroupDefaults::group());
    explicit DeviceAdditions(const gearbase::Device& device, GroupDefaults& defaults = GroupDefaults::group());

    std::optional<std::string> newFirmwareVersionFP() const;
    void setNewFirmwareVersionFP(const std::optional<std::string>& value);
    std::optional<std::string> newFirmwareVersionFPURL() const;
    void setNewFirmwareVersionFPURL(const std::optional<std::string>& value);
    std::optional<std::string> newFirmwareVersionPP() const;
    void setNewFirmwareVersionPP(const std::optional<std::string>& value);
    std::optional<std::string> newFirmwareVersionPPURL() const;
    void setNewFirmwareVersionPPURL(const std::optional<std::string>& value);

    std::optional<DefaultsValue> configuration() const;
    void setConfiguration(const std::optional<DefaultsValue>& value);
    // A stored value of another form reads as none.
    std::optional<DeviceFirmwareUpdateInfo> firmwareUpdateInfo() const;
    void setFirmwareUpdateInfo(const std::optional<DeviceFirmwareUpdateInfo>& value);

private:
    std::optional<std::string> text(UserDefaultsDevicesAdditionsKey key) const;
    void setText(UserDefaultsDevicesAdditionsKey key, const std::optional<std::string>& value);

    std::string deviceKey_;
    GroupDefaults& defaults_;
};

// `displayName(modelName)`: how notifications name a device: its model name, or
// "Headset" when that is empty.
std::string displayName(std::string_view modelName);

}  // namespace sharedmodel
