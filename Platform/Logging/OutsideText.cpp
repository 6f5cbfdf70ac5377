#include "Platform/Logging/OutsideText.h"

#include <fmt/format.h>

#include <cstdint>
#include <algorithm>
#include <optional>
#include <utility>

namespace platform::logging {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point, or none (a stray, overlong, surrogate or cut-off sequence).
std::optional<std::pair<std::size_t, char32_t>> utf8Sequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length;
    char32_t point;
    char32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (next & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    return std::pair{length, point};
}

// Characters that a terminal or a reader takes as control: C1 controls, the line
// and paragraph separators, and the marks that turn the direction of text.
bool isControlCharacter(char32_t point) {
    return (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029 || point == 0x200E ||
           point == 0x200F || (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// The escaped form of as much of `text` as fits in `maxBytes`; `consumed` is how
// many bytes of `text` it holds.
std::string escape(std::string_view text, std::size_t maxBytes, std::size_t& consumed) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::string piece;
        std::size_t length = 1;
        if (byte == '\n') {
            piece = "\\n";
        } else if (byte == '\r') {
            piece = "\\r";
        } else if (byte == '\t') {
            piece = "\\t";
        } else if (byte == '\\') {
            piece = "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            piece = fmt::format("\\x{:02X}", byte);
        } else if (byte < 0x80) {
            piece.assign(1, static_cast<char>(byte));
        } else if (auto sequence = utf8Sequence(text.substr(i))) {
            length = sequence->first;
            if (isControlCharacter(sequence->second))
                piece = fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(sequence->second));
            else piece.assign(text.substr(i, length));
        } else {
            piece = fmt::format("\\x{:02X}", byte);
        }
        if (out.size() + piece.size() > maxBytes) break;
        out += piece;
        i += length;
        consumed = i;
    }
    return out;
}

}  // namespace

std::string escapedText(std::string_view text, std::size_t maxBytes) {
    std::size_t consumed = 0;
    return escape(text, maxBytes, consumed);
}

std::string outsideText(std::string_view text, std::size_t maxBytes) {
    std::size_t consumed = 0;
    std::string out = escape(text, maxBytes, consumed);
    if (consumed < text.size()) out += fmt::format(" [cut: {} bytes in all]", text.size());
    return out;
}

}  // namespace platform::logging
