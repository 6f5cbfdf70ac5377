// Return codes of the HID layer. Success is 0; failures are negative errno values,
// as the Linux hidraw calls report them, so a log line can show strerror(-code).
#pragma once

#include <cerrno>
#include <cstdint>

namespace platform::hid {

using HidReturn = std::int32_t;

inline constexpr HidReturn kIOReturnSuccess = 0;
// Another process holds the device exclusively.
inline constexpr HidReturn kIOReturnExclusiveAccess = -EBUSY;
// The device is not open (never opened, closed, or gone).
inline constexpr HidReturn kIOReturnNotOpen = -EBADF;
// Any other failure of a report transfer.
inline constexpr HidReturn kIOReturnError = -EIO;

}  // namespace platform::hid
