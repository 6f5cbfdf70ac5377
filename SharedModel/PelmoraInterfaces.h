// The local-IPC interfaces of the link between the main application and the
// helper agent:
// - `PelmoraHelper` (`interfaceForHelperApp`): what the agent exports and the main
//   application calls. Every `Gearbase` request of `interfaceForGearbase()`, with
//   the same selectors, slots and order, followed by three one-way requests
//   without arguments: `updateUI`, `checkForFirmwareUpdates`,
//   `checkForConfigurationUpdates`; then `checkForConfigurationUpdatesWithReply:`,
//   the same check answered with what came of it (one string: the JSON text of
//   `cloudkeeper::ConfigurationCheckSummary::toJSON`).
// - `Pelmora` (`interfaceForMainApp`): what the main application exports and the
//   agent calls. The six one-way `GearbaseDelegate` events of
//   `interfaceForGearbaseDelegate()`, followed by the one-way
//   `goTo:with:` (action text, payload text or nil), the one-way
//   `deviceServiceDidRestart` (the device service was started again: the bases
//   it knew are gone, its own are to be read anew) and the one-way
//   `deviceServiceUnreachable` (the agent's link to the device service failed and
//   is made again until the service answers; `deviceServiceDidRestart` follows).
//
// Both interfaces are made once and shared; any thread.
#pragma once

#include <memory>

#include "Platform/Xpc/Interface.h"

namespace sharedmodel {

// The agent's own requests, beside the relayed `Gearbase` requests.
inline constexpr const char* kUpdateUISelector = "updateUI";
inline constexpr const char* kCheckForFirmwareUpdatesSelector = "checkForFirmwareUpdates";
inline constexpr const char* kCheckForConfigurationUpdatesSelector = "checkForConfigurationUpdates";
inline constexpr const char* kCheckForConfigurationUpdatesWithReplySelector = "checkForConfigurationUpdatesWithReply:";
// The main application's page request.
inline constexpr const char* kGoToWithSelector = "goTo:with:";
// The agent's notice that the device service was started again.
inline constexpr const char* kDeviceServiceDidRestartSelector = "deviceServiceDidRestart";
// The agent's notice that the device service cannot be reached.
inline constexpr const char* kDeviceServiceUnreachableSelector = "deviceServiceUnreachable";

// `PelmoraHelper`: the agent's exported interface, the main application's remote
// interface.
std::shared_ptr<const platform::xpc::Interface> interfaceForHelperApp();

// `Pelmora`: the main application's exported interface, the agent's remote
// interface.
std::shared_ptr<const platform::xpc::Interface> interfaceForMainApp();

}  // namespace sharedmodel
