// The headset layer's logger. Every line becomes the in-process notification
// "Log" with "message" ("[" + module + "] " + text) and "level" (5 trace, 4 debug,
// 3 info, 2 warning, 1 error and fault), posted synchronously on the caller's
// thread. The host process observes "Log" and writes the lines to its own log.
//
// Formats are compile-time checked fmt strings; text from outside goes in as an
// argument and reaches the log as it stands.
//
// A line is formatted only when its level is enabled (isEnabled): a line that
// would reach nobody costs no formatting. An argument that is costly to render
// goes in as a value that renders itself during formatting (HexDump), never as a
// finished text built before the call.
#pragma once

#include "Gearbase/Hex.h"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace earlink {

// A byte buffer that a log line shows as gearbase::hexDescription does ("0A AB"),
// rendered only when the line is formatted. The bytes must outlive the log call.
struct HexDump {
    std::span<const std::uint8_t> bytes;
};

inline constexpr const char* kLogNotification = "Log";
inline constexpr const char* kLogMessageKey = "message";
inline constexpr const char* kLogLevelKey = "level";

class LoggerWrapper {
public:
    explicit LoggerWrapper(std::string moduleName) : moduleName_(std::move(moduleName)) {}
    virtual ~LoggerWrapper() = default;

    const std::string& moduleName() const { return moduleName_; }

    // Whether a line at `level` (5 trace .. 1 error) is formatted and posted: the
    // level is at most enabledLevel() and something observes "Log" (a line nobody
    // observes is lost anyway). Any thread.
    static bool isEnabled(std::int64_t level);
    // The most verbose level posted, for the whole process: 5 (every line, the
    // default) down to 1 (errors only). The hosting process sets it to match its
    // own log level. Any thread.
    static std::int64_t enabledLevel();
    static void setEnabledLevel(std::int64_t level);
    void setModuleName(std::string name) { moduleName_ = std::move(name); }

    template <class... Args>
    void trace(fmt::format_string<Args...> f, Args&&... args) const {
        if (isEnabled(5)) post(5, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) const {
        if (isEnabled(4)) post(4, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) const {
        if (isEnabled(3)) post(3, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) const {
        if (isEnabled(2)) post(2, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) const {
        if (isEnabled(1)) post(1, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void fault(fmt::format_string<Args...> f, Args&&... args) const {
        if (isEnabled(1)) post(1, fmt::format(f, std::forward<Args>(args)...));
    }

    // "Entering function: " / "Leaving function: " lines of public operations.
    void entering(const char* function) const { trace("Entering function: {}", function); }
    void leaving(const char* function) const { trace("Leaving function: {}", function); }

protected:
    virtual void post(std::int64_t level, const std::string& text) const;

private:
    std::string moduleName_;
};

// Logs "Entering function: " on construction and "Leaving function: " when the
// scope ends.
class FunctionTrace {
public:
    FunctionTrace(const LoggerWrapper& log, const char* function) : log_(log), function_(function) {
        log_.entering(function_);
    }
    ~FunctionTrace() { log_.leaving(function_); }
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

private:
    const LoggerWrapper& log_;
    const char* function_;
};

// Formats and logs the lines of the USB protocol libraries.
class LoggingCallbackHandler {
public:
    static LoggingCallbackHandler& shared();
    // "<file> | <function> | <text>" at the level the library gave.
    void log(std::uint8_t level, const char* file, const char* function, const char* text) const;
    const LoggerWrapper& libraryLogger() const { return libraryLogger_; }

private:
    LoggingCallbackHandler() : libraryLogger_("UsbLib") {}
    LoggerWrapper libraryLogger_;
};

// The log function handed to the USB protocol libraries. Always returns 0.
extern "C" std::int32_t libraryLogCallback(std::uint8_t level, const char* file, const char* function,
                                           const char* text);

}  // namespace earlink

template <>
struct fmt::formatter<earlink::HexDump> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const earlink::HexDump& dump, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(gearbase::hexDescription(dump.bytes.data(), dump.bytes.size()),
                                                        ctx);
    }
};
