/*
 * Renders a device information record as labelled text lines; some fields, such as ipuiPP and the
 * battery values, have no line.
 */
#include "Earlink/Channels/DeviceInfo.h"

#include <fmt/format.h>

namespace earlink {

std::string DeviceInfo::toString() const {
    std::string s;
    s += fmt::format("serialNumber: {}\n", serialNumber);
    s += fmt::format("deviceType: {}\n", deviceType);
    s += fmt::format("firmwareVersion: {}\n", firmwareVersion);
    s += fmt::format("firmwareBuilddate: {}\n", firmwareBuilddate);
    s += fmt::format("deviceTypePP: {}\n", deviceTypePP.value_or(""));
    s += fmt::format("firmwareVersionPP: {}\n", firmwareVersionPP.value_or(""));
    s += fmt::format("firmwareBuilddatePP: {}\n", firmwareBuilddatePP.value_or(""));
    // The cast is needed because fmt does not print a scoped enumeration by itself.
    s += fmt::format("smartReleaseHeadset: {}\n", static_cast<std::int32_t>(smartReleaseHeadset));
    // Cast to unsigned, 10 prints as 0x0A and -1 as 0xFFFFFFFF, with no minus sign after the
    // prefix.
    s += fmt::format("hidWriteCode: 0x{:02X}\n", static_cast<std::uint32_t>(hidWriteCode));
    return s;
}

}  // namespace earlink
