// The scripted softphone's decoder of the driver's lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Softphone/ControlSocket.h"

// Treats the input as one line; the length is passed along because the bytes need not end in a
// null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string why;
    auto message =
        platform::softphone::detail::decodeDriverLine(std::string_view(reinterpret_cast<const char*>(data), size), why);
    // An accepted list longer than the limit traps, which the fuzzer reports as a crash.
    if (message && message->kind == platform::softphone::detail::DriverMessage::Kind::calls &&
        message->calls.size() > platform::softphone::detail::kMaxListEntries)
        __builtin_trap();
    return 0;
}
