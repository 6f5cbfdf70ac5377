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

void archiveRequest(benchmark::State& state) {
    const auto values = requestValues();
    for (auto _ : state) benchmark::DoNotOptimize(wire::archiveValues(values));
}
BENCHMARK(archiveRequest);

void unarchiveRequest(benchmark::State& state) {
    const auto bytes = wire::archiveValues(requestValues());
    for (auto _ : state) benchmark::DoNotOptimize(wire::unarchiveValues(bytes, deviceMethod().arguments));
}
BENCHMARK(unarchiveRequest);

void archiveReply(benchmark::State& state) {
    const auto values = replyValues();
    for (auto _ : state) benchmark::DoNotOptimize(wire::archiveValues(values));
}
BENCHMARK(archiveReply);

void unarchiveReply(benchmark::State& state) {
    const auto bytes = wire::archiveValues(replyValues());
    for (auto _ : state) benchmark::DoNotOptimize(wire::unarchiveValues(bytes, deviceMethod().reply));
}
BENCHMARK(unarchiveReply);

}  // namespace

BENCHMARK_MAIN();
