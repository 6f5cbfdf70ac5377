// Feeds arbitrary bytes to the engine's mail parser and to the engine itself.
#include <cstddef>
#include <cstdint>

#include "UsbProtocols/FirmwareEngineMails.h"
#include "UsbProtocols/FirmwareUpdateVeneer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usbprotocols::FwuBaseMail m;
    usbprotocols::parseFwuBaseMail(data, size, m);
    FirmwareUpdateVeneer::FirmwareUpdate_HandleMail("fuzz", data, static_cast<uint32_t>(size));
    return 0;
}
