/*
 * Builds and takes down the registry, the client queue and the emulated bases that the channel
 * tests talk to. Each base is stored with its serial number and the device the registry listed for
 * it, and the mail helpers find a base by its index in that list. The registry is installed before
 * a base is plugged in, and the bases are removed before the registry is reset. Waiting is done by
 * polling, since devices and mails turn up on other threads.
 */
#include "support/EmulatedBaseFixture.h"

#include <atomic>

#include <unistd.h>

#include <fmt/format.h>

namespace earlink::testing {

using namespace std::chrono_literals;

std::string EmulatedBaseFixture::uniqueSerial() {
    // Shared by all tests of the process. With process id 123456 and counter 7 the result is
    // "E2345600070000A1"; the counter part repeats after 10000 calls.
    static std::atomic<int> next{1};
    // 16 characters whose first 10, the key of the base's device identifier, are
    // unique too.
    return fmt::format("E{:05d}{:04d}0000A1", static_cast<int>(::getpid() % 100000), next++ % 10000);
}

void EmulatedBaseFixture::SetUp() {
    backend = platform::hid::VirtualHidBackend::create();
    HeadsetHIDDeviceMonitor::Options options;
    options.writeRetryDelay = 2ms;
    monitor = HeadsetHIDDeviceMonitor::installShared(backend, options);
    clientQueue = platform::dispatch::Queue::serial("HeadsetDataSource.test");
    // When no base is wanted, `device` and `serial` stay empty, but the registry and the queue are
    // ready for a later `addBase`.
    if (plugFirstBase()) {
        // The device and serial are copied out of `first`, so they stay valid when later bases
        // make the vector reallocate.
        auto& first = addBase(baseState(), baseOptions());
        device = first.device;
        serial = first.serial;
        ASSERT_TRUE(device) << "the emulated base never showed up";
    }
}

void EmulatedBaseFixture::TearDown() {
    // Only the emulated bases are destroyed; the entries keep their serial numbers and devices.
    for (auto& b : bases) b.emulated.reset();
    HeadsetHIDDeviceMonitor::resetShared();
    monitor.reset();
}

EmulatedBaseFixture::PluggedBase& EmulatedBaseFixture::addBase(
    simulator::BaseState state, simulator::BaseOptions options,
    const std::function<void(simulator::EmulatedBase&)>& beforePlug) {
    options.identity.serialNumber = uniqueSerial();
    // Spaces the locations apart: with equal options the first base keeps its location, the second
    // gets 0x1000 more and the third 0x2000 more.
    options.identity.locationId += static_cast<std::int64_t>(bases.size()) * 0x1000;
    PluggedBase plugged;
    plugged.serial = options.identity.serialNumber;
    plugged.emulated = std::make_unique<simulator::EmulatedBase>(backend, options, std::move(state));
    if (beforePlug) beforePlug(*plugged.emulated);
    plugged.emulated->plug();
    // Must come before the wait, which looks up the serial number through the index in `bases`.
    bases.push_back(std::move(plugged));
    // A time-out leaves the device null without failing the test, so callers have to check it, as
    // SetUp does.
    bases.back().device = waitForDevice(nullptr, bases.size() - 1);
    // The reference holds only until the next `addBase`, which may move the entries.
    return bases.back();
}

std::shared_ptr<HeadsetHIDDevice> EmulatedBaseFixture::waitForDevice(const std::shared_ptr<HeadsetHIDDevice>& notThis,
                                                                     std::size_t baseIndex) {
    // An index with no base throws std::out_of_range here, before any waiting starts.
    const std::string wanted = bases.at(baseIndex).serial;
    std::shared_ptr<HeadsetHIDDevice> found;
    waitUntil([&] {
        found = monitor->findHeadsetHIDDevice(wanted);
        return found && found != notThis;
    });
    return found != notThis ? found : nullptr;
}

std::vector<simulator::ReceivedMail> EmulatedBaseFixture::mailsOf(std::uint16_t primitive, std::size_t baseIndex) {
    std::vector<simulator::ReceivedMail> out;
    for (auto& m : base(baseIndex).receivedMails())
        if (m.decoded.primitive == primitive) out.push_back(m);
    return out;
}

bool EmulatedBaseFixture::waitForMailCount(std::uint16_t primitive, std::size_t count, std::size_t baseIndex) {
    return waitUntil([&] { return mailsOf(primitive, baseIndex).size() >= count; });
}

std::vector<simulator::ReceivedMail> EmulatedBaseFixture::configIndications(std::uint8_t command,
                                                                            std::size_t baseIndex) {
    std::vector<simulator::ReceivedMail> out;
    // The range-for keeps the returned vector alive for the whole loop.
    for (auto& m : mailsOf(simulator::primitive::cfgInd, baseIndex))
        if (m.decoded.command == command) out.push_back(m);
    return out;
}

bool EmulatedBaseFixture::waitForConfigIndications(std::uint8_t command, std::size_t count, std::size_t baseIndex) {
    return waitUntil([&] { return configIndications(command, baseIndex).size() >= count; });
}

}  // namespace earlink::testing
