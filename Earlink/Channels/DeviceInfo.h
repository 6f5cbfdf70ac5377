// A base's device information and handset registrations, as the configuration
// channel collects them for the headset data source. Plain values.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace earlink {

// Enumerations of the configuration library that these records carry. Raw values
// are kept as they come; values without a named case are valid too.
enum class ConfSrHsTypeVeneer : std::int32_t {};
enum class ConfBatteryStatusTypeVeneer : std::int32_t {};
enum class ConfBoolTypeVeneer : std::int32_t {};

struct DeviceInfo {
    std::string serialNumber;
    std::optional<std::string> ipuiPP = std::nullopt;
    std::string deviceType;
    std::optional<std::string> deviceTypePP = std::nullopt;
    std::optional<std::string> deviceTypeSpeakerphone = std::nullopt;
    std::string firmwareVersion;
    std::optional<std::string> firmwareVersionPP = std::nullopt;
    std::string firmwareBuilddate;
    std::optional<std::string> firmwareBuilddatePP = std::nullopt;
    ConfSrHsTypeVeneer smartReleaseHeadset{};
    std::int32_t hidWriteCode = 0;
    std::optional<std::int64_t> mmiProvider = std::nullopt;
    std::optional<std::int64_t> sysProvider = std::nullopt;
    std::optional<bool> batteryCharging = std::nullopt;
    std::optional<ConfBatteryStatusTypeVeneer> batteryLevel = std::nullopt;

    // One line per printed field, each ended by a line feed; absent values print
    // as the empty text. As a format argument ("{}") a record renders this text
    // only when the line is formatted.
    std::string toString() const;
};

struct RegistrationInfo {
    // Vendor id in the high 16 bits, product id in the low 16 bits of the handset.
    std::uint32_t deviceId = 0;
    std::optional<std::vector<std::uint8_t>> ipui = std::nullopt;
    // 1 means connected.
    ConfBoolTypeVeneer connected{};
};

}  // namespace earlink

template <>
struct fmt::formatter<earlink::DeviceInfo> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const earlink::DeviceInfo& info, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(info.toString(), ctx);
    }
};
