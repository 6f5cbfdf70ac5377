// Firmware transfer to the emulated base over a link paced at one 64-byte output
// report per millisecond. "link_use" is the firmware bytes moved per millisecond
// as a fraction of the link's 64 bytes per millisecond.
#include "Simulator/EmulatedBase.h"
#include "Simulator/FwuFile.h"
#include "Simulator/TestHost.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

void BM_FirmwareTransferPacedLink(benchmark::State& state) {
    const auto payloadSize = static_cast<std::size_t>(state.range(0));
    simulator::Bytes payload(payloadSize);
    for (std::size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    const auto file = simulator::buildFwuFile(0x00120004, "M44", "EU", {0x25, 0x01, 0x02, 0x03, 0x04}, payload);

    auto backend = platform::hid::VirtualHidBackend::create();
    simulator::BaseOptions options;
    options.paceOutputReports = true;
    simulator::EmulatedBase base(backend, options);
    simulator::TestHost host(backend, {{options.identity.vendorId, options.identity.productId}});
    if (!host.waitForDevice(options.identity.serialNumber, 20s)) {
        state.SkipWithError("the emulated base did not appear");
        return;
    }
    simulator::FirmwareTransfer how;
    how.flags = 0x01;  // write, no restart: the base stays on the bus
    double seconds = 0;
    for (auto _ : state) {
        ++how.session;
        const auto begin = std::chrono::steady_clock::now();
        const auto result = simulator::transferFirmware(host, file, how);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!result.succeeded()) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    const double bytes = static_cast<double>(file.size()) * static_cast<double>(state.iterations());
    state.counters["link_use"] = bytes / (seconds * 1000.0) / 64.0;
    state.counters["bytes_per_ms"] = bytes / (seconds * 1000.0);
}

BENCHMARK(BM_FirmwareTransferPacedLink)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
