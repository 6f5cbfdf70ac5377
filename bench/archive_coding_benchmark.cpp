// The archive coding of one device request on the IPC wire: the invocation's
// values (the DeviceID) and the reply's (the Device record and no error), each
// archived and unarchived against the request's slots of the device-service
// interface, as the client, the agent and the device service do for every
// `Gearbase::device(deviceId, completion)` request.
#include <benchmark/benchmark.h>

#include "Gearbase/DeviceID.h"
#include "Gearbase/DeviceRecords.h"
#include "Platform/Xpc/Wire.h"
#include "SharedModel/GearbaseInterface.h"

namespace {

using namespace platform::xpc;

const Method& deviceMethod() {
    static const auto interface = sharedmodel::interfaceForGearbase();
    return *interface->find("deviceFor:completion:");
}

Values requestValues() { return Values{ObjectPtr(gearbase::DeviceID::fromSerialNumber("D3011900010000A1"))}; }

Values replyValues() {
    auto device = std::make_shared<gearbase::Device>(
        gearbase::DeviceID::fromSerialNumber("D3011900010000A1"), nullptr, "M44", std::nullopt, std::nullopt, "1.2",
        std::nullopt, "2024-05-01", std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), true,
        gearbase::BatteryStatusType::full);
    return Values{ObjectPtr(device), Nil{}};
}

// The values of one side, archived.
void archive(benchmark::State& state, Values (*values)()) {
    const auto made = values();
    for (auto _ : state) benchmark::DoNotOptimize(wire::archiveValues(made));
}

// The values of one side, archived once, unarchived against that side's slots.
void unarchive(benchmark::State& state, Values (*values)(), const std::vector<Slot>& (*slots)()) {
    const auto bytes = wire::archiveValues(values());
    for (auto _ : state) benchmark::DoNotOptimize(wire::unarchiveValues(bytes, slots()));
}

const std::vector<Slot>& requestSlots() { return deviceMethod().arguments; }
const std::vector<Slot>& replySlots() { return deviceMethod().reply; }

BENCHMARK_CAPTURE(archive, request, requestValues);
BENCHMARK_CAPTURE(unarchive, request, requestValues, requestSlots);
BENCHMARK_CAPTURE(archive, reply, replyValues);
BENCHMARK_CAPTURE(unarchive, reply, replyValues, replySlots);

}  // namespace

BENCHMARK_MAIN();
