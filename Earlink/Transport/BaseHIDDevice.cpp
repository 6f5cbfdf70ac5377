#include "Earlink/Transport/BaseHIDDevice.h"

#include <fmt/format.h>

#include <array>

namespace earlink {

namespace {

struct ModelRow {
    std::uint16_t vendorId;
    std::uint16_t productId;
    const char* name;
};

constexpr std::uint16_t kMainVendor = 0x3C5E;
constexpr std::uint16_t kSecondVendor = 0x3C5F;
constexpr std::uint16_t kThirdVendor = 0x4B21;
constexpr std::uint16_t kFourthVendor = 0x4B22;

// Every model the headset layer names, by vendor and product id. A product id
// belongs to one model only; the W80 and W80pp ids also appear under the second
// vendor id.
constexpr std::array<ModelRow, 65> kModels{{
    {kMainVendor, 0xA020, "K20"},   {kMainVendor, 0xA021, "K21"},   {kMainVendor, 0xA022, "K22"},
    {kMainVendor, 0xA023, "K23"},   {kMainVendor, 0xA024, "K24"},   {kMainVendor, 0xA025, "K25"},
    {kMainVendor, 0xA026, "K26"},   {kMainVendor, 0xA027, "K27"},   {kMainVendor, 0xA028, "K28"},
    {kMainVendor, 0xA029, "K29"},   {kMainVendor, 0xA140, "M40"},   {kMainVendor, 0xA141, "M41"},
    {kMainVendor, 0xA142, "M42"},   {kMainVendor, 0xA143, "M43"},   {kMainVendor, 0xA144, "M44"},
    {kMainVendor, 0xA4E0, "M44"},   {kMainVendor, 0xA4E1, "M44"},   {kMainVendor, 0xA4E2, "M44"},
    {kMainVendor, 0xA4E3, "M44"},   {kMainVendor, 0xA4E4, "M44"},   {kMainVendor, 0xA4E5, "M44"},
    {kMainVendor, 0xA145, "M45"},   {kMainVendor, 0xA3A0, "M45"},   {kMainVendor, 0xA3A1, "M45"},
    {kMainVendor, 0xA3A2, "M45"},   {kMainVendor, 0xA3A3, "M45"},   {kMainVendor, 0xA3A4, "M45"},
    {kMainVendor, 0xA146, "M46"},   {kMainVendor, 0xA3A5, "M46"},   {kMainVendor, 0xA4C6, "M46"},
    {kMainVendor, 0xA4C7, "M46"},   {kMainVendor, 0xA4C8, "M46"},   {kMainVendor, 0xA4E6, "M46"},
    {kMainVendor, 0xA4E7, "M46"},   {kMainVendor, 0xA4E8, "M46"},   {kMainVendor, 0xA260, "P60"},
    {kMainVendor, 0xA261, "P61"},   {kMainVendor, 0xA262, "P62"},   {kMainVendor, 0xA4C0, "P62"},
    {kMainVendor, 0xA4C1, "P62"},   {kMainVendor, 0xA4C2, "P62"},   {kMainVendor, 0xA4C3, "P62"},
    {kMainVendor, 0xA4C4, "P62"},   {kMainVendor, 0xA4C5, "P62"},   {kMainVendor, 0xA263, "P63"},
    {kMainVendor, 0x0B10, "W80"},   {kMainVendor, 0xA380, "W81"},   {kMainVendor, 0xA381, "W81"},
    {kMainVendor, 0xA3A6, "W81"},   {kMainVendor, 0xA3A7, "W81"},   {kMainVendor, 0xA3A8, "W81"},
    {kMainVendor, 0xA3A9, "W81"},   {kMainVendor, 0x0B11, "W80pp"}, {kMainVendor, 0xA383, "W81pp"},
    {kSecondVendor, 0x0B10, "W80"}, {kSecondVendor, 0x0B11, "W80pp"},
    {kThirdVendor, 0x1201, "P62"},  {kThirdVendor, 0x1202, "W81"},  {kThirdVendor, 0x1203, "M44"},
    {kThirdVendor, 0x1204, "M45"},  {kThirdVendor, 0x1205, "M46"},
    {kFourthVendor, 0x2301, "P62"}, {kFourthVendor, 0x2302, "W81"}, {kFourthVendor, 0x2303, "M44"},
    {kFourthVendor, 0x2304, "M45"},
}};

std::int64_t integerOrZero(const platform::hid::HidDevice& device, std::string_view key) {
    return device.integerProperty(key).value_or(0);
}

std::string textOrEmpty(const platform::hid::HidDevice& device, std::string_view key) {
    return device.stringProperty(key).value_or(std::string());
}

}  // namespace

BaseHIDDevice::BaseHIDDevice(platform::hid::HidDeviceRef device) : device_(std::move(device)) {
    if (!device_) return;
    using namespace platform::hid;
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
    s += fmt::format(" - Hashvalue: 0x{:08X}\n", static_cast<std::uint32_t>(hashValue()));
    s += fmt::format(" - Memory address: {}\n", static_cast<const void*>(device_.get()));
    return s;
}

std::string BaseHIDDevice::productIdToDeviceType(std::int64_t productId) {
    for (const auto& row : kModels)
        if (row.productId == productId) return row.name;
    return {};
}

std::string BaseHIDDevice::deviceIdToDeviceType(std::uint32_t deviceId) {
    const auto vendor = static_cast<std::uint16_t>(deviceId >> 16);
    const auto product = static_cast<std::uint16_t>(deviceId & 0xFFFF);
    for (const auto& row : kModels)
        if (row.vendorId == vendor && row.productId == product) return row.name;
    return {};
}

}  // namespace earlink
