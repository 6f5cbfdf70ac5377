/*
 * Renders byte buffers as hexadecimal text, either spaced in upper case or unspaced in lower case,
 * through one shared digit helper.
 */
#include "Gearbase/Hex.h"

namespace gearbase {
namespace {

// High half first: 171 is 0xAB, so digits[10] and then digits[11] are appended.
void appendByte(std::string& out, uint8_t byte, const char* digits) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

constexpr const char* kUpper = "0123456789ABCDEF";
constexpr const char* kLower = "0123456789abcdef";

}  // namespace

std::string hexDescription(const uint8_t* data, std::size_t size) {
    std::string out;
    if (data == nullptr || size == 0) return out;
    // Two digits a byte plus the blanks between them: 2 bytes need 5 characters. The early return
    // for size 0 keeps the subtraction from wrapping.
    out.reserve(size * 3 - 1);
    for (std::size_t i = 0; i < size; ++i) {
        if (!out.empty()) out.push_back(' ');
        appendByte(out, data[i], kUpper);
    }
    return out;
}

std::string hexDescription(const std::vector<uint8_t>& data) { return hexDescription(data.data(), data.size()); }

std::string hexDescriptionNoSpaces(const uint8_t* data, std::size_t size) {
    std::string out;
    if (data == nullptr || size == 0) return out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) appendByte(out, data[i], kLower);
    return out;
}

std::string hexDescriptionNoSpaces(const std::vector<uint8_t>& data) {
    return hexDescriptionNoSpaces(data.data(), data.size());
}

}  // namespace gearbase
