#include "Korvel_Pelmora/Web/Payload.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "Platform/Files/BoundedJson.h"

namespace pelmoraweb {

std::optional<Json> parseBridgeJSON(std::string_view text) {
    if (text.size() > kMaxBridgeTextSize) return std::nullopt;
    Json value = platform::files::parseJsonWithin<Json>(text, kMaxBridgeDepth);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> asText(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::string> asKey(const Json& value) {
    auto text = asText(value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<bool> asBoolean(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::uint64_t> asUnsigned(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::string> keyPayload(const PagePayload& data) { return data ? asKey(*data) : std::nullopt; }

std::optional<std::string> textPayload(const PagePayload& data) { return data ? asText(*data) : std::nullopt; }

PathCheck checkFirmwarePath(const std::string& path, std::uintmax_t maxSize) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return PathCheck::refused;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? PathCheck::missing : PathCheck::refused;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > maxSize) return PathCheck::refused;
    return PathCheck::usable;
}

std::string escapedLogMessage(std::string_view message, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(message.size(), maxBytes));
    for (std::size_t i = 0; i < message.size();) {
        const auto byte = static_cast<unsigned char>(message[i]);
        std::string piece;
        std::size_t length = 1;
        if (byte == '\n') {
            piece = "\\n";
        } else if (byte == '\t') {
            piece = "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            piece = fmt::format("\\x{:02X}", byte);
        } else {
            // A UTF-8 sequence stays whole: the lead byte and its continuation bytes.
            while (i + length < message.size() && (static_cast<unsigned char>(message[i + length]) & 0xC0) == 0x80 &&
                   byte >= 0xC0 && length < 4) {
                ++length;
            }
            piece.assign(message.substr(i, length));
        }
        if (out.size() + piece.size() > maxBytes) break;
        out += piece;
        i += length;
    }
    return out;
}

}  // namespace pelmoraweb
