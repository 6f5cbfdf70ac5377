// Log output of the USB protocol libraries. The caller hands in a plain function;
// every line goes through it with a level, the source file, the function and the
// finished text.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

using UsbLogCallback = int32_t (*)(uint8_t level, const char* file, const char* function, const char* text);

namespace usbprotocols {

enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };

inline void logText(UsbLogCallback cb, LogLevel level, const char* function, const std::string& text) {
    if (cb != nullptr) cb(static_cast<uint8_t>(level), "UsbProtocols", function, text.c_str());
}

template <class... Args>
void logLine(UsbLogCallback cb, LogLevel level, const char* function, fmt::format_string<Args...> format,
             Args&&... args) {
    if (cb == nullptr) return;
    logText(cb, level, function, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace usbprotocols
