// Fuzz target: bookmark data from a client, decoded and resolved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Platform/Archive/Error.h"
#include "Platform/Bookmarks/Bookmarks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::bookmarks;
    std::span<const uint8_t> bytes(data, size);
    auto token = decodeBookmark(bytes);
    // Bytes that decode must encode back to exactly themselves, so one token has only one accepted
    // encoding.
    if (token && encodeBookmark(*token) != std::vector<uint8_t>(bytes.begin(), bytes.end())) std::abort();
    try {
        auto resolved = resolveBookmark(bytes);
        // Only a start that succeeded is paired with a stop, so accesses don't pile up across
        // inputs.
        if (startAccessing(resolved)) stopAccessing(resolved.path);
    } catch (const platform::archive::ErrorException&) {
    }
    return 0;
}
