// The levels of the shared logger's lines, and the level names the web page uses
// when it asks for a line to be written.
#pragma once

#include <optional>
#include <string_view>

namespace sharedmodel {

// Levels by number, 0 to 6 (see `logs::` in Logger.h for all seven); ordinary
// lines are written at level 3 (`info`).
enum class LogsLevel : int { error = 1, warning = 2, info = 3, debug = 4 };

// `logsLevel(webLogsLevel)`: "debug", "info", "warning" or "error" (exactly these
// texts); none for any other name.
std::optional<LogsLevel> logsLevel(std::string_view webLogsLevel);

}  // namespace sharedmodel
