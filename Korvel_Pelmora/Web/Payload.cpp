/*
 * Reads untrusted page data into typed values, with an empty optional instead of an exception for
 * a form that doesn't fit. The payload readers handle absent data and pass the rest to the element
 * readers, which also serve pairPayload. Firmware paths are checked against the file system, and
 * log text is escaped by the logging library.
 */
#include "Korvel_Pelmora/Web/Payload.h"

#include "Platform/Logging/OutsideText.h"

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
    // A Json built from a signed 5 is stored as signed and is accepted here; -1 gives none, and so
    // does 1.0, which is stored as a float.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::string> keyPayload(const PagePayload& data) { return data ? asKey(*data) : std::nullopt; }

std::optional<std::string> textPayload(const PagePayload& data) { return data ? asText(*data) : std::nullopt; }

PathCheck checkFirmwarePath(const std::string& path, std::uintmax_t maxSize) {
    // An embedded NUL would end c_str() early, so stat would check a shorter path than the one
    // named.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return PathCheck::refused;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Only ENOENT counts as missing; other failures, such as a denied folder, are refused.
        return errno == ENOENT ? PathCheck::missing : PathCheck::refused;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > maxSize) return PathCheck::refused;
    return PathCheck::usable;
}

std::string escapedLogMessage(std::string_view message, std::size_t maxBytes) {
    return platform::logging::escapedText(message, maxBytes);
}

}  // namespace pelmoraweb
