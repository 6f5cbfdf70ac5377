/*
 * Takes a snapshot of a HID device's properties at construction and answers from it afterwards;
 * only the hash is asked of the device each time. A missing property becomes 0 or an empty text
 * and cannot be told from one reported that way. Model names do not come from the device but from
 * a lookup of its ids in the known-devices table.
 */
#include "Earlink/Transport/BaseHIDDevice.h"

#include "Gearbase/KnownDevices.h"

#include <fmt/format.h>

namespace earlink {

namespace {

std::int64_t integerOrZero(const platform::hid::HidDevice& device, std::string_view key) {
    return device.integerProperty(key).value_or(0);
}

std::string textOrEmpty(const platform::hid::HidDevice& device, std::string_view key) {
    return device.stringProperty(key).value_or(std::string());
}

}  // namespace

BaseHIDDevice::BaseHIDDevice(platform::hid::HidDeviceRef device) : device_(std::move(device)) {
    // A null device is accepted: the fields keep their zeros and empty texts, and hashValue()
    // gives 0.
    if (!device_) return;
    using namespace platform::hid;
    // These braces fill the structs by position, so reordering the struct fields means reordering
    // the values here.
    attributes_ = {integerOrZero(*device_, kVendorIDKey), integerOrZero(*device_, kProductIDKey),
                   integerOrZero(*device_, kVersionNumberKey)};
    capabilities_ = {integerOrZero(*device_, kPrimaryUsageKey), integerOrZero(*device_, kPrimaryUsagePageKey),
                     integerOrZero(*device_, kMaxInputReportSizeKey), integerOrZero(*device_, kMaxOutputReportSizeKey),
                     integerOrZero(*device_, kMaxFeatureReportSizeKey)};
    serialNumber_internal_ = textOrEmpty(*device_, kSerialNumberKey);
    name_internal_ = textOrEmpty(*device_, kProductKey);
    locationId_ = integerOrZero(*device_, kLocationIDKey);
}

std::size_t BaseHIDDevice::hashValue() const { return device_ ? device_->hashValue() : 0; }

std::string BaseHIDDevice::deviceType() const { return productIdToDeviceType(attributes_.productId); }

std::string BaseHIDDevice::toString() const {
    std::string s;
    s += fmt::format("Device name: {}\n", name());
    s += fmt::format("Serial number: {}\n", serialNumber());
    // The cast keeps the low 32 bits, so a location read as a negative number still prints as
    // eight digits: -2146435072 shows as 0x80100000.
    s += fmt::format("Location: 0x{:08X}\n", static_cast<std::uint32_t>(locationId_));
    s += "Attributes:\n";
    s += fmt::format(" - Vendor id: 0x{:04X}\n", attributes_.vendorId);
    s += fmt::format(" - Product id: 0x{:04X}\n", attributes_.productId);
    s += fmt::format(" - Version: {}\n", attributes_.versionNumber);
    s += "Capabilities:\n";
    s += fmt::format(" - Usage: 0x{:04X}\n", capabilities_.usage);
    s += fmt::format(" - Usage page: 0x{:04X}\n", capabilities_.usagePage);
    s += fmt::format(" - Input report length: {}\n", capabilities_.inputReportByteLength);
    s += fmt::format(" - Output report length: {}\n", capabilities_.outputReportByteLength);
    s += fmt::format(" - Feature report length: {}\n", capabilities_.featureReportByteLength);
    s += "Low-level:\n";
    // Only the low 32 bits are shown, so different hashes can look the same in the log.
    s += fmt::format(" - Hashvalue: 0x{:08X}\n", static_cast<std::uint32_t>(hashValue()));
    s += fmt::format(" - Memory address: {}\n", static_cast<const void*>(device_.get()));
    return s;
}

// Matches on the product id alone, without the vendor; deviceIdToDeviceType() looks up both.
std::string BaseHIDDevice::productIdToDeviceType(std::int64_t productId) {
    const auto* device = gearbase::devices::knownDeviceWithProductId(productId);
    return device ? std::string(device->model) : std::string();
}

std::string BaseHIDDevice::deviceIdToDeviceType(std::uint32_t deviceId) {
    // For 0x12345678 the vendor is 0x1234 and the product 0x5678.
    const auto vendor = static_cast<std::uint16_t>(deviceId >> 16);
    const auto product = static_cast<std::uint16_t>(deviceId & 0xFFFF);
    const auto* device = gearbase::devices::knownDevice(vendor, product);
    return device ? std::string(device->model) : std::string();
}

}  // namespace earlink
