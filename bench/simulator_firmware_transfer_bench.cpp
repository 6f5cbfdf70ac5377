// Firmware transfer to the emulated base over a link paced at one 64-byte output
// report per millisecond, driven by the simulator's own minimal host.
#include "bench/firmware_transfer_common.h"
#include "Simulator/tests/support/TestHost.h"

#include <chrono>

namespace {

using namespace std::chrono_literals;

void BM_FirmwareTransferPacedLink(benchmark::State& state) {
    const auto file = bench::firmwareFile(static_cast<std::size_t>(state.range(0)));

    auto backend = platform::hid::VirtualHidBackend::create();
    const auto options = bench::pacedBaseOptions();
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
    bench::reportLinkUse(state, static_cast<double>(file.size()) * static_cast<double>(state.iterations()), seconds);
}

BENCHMARK(BM_FirmwareTransferPacedLink)
    ->Arg(bench::kFirmwarePayloadSize)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
