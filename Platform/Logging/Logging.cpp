#include "Platform/Logging/Logging.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform::logging {

namespace {
std::mutex gMutex;
// Never destroyed: threads of the process (IPC connections, queues) may still log
// while it ends, after static objects are gone.
std::shared_ptr<spdlog::logger>& currentLogger() {
    static auto* logger = new std::shared_ptr<spdlog::logger>;
    return *logger;
}

spdlog::level::level_enum toSpd(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warning: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::critical: return spdlog::level::critical;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}
}  // namespace

std::filesystem::path logDirectory() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::filesystem::path(state) / "korvel";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "state" / "korvel";
    return std::filesystem::temp_directory_path() / "korvel";
}

void configure(const std::string& processName, const Options& options) {
    std::vector<spdlog::sink_ptr> sinks;
    if (options.console) sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    if (options.file) {
        std::error_code ec;
        auto dir = logDirectory();
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        try {
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (dir / (processName + ".log")).string(), options.maxFileBytes, options.maxFiles));
        } catch (const spdlog::spdlog_ex&) {
            // No file log when the folder is not writable; the console still works.
        }
    }
    auto l = std::make_shared<spdlog::logger>(processName, sinks.begin(), sinks.end());
    l->set_level(toSpd(options.level));
    // Every line reaches the file as it is written: a process ended by a signal (an
    // agent stopped with TERM, say) or reading its own log loses nothing.
    l->flush_on(spdlog::level::trace);
    l->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n:%t] %^%l%$ %v");
    std::lock_guard lock(gMutex);
    currentLogger() = std::move(l);
}

std::shared_ptr<spdlog::logger> logger() {
    std::lock_guard lock(gMutex);
    auto& gLogger = currentLogger();
    if (!gLogger) {
        auto l = std::make_shared<spdlog::logger>("korvel", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        l->set_level(spdlog::level::info);
        gLogger = std::move(l);
    }
    return gLogger;
}

void write(Level level, std::string_view scope, std::string_view text) {
    auto l = logger();
    if (scope.empty())
        l->log(toSpd(level), "{}", text);
    else
        l->log(toSpd(level), "[{}] {}", scope, text);
}

}  // namespace platform::logging
