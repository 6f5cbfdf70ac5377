// Feeds arbitrary bytes to the call-control and update-status decoders.
#include <cstddef>
#include <cstdint>

#include "UsbProtocols/CallControlVeneer.h"
#include "UsbProtocols/UpdateStatusVeneer.h"

// Each input is taken as one whole mail and run through both protocols, first the full decoder and
// then the error extraction. Return values are ignored, so a finding is a crash, a hang or a
// sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto n = static_cast<uint32_t>(size);
    UsbCcApiMailTypeVeneer cmt{};
    uint8_t cmd = 0;
    uint64_t callId = 0;
    UsbCcApiErrTypeVeneer cerr{};
    CallControlVeneer::HandleIncomingMail("fuzz", nullptr, data, n, cmt, cmd, callId, cerr);
    CallControlVeneer::GetErrorType("fuzz", nullptr, data, n, cerr);
    UsbUsApiMailTypeVeneer umt{};
    UsbUsApiErrTypeVeneer uerr{};
    UpdateStatusVeneer::HandleIncomingMail("fuzz", nullptr, data, n, umt, cmd, callId, uerr);
    UpdateStatusVeneer::GetErrorType("fuzz", nullptr, data, n, uerr);
    return 0;
}
