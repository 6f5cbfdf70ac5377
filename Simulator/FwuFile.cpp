/*
 * Parses and builds firmware files: a 72-byte header followed directly by the payload. Both
 * directions write out the same byte offsets by hand, so a layout change has to be made in each.
 * Parsing stops at the first test that fails and leaves the checksum over the payload for last.
 * Numbers in the header are little-endian.
 */
#include "Simulator/FwuFile.h"

#include <algorithm>

namespace simulator {

namespace {

// A zero-padded text field: printable ASCII up to the first zero, zeros after it.
std::optional<std::string> textField(ByteView field) {
    std::string text;
    std::size_t i = 0;
    for (; i < field.size() && field[i] != 0; ++i) {
        if (field[i] < 0x20 || field[i] > 0x7E) return std::nullopt;
        text.push_back(static_cast<char>(field[i]));
    }
    return text;
}

// Both nibbles must be decimal digits before the value is formed: 0x59 gives 5 * 10 + 9 = 59,
// while 0x1A is refused although its sum, 20, could lie in range.
bool bcd(std::uint8_t b, int low, int high) {
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
    const int v = (b >> 4) * 10 + (b & 0x0F);
    return v >= low && v <= high;
}

}  // namespace

std::optional<FwuHeader> parseFwuFile(ByteView file) {
    // At least 73 bytes, so a payload of one byte is the smallest accepted. This also keeps the
    // fixed-offset reads below inside the file.
    if (file.size() < kFwuHeaderSize + 1 || file.size() > kFwuMaxFileSize) return std::nullopt;
    if (file[0] != 0x46 || file[1] != 0x57 || file[2] != 0x55 || file[3] != 0x1A) return std::nullopt;
    FwuHeader h;
    h.deviceId = le32(file, 4);
    auto model = textField(file.subspan(8, 32));
    auto variant = textField(file.subspan(40, 16));
    // The variant may be empty, the model name may not.
    if (!model || model->empty() || !variant) return std::nullopt;
    h.modelName = *model;
    h.variant = *variant;
    std::copy_n(file.begin() + 56, 5, h.buildTime.begin());
    const auto& t = h.buildTime;
    if (!bcd(t[0], 0, 99) || !bcd(t[1], 1, 12) || !bcd(t[2], 1, 31) || !bcd(t[3], 0, 23) || !bcd(t[4], 0, 59))
        return std::nullopt;
    if (file[61] != 0 || file[62] != 0 || file[63] != 0) return std::nullopt;
    h.payloadLength = le32(file, 64);
    h.payloadCrc = le32(file, 68);
    // The size test above keeps this subtraction from wrapping. Bytes missing from or appended to
    // the payload fail here.
    if (h.payloadLength == 0 || h.payloadLength != file.size() - kFwuHeaderSize) return std::nullopt;
    if (crc32(file.subspan(kFwuHeaderSize)) != h.payloadCrc) return std::nullopt;
    return h;
}

Bytes buildFwuFile(std::uint32_t deviceId, const std::string& modelName, const std::string& variant,
                   const std::array<std::uint8_t, 5>& buildTime, ByteView payload) {
    Bytes out(kFwuHeaderSize, 0);
    out[0] = 0x46;
    out[1] = 0x57;
    out[2] = 0x55;
    out[3] = 0x1A;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
    };
    put32(4, deviceId);
    // Cutting at 31 of 32 bytes leaves at least one zero from the initial fill as the end of the
    // text; the variant keeps one of its 16 likewise.
    std::copy_n(modelName.begin(), std::min<std::size_t>(modelName.size(), 31), out.begin() + 8);
    std::copy_n(variant.begin(), std::min<std::size_t>(variant.size(), 15), out.begin() + 40);
    std::copy(buildTime.begin(), buildTime.end(), out.begin() + 56);
    put32(64, static_cast<std::uint32_t>(payload.size()));
    put32(68, crc32(payload));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace simulator
