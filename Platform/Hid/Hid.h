// HID manager and HID devices.
//
// A `HidManager` runs on a `HidBackend` (Linux hidraw through libudev, or the
// in-process `VirtualHidBackend`). It holds the devices whose vendor and product id
// match one of the pairs it was given, opens them, and reports arrivals and
// removals through its matching and removal callbacks on the run loop it is
// scheduled on (the discovery thread). Input reports of its devices are delivered
// on the same run loop.
//
// Device properties use these keys:
//   "VendorID", "ProductID", "VersionNumber", "PrimaryUsagePage", "PrimaryUsage",
//   "MaxInputReportSize", "MaxOutputReportSize", "MaxFeatureReportSize",
//   "LocationID" (integers); "SerialNumber", "Product" (texts);
//   "DeviceUsagePairs" (a list of usage pairs, one per top-level collection).
// Report sizes count the report-id byte when the device numbers its reports.
#pragma once

#include "Platform/Hid/HidReturn.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <condition_variable>
#include <variant>
#include <vector>

namespace platform::dispatch {
class RunLoop;
}

namespace platform::hid {

// One entry of "DeviceUsagePairs": the "DeviceUsagePage" and "DeviceUsage" of a
// top-level collection.
struct UsagePair {
    std::int64_t usagePage = 0;
    std::int64_t usage = 0;
    bool operator==(const UsagePair&) const = default;
};

using PropertyValue = std::variant<std::int64_t, std::string, std::vector<UsagePair>>;
using Properties = std::map<std::string, PropertyValue, std::less<>>;

inline constexpr std::string_view kVendorIDKey = "VendorID";
inline constexpr std::string_view kProductIDKey = "ProductID";
inline constexpr std::string_view kVersionNumberKey = "VersionNumber";
inline constexpr std::string_view kPrimaryUsagePageKey = "PrimaryUsagePage";
inline constexpr std::string_view kPrimaryUsageKey = "PrimaryUsage";
inline constexpr std::string_view kMaxInputReportSizeKey = "MaxInputReportSize";
inline constexpr std::string_view kMaxOutputReportSizeKey = "MaxOutputReportSize";
inline constexpr std::string_view kMaxFeatureReportSizeKey = "MaxFeatureReportSize";
inline constexpr std::string_view kSerialNumberKey = "SerialNumber";
inline constexpr std::string_view kProductKey = "Product";
inline constexpr std::string_view kLocationIDKey = "LocationID";
inline constexpr std::string_view kDeviceUsagePairsKey = "DeviceUsagePairs";

enum class ReportType { output };

// The raw report as the device sent it: its report-id byte first when the device
// numbers its reports.
using InputReportCallback = std::function<void(const std::uint8_t* data, std::size_t length)>;

// What a backend does for one device. Implemented by the backends only.
class HidDeviceIo {
public:
    virtual ~HidDeviceIo() = default;
    // Starts input: from now until close() the backend calls `deliver` on its run
    // loop with every input report. Opening an open device succeeds and keeps the
    // first `deliver`.
    virtual HidReturn open(InputReportCallback deliver) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Blocking, on the caller's thread. `data` is the whole report; when
    // `reportId` is not 0 its first byte is the report id. A backend that knows
    // the declared report sizes sends exactly that size (see LinuxHidBackend.h).
    virtual HidReturn setReport(ReportType type, std::uint8_t reportId, const std::uint8_t* data,
                                std::size_t length) = 0;
};

// One HID interface. Shared, compared and hashed by identity: the object made when
// the interface appeared stands for it until it goes; a re-plugged interface is a
// new object.
class HidDevice : public std::enable_shared_from_this<HidDevice> {
public:
    static std::shared_ptr<HidDevice> create(Properties properties, std::unique_ptr<HidDeviceIo> io);
    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    const Properties& properties() const { return properties_; }
    const PropertyValue* property(std::string_view key) const;
    // Typed reads: none when the property is missing or of another kind.
    std::optional<std::int64_t> integerProperty(std::string_view key) const;
    std::optional<std::string> stringProperty(std::string_view key) const;
    std::optional<std::vector<UsagePair>> usagePairs() const;
    // The vendor and product ids, 0 when missing.
    std::int64_t vendorId() const;
    std::int64_t productId() const;

