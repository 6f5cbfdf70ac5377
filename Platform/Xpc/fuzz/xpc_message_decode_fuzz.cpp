// Fuzz target: a byte stream as a connection receives it, cut into frames and
// decoded into messages whose values are unarchived against a table of slots
// that uses every kind.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Platform/Xpc/Wire.h"

using namespace platform::xpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::vector<Slot>> slotSets{
        {},
        {Slot::string()},
        {Slot::int64(), Slot::real(), Slot::boolean()},
        {Slot::bytes(), Slot::int64s(), Slot::strings()},
        {Slot::error(), Slot::objects<platform::archive::ErrorObject>()},
    };
    std::span<const uint8_t> rest(data, size);
    constexpr std::size_t kCap = 64 * 1024;
    while (auto length = wire::peekFrameLength(rest)) {
        if (*length < wire::kMinMessageSize || *length > kCap) break;
        if (rest.size() < wire::kFrameHeaderSize + *length) break;
        auto message = wire::decodeMessage(rest.subspan(wire::kFrameHeaderSize, *length));
        rest = rest.subspan(wire::kFrameHeaderSize + *length);
        if (!message) break;
        for (auto& slots : slotSets) (void)wire::unarchiveValues(message->values, slots);
    }
    return 0;
}
