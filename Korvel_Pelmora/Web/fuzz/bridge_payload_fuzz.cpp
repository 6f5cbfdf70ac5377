// Feeds arbitrary bytes to what the page sends through the bridge: the JSON text
// parsed within its bounds, every payload form read from the value, and the text
// as a page log message. Checks that a parsed value is never deeper than the
// bound, that the readers agree with each other, and that an escaped log message
// stays within its cap and holds no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Korvel_Pelmora/Web/Payload.h"

namespace {

using namespace pelmoraweb;

std::size_t depthOf(const Json& value) {
    std::size_t deepest = 0;
    if (value.is_structured())
        for (const auto& element : value) deepest = std::max(deepest, depthOf(element));
    return value.is_structured() ? deepest + 1 : 0;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const PagePayload payload = parseBridgeJSON(text);
    if (payload) {
        // The outermost value is level 0 of the bound.
        check(depthOf(*payload) <= kMaxBridgeDepth + 1);
        const auto key = keyPayload(payload);
        const auto any = textPayload(payload);
        check(!key || (any && *any == *key && !key->empty()));
        const auto pair = pairPayload(payload, asKey, asUnsigned);
        check(!pair || (payload->is_array() && !payload->empty()));
        pairPayload(payload, asText, asBoolean);
    }

    constexpr std::size_t kCap = 64;
    const auto escaped = escapedLogMessage(text, kCap);
    check(escaped.size() <= kCap);
    for (unsigned char c : escaped) check(c >= 0x20 && c != 0x7f);
    return 0;
}
