// The key under which a protocol channel registers its callbacks with the device
// registry, with the mail primitives its mail callback accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace earlink {

struct HidDeviceCallbackPurpose {
    HidDeviceCallbackPurpose(std::string name, std::vector<std::uint16_t> primitives, bool exclusive = false)
        : name(std::move(name)), mailPrimitives(std::move(primitives)), isExclusive(exclusive) {}

    std::string name;
    // Empty: every mail.
    std::vector<std::uint16_t> mailPrimitives;
    // An exclusive purpose registered for a device receives that device's
    // deliveries alone.
    bool isExclusive = false;

    bool operator==(const HidDeviceCallbackPurpose&) const = default;

    bool acceptsPrimitive(std::uint16_t primitive) const;

    // The channels' purposes. Never destroyed: work still running on a pool thread
    // while the process ends may look them up after static destruction.

    static const HidDeviceCallbackPurpose& callControl;
    static const HidDeviceCallbackPurpose& configuration;
    static const HidDeviceCallbackPurpose& deviceScan;
    // The answer to the probe a device scan sends to a base that answers no
    // command, taken whenever it comes.
    static const HidDeviceCallbackPurpose& probeAnswer;
    static const HidDeviceCallbackPurpose& updateStatus;
    static const HidDeviceCallbackPurpose& targetTrace;
    static const HidDeviceCallbackPurpose& firmwareUpdate;
    static const HidDeviceCallbackPurpose& defaultCallbackPurpose;
};

// The primitive of a mail: its first two bytes, little-endian; none for a mail
// shorter than two bytes.
std::optional<std::uint16_t> mailPrimitive(std::span<const std::uint8_t> mail);

}  // namespace earlink

template <>
struct std::hash<earlink::HidDeviceCallbackPurpose> {
    std::size_t operator()(const earlink::HidDeviceCallbackPurpose& p) const noexcept {
        std::size_t h = std::hash<std::string>{}(p.name);
        auto mix = [&h](std::size_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
        mix(p.mailPrimitives.size());
        for (auto primitive : p.mailPrimitives) mix(primitive);
        mix(p.isExclusive ? 1 : 0);
        return h;
    }
};
