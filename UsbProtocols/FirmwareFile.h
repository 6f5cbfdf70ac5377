// The firmware file format ("fwu") and the OTA container around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usbprotocols {

inline constexpr std::array<uint8_t, 4> kFwuMagic{0x46, 0x57, 0x55, 0x1A};
inline constexpr std::size_t kFwuHeaderLength = 72;
inline constexpr uint64_t kMaxFwuFileLength = 64ull * 1024 * 1024;
inline constexpr uint32_t kOtaContainerIdentifier = 0x4F544131;
inline constexpr std::size_t kOtaHeaderLength = 12360;

struct FwuFileInfo {
    uint32_t deviceId = 0;
    std::string modelName;
    std::string variant;
    std::array<uint8_t, 5> buildTime{};
    uint32_t payloadLength = 0;
    uint32_t payloadCrc = 0;
};

uint32_t crc32Of(const uint8_t* data, std::size_t size);

// Checks the header against the whole file's length; `error` says why not.
bool parseFwuHeader(const uint8_t* data, std::size_t size, uint64_t fileLength, FwuFileInfo& info, std::string& error);

// Reads only the header of a regular file and checks it.
bool readFwuFileInfo(const std::string& path, FwuFileInfo& info, std::string& error);

// Reads the whole file, checks header and payload CRC.
bool readFwuFile(const std::string& path, std::vector<uint8_t>& bytes, FwuFileInfo& info, std::string& error);

}  // namespace usbprotocols
