// What the firmware-transfer benchmarks share: the generated file, the paced
// emulated base and the link-use counters. The link takes one 64-byte output
// report per millisecond; "link_use" is the firmware bytes moved per millisecond
// as a fraction of that.
#pragma once

#include "Simulator/EmulatedBase.h"
#include "Simulator/FwuFile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bench {

inline constexpr double kLinkBytesPerMs = 64.0;
inline constexpr std::int64_t kFirmwarePayloadSize = 64 * 1024;

// The emulated base, pacing the host's output reports to one per millisecond.
inline simulator::BaseOptions pacedBaseOptions() {
    simulator::BaseOptions options;
    options.outputReportInterval = std::chrono::milliseconds(1);
    return options;
}

// A valid firmware file for the default emulated base around a payload of `payloadSize` bytes.
inline simulator::Bytes firmwareFile(std::size_t payloadSize) {
    simulator::Bytes payload(payloadSize);
    for (std::size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    return simulator::buildFwuFile(simulator::BaseState{}.firmwareDeviceId, "M44", "EU", {0x25, 0x01, 0x02, 0x03, 0x04},
                                   payload);
}

// `bytes` moved in `seconds` in all.
inline void reportLinkUse(benchmark::State& state, double bytes, double seconds) {
    const double bytesPerMs = seconds > 0 ? bytes / (seconds * 1000.0) : 0.0;
    state.counters["bytes_per_ms"] = bytesPerMs;
    state.counters["link_use"] = bytesPerMs / kLinkBytesPerMs;
}

}  // namespace bench