    // The platform hash of the object (derived from its address).
    std::size_t hashValue() const;

    // Opens the device for input and output. The manager opens the devices it
    // holds; a failure is logged by the backend. kIOReturnExclusiveAccess when
    // another process holds the device.
    HidReturn open();
    void close();
    bool isOpen() const;

    // Replaces the input report callback (an empty function removes it). Once
    // this returns, the previous callback is not running and will not run again,
    // except when called from inside that callback itself.
    void setInputReportCallback(InputReportCallback callback);

    // Sends one report; blocks until the backend has taken it (on hidraw, until
    // the USB transfer has ended). Any thread but the manager's run loop, whose
    // input and hotplug would wait meanwhile; reads never wait for a write.
    // kIOReturnNotOpen when the device is not open (or is gone),
    // kIOReturnExclusiveAccess when another process holds it, kIOReturnError for
    // a report the device does not take (an undeclared id, non-zero bytes beyond
    // the declared size), other negative errno values for other failures.
    HidReturn setReport(ReportType type, std::uint8_t reportId, const std::uint8_t* data, std::size_t length);

private:
    HidDevice(Properties properties, std::unique_ptr<HidDeviceIo> io);
    void deliver(const std::uint8_t* data, std::size_t length);

    const Properties properties_;
    const std::unique_ptr<HidDeviceIo> io_;
    std::mutex openMutex_;
    std::mutex callbackMutex_;
    std::condition_variable callbackIdle_;
    InputReportCallback callback_;
    int delivering_ = 0;
    std::thread::id deliveringThread_;
};

using HidDeviceRef = std::shared_ptr<HidDevice>;

// A backend's side of a manager: arrivals and removals of any HID interface.
class HidBackendSink {
public:
    virtual ~HidBackendSink() = default;
    virtual void deviceArrived(const HidDeviceRef& device) = 0;
    virtual void deviceRemoved(const HidDeviceRef& device) = 0;
};

// A source of HID devices. A backend serves one manager at a time.
class HidBackend {
public:
    virtual ~HidBackend() = default;
    // Starts discovery: returns the interfaces present now, and from then on
    // calls `sink` on `loop`'s thread for each arrival and removal until stop().
    virtual std::vector<HidDeviceRef> start(std::shared_ptr<dispatch::RunLoop> loop,
                                            std::weak_ptr<HidBackendSink> sink) = 0;
    // Once this returns, the sink is not called again (except by a call already
    // running on the loop's thread).
    virtual void stop() = 0;
};

// One row of a manager's matching table.
struct DeviceMatch {
    std::int64_t vendorId = 0;
    std::int64_t productId = 0;
};

using DeviceCallback = std::function<void(const HidDeviceRef& device)>;

class HidManager {
public:
    explicit HidManager(std::shared_ptr<HidBackend> backend);
    // Unschedules and closes the manager.
    ~HidManager();
    HidManager(const HidManager&) = delete;
    HidManager& operator=(const HidManager&) = delete;

    // The devices to hold: those whose "VendorID" and "ProductID" form one of the
    // pairs. Set before open().
    void setDeviceMatchingMultiple(std::vector<DeviceMatch> matches);

    // Called on the scheduled run loop for every device the manager holds: once
    // the callback is registered, each device already held is reported (posted to
    // the run loop), then every later arrival.
    void registerDeviceMatchingCallback(DeviceCallback callback);
    // Called on the scheduled run loop for every held device that goes.
    void registerDeviceRemovalCallback(DeviceCallback callback);

    void scheduleWithRunLoop(std::shared_ptr<dispatch::RunLoop> loop);
    void unscheduleFromRunLoop();

    // Starts discovery on the backend and opens every matching device; devices
    // that cannot be opened are not held. Needs a run loop: kIOReturnNotOpen
    // when the manager is not scheduled. Opening an open manager succeeds.
    HidReturn open();
    // Stops discovery and closes the held devices, which the manager then drops.
    void close();

    // The devices held now, in no defined order.
    std::vector<HidDeviceRef> copyDevices() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::hid
