// The logging facility behind every logger of the system: spdlog writing to the
// console and to a rotating file under $XDG_STATE_HOME/korvel/ (or
// ~/.local/state/korvel/ when XDG_STATE_HOME is unset).
//
// Once configured, a caller only hands its line over: one thread of the process
// writes the lines, in order, and flushes the file after each batch. Every line
// written before a normal exit, or before TERM or INT end the process (unless it
// handles them itself), is in the file when the process has ended.
//
// Callers format with compile-time checked format strings; text from outside is
// always an argument, never the format.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace platform::logging {

enum class Level { trace = 0, debug, info, warning, error, critical, off };

struct Options {
    bool console = true;
    bool file = true;
    Level level = Level::info;
    std::size_t maxFileBytes = 5 * 1024 * 1024;
    std::size_t maxFiles = 3;
};

// Sets up the process's logger under `processName` (the log file's stem).
// Safe to call again; the last call wins.
void configure(const std::string& processName, const Options& options = {});

// The folder the log files go to.
std::filesystem::path logDirectory();

// Writes one finished line. `scope` names the component (may be empty).
void write(Level level, std::string_view scope, std::string_view text);

template <class... Args>
void log(Level level, std::string_view scope, fmt::format_string<Args...> format, Args&&... args) {
    write(level, scope, fmt::format(format, std::forward<Args>(args)...));
}

std::shared_ptr<spdlog::logger> logger();

}  // namespace platform::logging
