// The update feed's parser, on any text (the feed's signature is checked first in
// use, but the parser must not trust that).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "Platform/Updater/Updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        platform::updater::Updater::parseFeed(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
