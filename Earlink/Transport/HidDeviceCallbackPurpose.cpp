/*
 * Builds the purpose keys and matches mails to them. A mail goes through mailPrimitive, which
 * yields its 16-bit primitive, and acceptsPrimitive then looks that value up in a purpose's list.
 * The keys are references bound during static initialization, so another file's static
 * initializers cannot count on them being ready.
 */
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"

#include <algorithm>

namespace earlink {

const HidDeviceCallbackPurpose& HidDeviceCallbackPurpose::callControl =
    *new HidDeviceCallbackPurpose("CallControl", {0x9B00, 0x9B01, 0x9B02, 0x9B03, 0x9B04});
const HidDeviceCallbackPurpose& HidDeviceCallbackPurpose::configuration =
    *new HidDeviceCallbackPurpose("Configuration", {0x9900, 0x9901, 0x9902});
// Lists the same primitives as configuration; only the name keeps the two keys unequal.
const HidDeviceCallbackPurpose& HidDeviceCallbackPurpose::deviceScan =
    *new HidDeviceCallbackPurpose("DeviceScan", {0x9900, 0x9901, 0x9902});
const HidDeviceCallbackPurpose& HidDeviceCallbackPurpose::probeAnswer =
    *new HidDeviceCallbackPurpose("ProbeAnswer", {0x9901, 0x9902});
const HidDeviceCallbackPurpose& HidDeviceCallbackPurpose::updateStatus =
    *new HidDeviceCallbackPurpose("UpdateStatus", {0x0000, 0x9B32, 0x9B33, 0x9B34});
const HidDeviceCallbackPurpose& HidDeviceCallbackPurpose::targetTrace =
    *new HidDeviceCallbackPurpose("TargetTrace", {0x9C00, 0x9C01, 0x9C02});
const HidDeviceCallbackPurpose& HidDeviceCallbackPurpose::firmwareUpdate =
    *new HidDeviceCallbackPurpose("FirmwareUpdate", {0x4F0B, 0x4F0C, 0x9AA2, 0x9AA3});
const HidDeviceCallbackPurpose& HidDeviceCallbackPurpose::defaultCallbackPurpose =
    *new HidDeviceCallbackPurpose("Default", {});

bool HidDeviceCallbackPurpose::acceptsPrimitive(std::uint16_t primitive) const {
    return mailPrimitives.empty() ||
           std::find(mailPrimitives.begin(), mailPrimitives.end(), primitive) != mailPrimitives.end();
}

std::optional<std::uint16_t> mailPrimitive(std::span<const std::uint8_t> mail) {
    if (mail.size() < 2) return std::nullopt;
    // The low byte comes first: bytes 0x01 0x99 give 0x9901, a primitive that configuration,
    // deviceScan and probeAnswer accept.
    return static_cast<std::uint16_t>(mail[0] | (mail[1] << 8));
}

}  // namespace earlink
