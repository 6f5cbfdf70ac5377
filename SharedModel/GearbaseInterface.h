// The local-IPC interfaces of the two data-source protocols, shared by the device
// service (which exports `Gearbase` and calls `GearbaseDelegate` on its clients)
// and its clients (`Gearkeeper`, which does the reverse).
//
// Every `Gearbase` request but `delegate()` / `setDelegate(delegate)` (a local property that
// never crosses) is one method, in the protocol's order, made from its row of
// Gearbase/GearbaseRequests.def (slots by type, SharedModel/RequestTable.h):
//
//   protocol argument / reply value        slot
//   DeviceID, DeviceSettings, DeviceCall   object of that class (nullable)
//   unsigned 64-bit call identifier        int64 (the same 64 bits)
//   file URL, file path, friendly name     string
//   bookmark data                          bytes
//   list of records                        objects of that class
//   list of integers / texts               int64s / strings
//   optional error (always last)           error
//
// `initializeWithVersion:mmiProvider:sysProvider:` is one-way (text, int64, int64).
// Each `GearbaseDelegate` event is one-way with its one record.
//
// Nested records (a Device's DeviceID and USBDeviceStatus, the branches of a
// DeviceSettings, ...) are admitted by their holders' decoders; the slots name the
// top-level classes.
//
// Both interfaces are made once and shared; any thread.
#pragma once

#include <memory>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Xpc/Interface.h"
#include "SharedModel/RequestTable.h"

namespace sharedmodel {

// The rows of Gearbase/GearbaseRequests.def: the one selector-to-member dispatcher
// of `Gearbase` requests, which the device service and the agent's relay serve
// through, with each row's service label and flags.
const requests::RequestTable<gearbase::Gearbase>& gearbaseRequests();

// The interface of the `Gearbase` requests (the service's exported interface, a
// client's remote interface): `gearbaseRequests().interface()`.
std::shared_ptr<const platform::xpc::Interface> interfaceForGearbase();

// The interface of the `GearbaseDelegate` events (the service's remote interface,
// a client's exported interface).
std::shared_ptr<const platform::xpc::Interface> interfaceForGearbaseDelegate();

}  // namespace sharedmodel
