// Feeds arbitrary bytes to the device trace decoder, with a log callback installed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UsbProtocols/TargetTraceVeneer.h"

namespace {
// Runs each input through the trace decoder with a callback that takes strlen of all three
// strings, so a bad pointer or a missing terminator handed to the callback shows up as a faulty
// read.
int32_t sink(uint8_t, const char* file, const char* function, const char* text) {
    return static_cast<int32_t>(std::strlen(file) + std::strlen(function) + std::strlen(text));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Installed for the serial that the decode below uses.
    TargetTraceVeneer::SetLogCallBackFunction("fuzz", sink);
    UsbPcLogApiMailTypeVeneer mt{};
    UsbPcLogApiCmdTypeVeneer cmd{};
    UsbPcLogApiErrTypeVeneer err{};
    TargetTraceVeneer::HandleIncomingMail("fuzz", nullptr, data, static_cast<uint32_t>(size), mt, cmd, err);
    TargetTraceVeneer::GetErrorType("fuzz", nullptr, data, static_cast<uint32_t>(size), err);
    return 0;
}
