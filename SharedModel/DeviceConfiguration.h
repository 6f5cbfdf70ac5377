// `DeviceConfiguration`: the configuration record the system keeps per device
// (the update server's settings of each of its parts with the checksum that came
// with them), and the device-side accessors built on the device additions of the
// app-group defaults (SharedModel/DeviceAdditions.h):
//
//   Device.configuration           configuration(device) / setConfiguration(device, record)
//   Device.configFromServer        configFromServer(device)
//   Device.resetFirmwareUpdateInfo resetFirmwareUpdateInfo(deviceId)
//
// The record is stored as JSON under the device's "configuration" entry:
//   {"deviceId": {"key", "serialNumber"}, "configs": {part key: {"checkSum": text,
//    "settings": object}}}
// Any thread; every call reads or writes the defaults file once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gearbase/DeviceID.h"
#include "Gearbase/DeviceRecords.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/JSON.h"

namespace sharedmodel {

class DeviceConfiguration {
public:
    // One part's entry: the checksum the server gave for the part and its settings
    // (a JSON object in the form of `DeviceSettings`).
    struct Configuration {
        std::string checkSum;
        Json settings = Json::object();
        bool operator==(const Configuration&) const = default;
    };
    // Part key (the part's DeviceID key) -> entry.
    using Configs = std::map<std::string, Configuration>;

    DeviceConfiguration(std::shared_ptr<gearbase::DeviceID> deviceId, Configs configs);

    const std::shared_ptr<gearbase::DeviceID>& deviceId() const { return deviceId_; }
    const Configs& configs() const { return configs_; }
    Configs& configs() { return configs_; }

    // The settings of every stored part, merged into one object in part-key order
    // (deepMerge); {} when there are none.
    Json serverSettings() const;
    // `serverSettings(parts)`: the settings of the given parts, merged into one object
    // in the given order, so a later part's value wins where two parts set the same
    // key; parts without an entry (and null identifiers) add nothing.
    Json serverSettings(const std::vector<std::shared_ptr<gearbase::DeviceID>>& parts) const;

    Json toJSON() const;
    // None when `json` is not an object with a decodable "deviceId"; entries of
    // "configs" that are not {"checkSum": text, "settings": object} are left out.
    static std::optional<DeviceConfiguration> fromJSON(const Json& json);

private:
    std::shared_ptr<gearbase::DeviceID> deviceId_;
    Configs configs_;
};

// The record kept for the device, or none.
std::optional<DeviceConfiguration> configuration(const gearbase::Device& device,
                                                 GroupDefaults& defaults = GroupDefaults::group());
// Replaces what is kept for the device (the record's own deviceId is stored as it is).
void setConfiguration(const gearbase::Device& device, const DeviceConfiguration& configuration,
                      GroupDefaults& defaults = GroupDefaults::group());
// The server configuration data kept for the device: the stored record's
// `serverSettings()`, {} when nothing is stored.
Json configFromServer(const gearbase::Device& device, GroupDefaults& defaults = GroupDefaults::group());
// Clears the firmware-update information kept for the device; reports nothing.
void resetFirmwareUpdateInfo(const gearbase::DeviceID& deviceId, GroupDefaults& defaults = GroupDefaults::group());

}  // namespace sharedmodel
