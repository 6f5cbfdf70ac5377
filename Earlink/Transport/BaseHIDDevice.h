// What any HID interface of a headset base offers: its identity, its report sizes
// and the model name of its product id. Properties are read once, at construction.
// Objects are equal, and hash alike, when they stand for the same HID device object.
#pragma once

#include "Platform/Hid/Hid.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace earlink {

struct HIDDeviceAttributes {
    std::int64_t vendorId = 0;
    std::int64_t productId = 0;
    std::int64_t versionNumber = 0;
};

struct HIDDeviceCapabilities {
    std::int64_t usage = 0;
    std::int64_t usagePage = 0;
    std::int64_t inputReportByteLength = 0;
    std::int64_t outputReportByteLength = 0;
    std::int64_t featureReportByteLength = 0;
};

class BaseHIDDevice {
public:
    explicit BaseHIDDevice(platform::hid::HidDeviceRef device);
    virtual ~BaseHIDDevice() = default;
    BaseHIDDevice(const BaseHIDDevice&) = delete;
    BaseHIDDevice& operator=(const BaseHIDDevice&) = delete;

    const platform::hid::HidDeviceRef& device() const { return device_; }
    const HIDDeviceAttributes& attributes() const { return attributes_; }
    const HIDDeviceCapabilities& capabilities() const { return capabilities_; }
    std::int64_t locationId() const { return locationId_; }

    virtual std::size_t hashValue() const;
    virtual std::string serialNumber() const { return serialNumber_internal_; }
    virtual std::string name() const { return name_internal_; }
    // The model name of the product id; empty when unknown.
    virtual std::string deviceType() const;
    virtual std::int64_t inputReportLength() const { return capabilities_.inputReportByteLength; }
    virtual std::int64_t outputReportLength() const { return capabilities_.outputReportByteLength; }
    // Multi-line description for the log, each line ended by a line feed.
    virtual std::string toString() const;

    bool operator==(const BaseHIDDevice& other) const { return device_ == other.device_; }

    // Model name of a USB product id; empty when unknown.
    static std::string productIdToDeviceType(std::int64_t productId);
    // Model name of vendor id << 16 | product id; empty when unknown.
    static std::string deviceIdToDeviceType(std::uint32_t deviceId);

private:
    const platform::hid::HidDeviceRef device_;
    HIDDeviceAttributes attributes_;
    HIDDeviceCapabilities capabilities_;
    std::string serialNumber_internal_;
    std::string name_internal_;
    std::int64_t locationId_ = 0;
};

}  // namespace earlink

template <>
struct std::hash<earlink::BaseHIDDevice> {
    std::size_t operator()(const earlink::BaseHIDDevice& d) const { return d.hashValue(); }
};
