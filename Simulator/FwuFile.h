// Firmware files ("fwu") as the base checks them after a transfer, and a builder
// for tests and tools.
#pragma once

#include "Simulator/DeviceCodec.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace simulator {

inline constexpr std::uint32_t kOtaContainerId = 0x4F544131;
inline constexpr std::size_t kFwuHeaderSize = 72;
inline constexpr std::size_t kOtaInnerOffset = 72 + 12288;
inline constexpr std::size_t kFwuMaxFileSize = 64u * 1024u * 1024u;

struct FwuHeader {
    std::uint32_t deviceId = 0;
    std::string modelName;
    std::string variant;
    std::array<std::uint8_t, 5> buildTime{};
    std::uint32_t payloadLength = 0;
    std::uint32_t payloadCrc = 0;
};

// The header of a whole, valid firmware file; none for anything else (wrong
// magic, size, CRC, text or build time).
std::optional<FwuHeader> parseFwuFile(ByteView file);

// A firmware file around `payload`. Texts are cut to their fields.
Bytes buildFwuFile(std::uint32_t deviceId, const std::string& modelName, const std::string& variant,
                   const std::array<std::uint8_t, 5>& buildTime, ByteView payload);

}  // namespace simulator
