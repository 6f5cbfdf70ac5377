// The base's check of a received firmware file on arbitrary bytes.
#include "Simulator/FwuFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)simulator::parseFwuFile(simulator::ByteView(data, size));
    return 0;
}
