// Firmware transfer through the host stack: the update controller and its
// firmware engine, the device registry's framing and the in-process HID backend,
// to an emulated base that takes one 64-byte output report per millisecond.
// Each run starts the update as the headset data source does and ends when the
// controller reports the base up to date.
#include "bench/firmware_transfer_common.h"
#include "bench/update_end.h"
#include "Earlink/Channels/FirmwareUpdateWrapper.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Earlink/Channels/HsFirmwareUpdate.h"
#include "Platform/Hid/VirtualHidBackend.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using earlink::FirmwareUpdateWrapper;
using earlink::FwuDeviceStatusType;

// A temporary folder with the firmware file in it.
class FirmwareFolder {
public:
    explicit FirmwareFolder(const simulator::Bytes& file) {
        char pattern[] = "/tmp/firmware_transfer_bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        path_ = folder_ + "/base.fwu";
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out) path_.clear();
    }
    ~FirmwareFolder() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    FirmwareFolder(const FirmwareFolder&) = delete;
    FirmwareFolder& operator=(const FirmwareFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

std::shared_ptr<earlink::HeadsetHIDDevice> waitForDevice(earlink::HeadsetHIDDeviceMonitor& monitor,
                                                         const std::string& serial, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto device = monitor.findHeadsetHIDDevice(serial)) return device;
        if (std::chrono::steady_clock::now() > end) return nullptr;
        std::this_thread::sleep_for(2ms);
    }
}

void BM_HostFirmwareTransferPacedLink(benchmark::State& state) {
    const auto file = bench::firmwareFile(static_cast<std::size_t>(state.range(0)));
    FirmwareFolder folder(file);
    if (folder.path().empty()) {
        state.SkipWithError("could not write the firmware file");
        return;
    }

    auto backend = platform::hid::VirtualHidBackend::create();
    const auto options = bench::pacedBaseOptions();
    simulator::EmulatedBase base(backend, options);
    const std::string serial = options.identity.serialNumber;
    auto monitor = earlink::HeadsetHIDDeviceMonitor::installShared(backend);
    auto controller = earlink::HsFirmwareUpdate::shared();
    auto outcome = std::make_shared<bench::UpdateEnd>();
    controller->addObserver(outcome);

    const auto tearDown = [&] {
        controller->removeObserver(outcome.get());
        FirmwareUpdateWrapper::stopUpdate();
        controller->deselectDevice();
        FirmwareUpdateWrapper::removeAllPaths();
        controller->setFwuEnabled(false);
        earlink::HeadsetHIDDeviceMonitor::resetShared();
    };

    if (!waitForDevice(*monitor, serial, 20s) || !controller->selectDevice(serial)) {
        state.SkipWithError("the emulated base could not be selected");
        tearDown();
        return;
    }
    int written = 0;
    double seconds = 0;
    for (auto _ : state) {
        controller->setFwuEnabled(true);  // a fresh status snapshot for this update
        outcome->clear();
        // Write even the same build and do not restart: the base stays on the bus.
        const auto begin = std::chrono::steady_clock::now();
        const bool started =
            FirmwareUpdateWrapper::addPath(folder.path(), true, false) && FirmwareUpdateWrapper::startUpdate();
        const auto status = started ? outcome->waitFor(60s) : std::nullopt;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (status != FwuDeviceStatusType::DS_UP_TO_DATE || base.firmware().imagesWritten != ++written) {
            state.SkipWithError(status ? "the update failed" : "the update did not end");
            break;
        }
    }
    if (!state.error_occurred()) {
        bench::reportLinkUse(state, static_cast<double>(file.size()) * static_cast<double>(state.iterations()),
                             seconds);
    }
    tearDown();
}

BENCHMARK(BM_HostFirmwareTransferPacedLink)
    ->Arg(bench::kFirmwarePayloadSize)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
