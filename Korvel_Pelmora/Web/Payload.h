// The page's data as the request handlers read it: JSON text from the bridge
// parsed within bounds, the payload forms (key, text, pair), file paths the page
// names, and the text of its log lines. Pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelmoraweb {

using Json = nlohmann::json;
// The page's data: absent, or any JSON value.
using PagePayload = std::optional<Json>;

// Larger texts from the page are refused whole.
inline constexpr std::size_t kMaxBridgeTextSize = 4 * 1024 * 1024;
// Deeper nesting is refused (the outermost value is level 0).
inline constexpr std::size_t kMaxBridgeDepth = 64;

// The value in `text`; none when it is no JSON, too large or nested too deep.
std::optional<Json> parseBridgeJSON(std::string_view text);

// Payload forms. Each answers none for data of another form.
// key: a non-empty text (an empty key names no device).
std::optional<std::string> keyPayload(const PagePayload& data);
// text: any text.
std::optional<std::string> textPayload(const PagePayload& data);

// pair: an array of at least one element; its first and its last element (the
// same one in a one-element array), each read by its reader.
template <class First, class Last>
auto pairPayload(const PagePayload& data, First readFirst, Last readLast) -> std::optional<
    std::pair<typename decltype(readFirst(Json()))::value_type, typename decltype(readLast(Json()))::value_type>> {
    if (!data || !data->is_array() || data->empty()) return std::nullopt;
    auto first = readFirst(data->front());
    auto last = readLast(data->back());
    if (!first || !last) return std::nullopt;
    return std::make_pair(std::move(*first), std::move(*last));
}

// Element readers for pairs.
std::optional<std::string> asText(const Json& value);
std::optional<std::string> asKey(const Json& value);
std::optional<bool> asBoolean(const Json& value);
// A whole number from 0 up (a fraction or a negative number is none).
std::optional<std::uint64_t> asUnsigned(const Json& value);

// A firmware file path from the page.
enum class PathCheck {
    usable,   // absolute, a regular file (links followed) of at most the bound
    missing,  // absolute, nothing there
    refused,  // relative, or not a regular file, or larger than the bound
};
inline constexpr std::uintmax_t kDefaultMaxFirmwareFileSize = 64ull * 1024 * 1024;
PathCheck checkFirmwarePath(const std::string& path, std::uintmax_t maxSize);

// The message of a "writeLog" request as it is written: escaped as every text
// from outside is (platform::logging::escapedText: control characters as "\n",
// "\t", "\xNN" and so on), cut to at most `maxBytes` bytes without splitting an
// escape or a UTF-8 sequence.
inline constexpr std::size_t kMaxPageLogMessageSize = 4096;
std::string escapedLogMessage(std::string_view message, std::size_t maxBytes = kMaxPageLogMessageSize);

}  // namespace pelmoraweb
