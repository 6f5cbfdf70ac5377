// The device side of the configuration check: which parts of a device the update
// server holds configurations for, and whether and how the server's settings are
// written into the device.
//
// Settings are compared and merged in their JSON form (the form of
// `DeviceSettings`, which is also the form of the server's "deviceSettings"
// objects). Pure functions, any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Gearbase/DeviceID.h"
#include "Gearbase/DeviceRecords.h"
#include "Gearbase/Settings.h"
#include "SharedModel/DeviceConfiguration.h"
#include "SharedModel/JSON.h"

namespace cloudkeeper {

using Json = sharedmodel::Json;

// `Cloudkeeper.DeviceInfo`: one part of a device to check.
struct DeviceInfo {
    // The base's `deviceId` for the base part, the `registrationId` for the headset.
    std::shared_ptr<gearbase::DeviceID> deviceId;
    // `modelNameFP` for the base part, `modelNamePP` for the headset.
    std::string modelName;
};

// The base part first; then the headset part when the device reports both a
// registered headset and its model name.
std::vector<DeviceInfo> deviceParts(const gearbase::Device& device);

// The identifiers of `parts`, in order.
std::vector<std::shared_ptr<gearbase::DeviceID>> partIdentifiers(const std::vector<DeviceInfo>& parts);

// True when some key of `server` holds a value that differs from `current`'s
// value under the same key. Compared are whole numbers (Booleans read as 1 and
// 0), texts, lists of texts (length and each position) and objects (by these
// rules, recursively). A key `current` lacks, a fractional number, null, a list
// holding anything but texts, or values of two kinds count as equal.
bool settingsDiffer(const Json& current, const Json& server);

// The settings to write into the device so it holds the server's settings of
// `parts` as `record` keeps them: the device's current settings with the
// server's settings deep-merged over them, for `deviceId`. None when nothing
// differs (`settingsDiffer`), or when the current settings cannot be turned into
// JSON or the merged object cannot be read back as settings.
std::shared_ptr<gearbase::DeviceSettings> mergedServerSettings(const gearbase::DeviceSettings& current,
                                                               const sharedmodel::DeviceConfiguration& record,
                                                               const std::vector<DeviceInfo>& parts,
                                                               const std::shared_ptr<gearbase::DeviceID>& deviceId);

}  // namespace cloudkeeper
