/*
 * Makes random identifiers from OpenSSL's random generator and throws when it delivers no bytes.
 */
#include "SharedModel/UUID.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace sharedmodel {

std::string makeUUIDString() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes for a UUID");
    // Version 4 goes into the high half of the byte: 0xFF becomes 0x4F.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10, so this digit prints as 8, 9, A or B.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format(
        "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace sharedmodel
