// The base's decoder of host mails on arbitrary bytes.
#include "Simulator/DeviceCodec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    simulator::HostMail mail;
    const auto status = simulator::decodeHostMail(simulator::ByteView(data, size), mail);
    (void)simulator::configurationRejectStatus(status);
    (void)simulator::rejectError(status);
    return 0;
}
