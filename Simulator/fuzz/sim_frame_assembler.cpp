// The base's gathering of output reports into frames, and the decoding of what
// comes out, on arbitrary reports: the first byte of each report is its length.
#include "Simulator/DeviceCodec.h"
#include "Simulator/DeviceFraming.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    simulator::HostFrameAssembler assembler;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        auto frame = assembler.feed(simulator::ByteView(data + at + 1, length));
        if (frame) {
            simulator::HostMail mail;
            (void)simulator::decodeHostMail(frame->mail, mail);
        }
        at += 1 + length;
    }
    return 0;
}
