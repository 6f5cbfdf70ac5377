// A device registry on the in-process HID backend with emulated headset bases
// plugged in, for the protocol channel tests and the headset data source's. Each
// base gets a serial number no other test of the process uses (and so a device
// identifier key of its own), since the protocol libraries keep state per serial
// number for the whole process.
//
// Channel requests of the headset data source's kind are issued on `clientQueue`, a serial queue that stands for
// the headset data source's own queue: never the registry's callback queue,
// which delivers the replies.
#pragma once

#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Simulator/EmulatedBase.h"
#include "support/HidTransportTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace earlink::testing {

class EmulatedBaseFixture : public ::testing::Test {
protected:
    struct PluggedBase {
        std::unique_ptr<simulator::EmulatedBase> emulated;
        std::string serial;
        std::shared_ptr<HeadsetHIDDevice> device;
    };

    // State and options of the base SetUp plugs in (its serial number is replaced).
    virtual simulator::BaseState baseState() const { return {}; }
    virtual simulator::BaseOptions baseOptions() const { return {}; }
    // False: SetUp plugs no base in.
    virtual bool plugFirstBase() const { return true; }

    void SetUp() override;
    void TearDown() override;

    // Plugs in one more base and waits until the registry lists it; `beforePlug`
    // sets its fault switches before the host can send it anything.
    PluggedBase& addBase(simulator::BaseState state = {}, simulator::BaseOptions options = {},
                         const std::function<void(simulator::EmulatedBase&)>& beforePlug = {});

    simulator::EmulatedBase& base(std::size_t i = 0) const { return *bases.at(i).emulated; }

    // The registry's device for the base's serial number once listed, when it is
    // not `notThis` (a base back from a restart has a new device).
    std::shared_ptr<HeadsetHIDDevice> waitForDevice(const std::shared_ptr<HeadsetHIDDevice>& notThis = nullptr,
                                                    std::size_t baseIndex = 0);

    // Mails the base received with this primitive.
    std::vector<simulator::ReceivedMail> mailsOf(std::uint16_t primitive, std::size_t baseIndex = 0);
    bool waitForMailCount(std::uint16_t primitive, std::size_t count, std::size_t baseIndex = 0);

    // Configuration mails (0x9900) the base received for `command`.
    std::vector<simulator::ReceivedMail> configIndications(std::uint8_t command, std::size_t baseIndex = 0);
    bool waitForConfigIndications(std::uint8_t command, std::size_t count, std::size_t baseIndex = 0);

    // Runs `f` on the client queue and returns its result.
    template <class F>
    auto onClientQueue(F&& f) {
        return clientQueue->syncResult(std::forward<F>(f));
    }

    static std::string uniqueSerial();

    LogCapture logs;
    std::shared_ptr<platform::hid::VirtualHidBackend> backend;
    std::shared_ptr<HeadsetHIDDeviceMonitor> monitor;
    std::vector<PluggedBase> bases;
    std::shared_ptr<HeadsetHIDDevice> device;  // of the first base
    std::string serial;                        // of the first base
    std::shared_ptr<platform::dispatch::Queue> clientQueue;
};

}  // namespace earlink::testing
