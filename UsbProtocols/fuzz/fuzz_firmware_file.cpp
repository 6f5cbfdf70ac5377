// Feeds arbitrary bytes to the firmware file header check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "UsbProtocols/FirmwareFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usbprotocols::FwuFileInfo info;
    std::string error;
    if (usbprotocols::parseFwuHeader(data, size, size, info, error)) {
        usbprotocols::crc32Of(data + usbprotocols::kFwuHeaderLength, info.payloadLength);
    }
    return 0;
}
