// Finds the supported headset interfaces among the HID devices and announces them
// on the default notification centre:
//   "HidDeviceEnumerationComplete"  once, with every supported device present at
//                                   start ("devicelist": std::vector<IOHIDDeviceEntry>)
//   "HidDeviceConnected"            each later arrival ("device": IOHIDDeviceEntry)
//   "HidDeviceDisconnected"         each later removal ("device": IOHIDDeviceEntry)
// The payload dictionary travels as the notification's user info; the object is
// the monitor. All three are posted from the serial "IOHIDDeviceMonitor.CallbackQueue",
// in the order the discovery thread saw the events, so observers see the
// enumeration before any connect or disconnect.
//
// `start()` is the discovery thread's entry function: it runs that thread's run
// loop, which carries the HID manager's callbacks and the devices' input reports,
// until `stop()`.
#pragma once

#include "Earlink/Support/LoggerWrapper.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Hid/Hid.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace earlink {

// One row of the table of supported devices.
struct HIDMonitorData {
    std::int64_t vendorId = 0;
    std::int64_t productId = 0;
};

// A supported HID interface as the notifications carry it.
struct IOHIDDeviceEntry {
    explicit IOHIDDeviceEntry(platform::hid::HidDeviceRef device);
    platform::hid::HidDeviceRef device;
    // "SerialNumber" when it is text, else empty.
    std::string serialNumber;
};

inline constexpr const char* HidDeviceConnected = "HidDeviceConnected";
inline constexpr const char* HidDeviceDisconnected = "HidDeviceDisconnected";
inline constexpr const char* HidDeviceEnumerationComplete = "HidDeviceEnumerationComplete";
inline constexpr const char* kHidDeviceKey = "device";
inline constexpr const char* kHidDeviceListKey = "devicelist";

// The table of supported devices.
const std::vector<HIDMonitorData>& knownHeadsetDevices();

class IOHIDDeviceMonitor {
public:
    explicit IOHIDDeviceMonitor(std::shared_ptr<platform::hid::HidBackend> backend);
    // Unschedules and closes the HID manager. The discovery thread must have left
    // start() by then.
    ~IOHIDDeviceMonitor();
    IOHIDDeviceMonitor(const IOHIDDeviceMonitor&) = delete;
    IOHIDDeviceMonitor& operator=(const IOHIDDeviceMonitor&) = delete;

    // Entry function of the discovery thread; returns after stop().
    void start();
    // Ends the run loop of start(); any thread, also before start() runs it.
    void stop();
    // Unschedules and closes the HID manager, as the destructor does; once the
    // discovery thread has left start(). Idempotent.
    void invalidate();

    // True once the first enumeration is complete; any thread.
    bool enumerationComplete() const { return enumerationComplete_.load(); }

    const std::vector<HIDMonitorData>& knownDevices() const { return knownDevices_; }
    static constexpr std::int64_t norqEaiUsagePage = 0xFF58;
    const std::shared_ptr<platform::dispatch::Queue>& callbackQueue() const { return callbackQueue_; }

private:
    using DeviceSet = std::unordered_set<platform::hid::HidDeviceRef>;

    void rawDeviceAdded(const platform::hid::HidDeviceRef& device);
    void rawDeviceRemoved(const platform::hid::HidDeviceRef& device);
    void postEnumerationComplete();
    bool insertIfUsagePageMatches(const platform::hid::HidDeviceRef& device, std::int64_t usagePage, DeviceSet& set);
    // Every member of the initial copy has been reported (or has gone).
    bool initialDevicesReported() const;

    const std::vector<HIDMonitorData> knownDevices_;
    DeviceSet initialDevices_;     // discovery thread only
    DeviceSet enumeratedDevices_;  // discovery thread only
    std::atomic<bool> enumerationComplete_{false};
    std::unique_ptr<platform::hid::HidManager> managerRef_;
    std::shared_ptr<platform::dispatch::RunLoop> runLoop_;
    std::shared_ptr<platform::dispatch::Queue> callbackQueue_;
    const LoggerWrapper logger_{"IOHIDDeviceMonitor"};
};

}  // namespace earlink
