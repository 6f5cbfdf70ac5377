// Hexadecimal renderings of byte buffers, as the headset layer writes them in its
// log lines (a headset's IPUI, EHS phone-model data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gearbase {

// Each byte as two upper-case digits, separated by one blank: {10, 171} -> "0A AB".
// No leading or trailing blank; empty input gives the empty text.
std::string hexDescription(const uint8_t* data, std::size_t size);
std::string hexDescription(const std::vector<uint8_t>& data);

// Each byte as two lower-case digits, without separators: {10, 171} -> "0aab".
std::string hexDescriptionNoSpaces(const uint8_t* data, std::size_t size);
std::string hexDescriptionNoSpaces(const std::vector<uint8_t>& data);

}  // namespace gearbase
