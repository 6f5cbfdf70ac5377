// Throughput of the mail framing (building and reassembling frames) and of a
// device's chunked write onto an in-process HID interface.
#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Transport/NorqEap.h"
#include "Platform/Hid/VirtualHidBackend.h"

#include <benchmark/benchmark.h>

namespace {

void BM_CreateFrame(benchmark::State& state) {
    earlink::NorqEap eap;
    earlink::Bytes mail(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(eap.createFrame(1, mail, 1));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateFrame)->Arg(16)->Arg(200)->Arg(4096);

// Reassembles a frame cut into 62-byte report payloads.
void BM_Reassemble(benchmark::State& state) {
    earlink::NorqEap sender;
    earlink::NorqEap receiver;
    earlink::Bytes frame = sender.createFrame(1, earlink::Bytes(static_cast<std::size_t>(state.range(0)), 0x5A), 1);
    std::vector<earlink::Bytes> reports;
    for (std::size_t off = 0; off < frame.size(); off += 62) {
        earlink::Bytes r(frame.begin() + off, frame.begin() + std::min(off + 62, frame.size()));
        r.resize(62, 0);
        reports.push_back(std::move(r));
    }
    for (auto _ : state)
        for (const auto& r : reports) benchmark::DoNotOptimize(receiver.getFramePayload(r));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Reassemble)->Arg(16)->Arg(200)->Arg(4096);

// Frames and chunks a mail into 64-byte output reports and hands them to the
// virtual interface (which records them; the record is cleared by re-attaching
// every so often to keep memory flat).
void BM_DeviceWrite(benchmark::State& state) {
    auto backend = platform::hid::VirtualHidBackend::create();
    auto attach = [&] {
        auto handle = backend->attach({{"MaxOutputReportSize", std::int64_t{64}}});
        auto hid = backend->device(handle);
        hid->open();
        return std::make_pair(handle, earlink::HeadsetHIDDevice::create(hid));
    };
    auto [handle, device] = attach();
    earlink::Bytes mail(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::int64_t writes = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->write(1, mail, 1));
        if (++writes % 1024 == 0) {
            state.PauseTiming();
            backend->detach(handle);
            std::tie(handle, device) = attach();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeviceWrite)->Arg(16)->Arg(200)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
