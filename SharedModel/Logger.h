// The shared logger (`Logger::shared()`, `Log`): one logger per
// process, started once (first thing in a process), and lines written with a
// scope and a level, both by number.
//
// Levels: 0 fault, 1 error (failures), 2 warning, 3 info (ordinary lines), 4 debug,
// 5 trace, 6 verbose; a number outside 0 to 6 is written at level 3. Scopes: 0 and
// 1 are the ones in use; the scope's number goes into the line.
//
// Lines go to the platform's logging facility (console and the process's log
// file), which writes them on a thread of its own. Any thread.
#pragma once

#include "Platform/Archive/Error.h"
#include "Platform/Logging/Logging.h"

#include "SharedModel/LogsLevel.h"

#include <optional>
#include <string>
#include <string_view>

namespace sharedmodel {

enum class LogsScope : int {};

namespace logs {
inline constexpr LogsLevel fault{0};
inline constexpr LogsLevel error{1};
inline constexpr LogsLevel warning{2};
inline constexpr LogsLevel info{3};
inline constexpr LogsLevel debug{4};
inline constexpr LogsLevel trace{5};
inline constexpr LogsLevel verbose{6};
}  // namespace logs

// The facility level a level number is written at.
platform::logging::Level facilityLevel(LogsLevel level);

class Logger {
public:
    static Logger& shared();

    // Sets the facility up under `processName` (the log file's stem; empty: the
    // program's name). Calling it again sets it up anew.
    void start(const std::string& processName = {},
               const platform::logging::Options& options = platform::logging::Options{});

    void log(std::string_view text, LogsScope scope, LogsLevel level) const;

private:
    Logger() = default;
};

// Writes one line through the shared logger.
void Log(std::string_view text, LogsScope scope, LogsLevel level);

// Adopted by classes that log: gives them `log` under one scope and level.
class Logs {
public:
    virtual ~Logs() = default;

    void log(std::string_view text, LogsScope scope, LogsLevel level) const;
    // With an error: "<text>: <error description>" at level 1. Without one: the
    // text at level 3.
    void log(const std::optional<platform::archive::ErrorObject>& error, LogsScope scope, std::string_view text) const;
};

}  // namespace sharedmodel
