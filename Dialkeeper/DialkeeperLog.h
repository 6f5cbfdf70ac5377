// The controller's log lines: through the shared logger (SharedModel/Logger.h), at the
// ordinary level, under scope 0 (trace lines) or 1 (what passes between the
// headsets and the softphone).
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "SharedModel/Logger.h"

namespace dialkeeper {

inline void logLine(int scope, std::string_view text) {
    sharedmodel::Log(text, sharedmodel::LogsScope{scope}, sharedmodel::logs::info);
}

template <class... Args>
void logLine(int scope, fmt::format_string<Args...> format, Args&&... args) {
    logLine(scope, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace dialkeeper
