// The firmware engine's three event functions: each forwards to the process's
// firmware-update controller.
#pragma once

#include <cstdint>

namespace earlink {

extern "C" void fwuNotifyCallbackC(bool ready);
extern "C" void fwuStatusCallbackC(std::uint16_t deviceNr, std::uint8_t status);
extern "C" void fwuProgressCallbackC(std::uint16_t deviceNr, std::uint8_t progress, std::uint8_t percentage);

}  // namespace earlink
