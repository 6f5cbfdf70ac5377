/*
 * Turns the shared model's numbered levels and scopes into calls on the platform's logging
 * facility. Both `Logs::log` overloads go through `Log` to the one `Logger`, whose `log` makes a
 * name from the scope and picks the level with `facilityLevel`. The `Logger` has no fields:
 * `start` only configures the facility.
 */
#include "SharedModel/Logger.h"

#include "Platform/Logging/OutsideText.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace sharedmodel {

platform::logging::Level facilityLevel(LogsLevel level) {
    using platform::logging::Level;
    // Switches on the number because `LogsLevel` names only 1 to 4, while 0, 5 and 6 are levels
    // too.
    switch (static_cast<int>(level)) {
        case 0: return Level::critical;
        case 1: return Level::error;
        case 2: return Level::warning;
        case 3: return Level::info;
        case 4: return Level::debug;
        case 5:
        case 6: return Level::trace;
        default: return Level::info;
    }
}

Logger& Logger::shared() {
    static Logger logger;
    return logger;
}

void Logger::start(const std::string& processName, const platform::logging::Options& options) {
    std::string name = processName;
    if (name.empty()) name = program_invocation_short_name;
    platform::logging::configure(name, options);
}

void Logger::log(std::string_view text, LogsScope scope, LogsLevel level) const {
    // "scope <number>"
    std::array<char, 32> name{'s', 'c', 'o', 'p', 'e', ' '};
    // The prefix takes 6 of the 32 characters and an int needs at most 11, so the number fits.
    const auto end = std::to_chars(name.data() + 6, name.data() + name.size(), static_cast<int>(scope)).ptr;
    platform::logging::write(facilityLevel(level), std::string_view(name.data(), end), text);
}

void Log(std::string_view text, LogsScope scope, LogsLevel level) { Logger::shared().log(text, scope, level); }

void Logs::log(std::string_view text, LogsScope scope, LogsLevel level) const { Log(text, scope, level); }

void Logs::log(const std::optional<platform::archive::ErrorObject>& error, LogsScope scope,
               std::string_view text) const {
    // An error may come from a peer or a server: its text is shown escaped and cut.
    if (error)
        Log(fmt::format("{}: {}", text, platform::logging::outsideText(error->description())), scope, logs::error);
    else Log(text, scope, logs::info);
}

}  // namespace sharedmodel
