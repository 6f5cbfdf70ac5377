// Fuzz target: links from the update server made ready to fetch. The escaped
// link holds only characters that may stand in a URL, escaping it again changes
// nothing, and a link that may be fetched is that escaped text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Cloudkeeper/ServerLinks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view link(reinterpret_cast<const char*>(data), size);
    std::string escaped = cloudkeeper::escapedLink(link);
    for (unsigned char c : escaped)
        if (c <= 0x20 || c >= 0x7f ||
            std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
            std::abort();
    if (cloudkeeper::escapedLink(escaped) != escaped) std::abort();
    if (auto fetchable = cloudkeeper::fetchableLink(link); fetchable && *fetchable != escaped) std::abort();
    return 0;
}
