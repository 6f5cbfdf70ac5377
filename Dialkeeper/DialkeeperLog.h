// The controller's log lines: written as the controller's own, at the ordinary
// level, through the process's log facility. Texts are compile-time formats.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "Platform/Logging/Logging.h"

namespace dialkeeper {

inline constexpr std::string_view kLogSource = "Dialkeeper";

inline void logLine(std::string_view text) { platform::logging::write(platform::logging::Level::info, kLogSource, text); }

template <class... Args>
void logLine(fmt::format_string<Args...> format, Args&&... args) {
    logLine(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace dialkeeper
