/*
 * Matches the web page's level names exactly, case included: "Debug" gives none, and so does an
 * empty text.
 */
#include "SharedModel/LogsLevel.h"

namespace sharedmodel {

std::optional<LogsLevel> logsLevel(std::string_view webLogsLevel) {
    if (webLogsLevel == "debug") return LogsLevel::debug;
    if (webLogsLevel == "info") return LogsLevel::info;
    if (webLogsLevel == "warning") return LogsLevel::warning;
    if (webLogsLevel == "error") return LogsLevel::error;
    return std::nullopt;
}

}  // namespace sharedmodel
