// The configuration check: the update server may hold a configuration (a set of
// device settings) for a part of a device. The check asks for every part of every
// connected device whether one exists and whether it changed, keeps checksum and
// settings per part in the device's configuration record, and writes the server's
// settings into the device whenever its current settings differ from them, so a
// value the user changed away from the server's is set back by the next check.
//
// Per device, a chain of server operations on the server client's "ServerClient"
// queue (each begins with the server version request):
//   1. the configuration record and the parts;
//   2. one configuration request per part (and the linked file when the checksum
//      changed), changing the record's map; then the device's settings are asked;
//   3. with the settings: compare and, when they differ, send the merged settings;
//      the reply writes the configuration record back.
// Started by `ServerClient::checkConfigurations()` (any thread); what each device's
// chain came to goes to the check's completion (ConfigurationCheckSummary.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cloudkeeper/ConfigurationCheckSummary.h"
#include "Cloudkeeper/ServerClient.h"
#include "Cloudkeeper/ServerSettings.h"
#include "Gearbase/DeviceRecords.h"
#include "SharedModel/DeviceConfiguration.h"

namespace cloudkeeper {

// The server's answer for one part: where its configuration file lies and the
// configuration's checksum. Both keys are required; others are ignored.
struct ConfigurationInfo {
    std::string link;      // "link"
    std::string checkSum;  // "checkSum"
    static std::shared_ptr<ConfigurationInfo> fromJSON(const gearbase::coding::Decoder& decoder);
};

// The outcome of one part's request.
struct ConfigurationCheckResult {
    enum class Case {
        notFound = 0,          // the configuration request was answered 404
        unchanged = 1,         // the checksum sent came back, or a 304 was answered
        newConfiguration = 2,  // another checksum, with the linked file's "deviceSettings"
        failed = 3,            // any other failure
    };
    Case kind = Case::failed;
    std::string checkSum;              // newConfiguration
    Json deviceSettings;               // newConfiguration: an object
    std::optional<ErrorObject> error;  // failed: what the request failed on
};

// Sent in place of a checksum for a part without a stored entry.
inline constexpr const char* kNoChecksum = "no-checksum";

// One part: GETs <base>/configs/<model>/<device key>/<checksum>/IPUI/<part key>
// and, when the checksum changed, the linked file. Blocks the calling thread for
// up to two requests: only on the server client's queue.
ConfigurationCheckResult checkConfiguration(ServerClient& client, const DeviceInfo& part,
                                            const gearbase::Device& device, const std::string& checksum,
                                            const std::string& base);

// What the operations of one device carry from one to the next.
struct DeviceConfigurationCheck {
    std::shared_ptr<gearbase::Device> device;  // as the device list gave it
    std::vector<DeviceInfo> parts;
    std::shared_ptr<sharedmodel::DeviceConfiguration> record;
    std::string base;                                // the server address at the start of the check
    std::shared_ptr<ConfigurationCheckShare> share;  // where the device's outcome goes
};

// The second operation of a device: every part's request in order, the record's
// map changed accordingly; then the device's settings are asked for, and with
// them the third operation is queued. On the server client's queue.
void checkDeviceConfigurations(const std::shared_ptr<ServerClient>& client, const DeviceConfigurationCheck& check);

// The third operation of a device: when the server's settings of its parts differ
// from `settings`, the merged settings are sent and the reply writes the record
// back into the device additions (also when the update failed). On the server
// client's queue.
void applyServerSettings(const std::shared_ptr<ServerClient>& client, const gearbase::DeviceSettings& settings,
                         const DeviceConfigurationCheck& check);

}  // namespace cloudkeeper
