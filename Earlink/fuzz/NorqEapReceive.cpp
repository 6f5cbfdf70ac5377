// Feeds arbitrary report sequences to the receiving side of the framer. The input
// is a series of reports, each a length byte followed by up to that many bytes.
#include "Earlink/Transport/NorqEap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    earlink::NorqEap eap;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t n = data[pos++];
        if (n > size - pos) n = size - pos;
        std::span<const std::uint8_t> report(data + pos, n);
        pos += n;
        auto payload = eap.getFramePayload(report);
        // A frame never grows past its 16-bit length field plus one report.
        if (eap.frameBuffer().size() > 0xFFFF + 3 + 255) std::abort();
        if (payload && payload->size() > 0xFFFF + 3 + 255) std::abort();
    }
    return 0;
}
